// Counters of rule timings, stage totals and events.
//
// Each counter table is an open-addressing hash table of 1024 slots with linear probing, plus
// an array of pointers to the claimed slots in the order their ids were first counted. Since
// both hold 1024 entries, a probe always meets a free slot while fewer than 1024 ids are
// counted. Id 0 marks a free slot and is never counted: a slot "claimed" for it would stay
// free, and its time would pass to whichever id claims that slot later.
//
// Counting sits on the path of every rule check, so the two activation switches are folded
// into one flag when they are set: while counting is off, each counting call costs that one
// test and never reads the clock.
#include "zarn/counters.h"

#include "core/diag/counter_slot.h"

#include <stddef.h>
#include <stdlib.h>
#include <time.h>

static_assert(sizeof(counter_item) == 16, "counter_item size");
static_assert(offsetof(counter_item, id) == 0, "counter_item.id offset");
static_assert(offsetof(counter_item, total) == 8, "counter_item.total offset");

uint64_t packets_stats[4] = {0, 0, 0, 0};

namespace {

// A claimed slot by id, for the lookups of a full table.
struct counter_by_id {
    uint32_t id;
    counter_item *item;
};

struct counter_table {
    counter_item slots[counter_table_slots];
    counter_item *items[counter_table_slots];  // claimed slots, first-counted order
    int count;
    // Once every slot is claimed no probe meets a free slot, so an id that is not counted
    // would be looked for in all 1024 slots, on every rule test of a rule set of more than
    // 1024 rules. The claimed ids are then sorted here once and searched by halving.
    counter_by_id by_id[counter_table_slots];
};

counter_table rule_table;
counter_table debug_table;

uint64_t pd_total;
uint64_t script_total;

int switch_first;
int switch_second;
// Both switches non-zero: the one flag the counting calls test.
int counting_on;

inline uint64_t clock_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

inline uint32_t slot_of(uint32_t id)
{
    uint32_t h = ((id >> 16) - 0x5128012Du) ^ id;
    uint32_t t = h ^ 0xFED3AED7u;
    uint32_t m = (t >> 8) & (t + 0x1FFu) & 0x1FFu;
    return ((h ^ 0xF0750u) + 6u * m) & 0x3FFu;
}

int by_id_order(const void *a, const void *b)
{
    uint32_t x = ((const counter_by_id *)a)->id, y = ((const counter_by_id *)b)->id;
    return x < y ? -1 : x > y ? 1 : 0;
}

void table_sort_full(counter_table *table)
{
    for (int i = 0; i < counter_table_slots; i++)
        table->by_id[i] = {table->items[i]->id, table->items[i]};
    qsort(table->by_id, counter_table_slots, sizeof table->by_id[0], by_id_order);
}

counter_item *table_find_full(counter_table *table, uint32_t id)
{
    int lo = 0, hi = counter_table_slots;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (table->by_id[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < counter_table_slots && table->by_id[lo].id == id ? table->by_id[lo].item : nullptr;
}

// Adds now - start under id (non-zero), claiming a slot the first time. Returns 0 when id is
// new and the table is full. The probe is bounded by the table size, so a full table is
// searched once and never looped over.
inline int table_add(counter_table *table, uint32_t id, uint64_t start)
{
    uint64_t now = clock_now();
    if (table->count == counter_table_slots) {
        counter_item *item = table_find_full(table, id);
        if (!item)
            return 0;
        item->total += now - start;
        return 1;
    }
    uint32_t slot = slot_of(id);
    for (int probes = 0; probes < counter_table_slots; probes++) {
        counter_item *item = &table->slots[slot];
        if (item->id == id) {
            item->total += now - start;
            return 1;
        }
        if (item->id == 0) {
            // A free slot exists only while count < 1024, so the items array has room.
            item->id = id;
            item->total += now - start;
            table->items[table->count++] = item;
            if (table->count == counter_table_slots)
                table_sort_full(table);
            return 1;
        }
        slot = (slot + 1) & (counter_table_slots - 1);
    }
    return 0;
}

counter_item *table_index(counter_table *table, int position)
{
    if (!counting_on || position < 0 || position >= table->count)
        return nullptr;
    return table->items[position];
}

counter_item *table_iterate(counter_table *table, int *cursor)
{
    if (cursor == nullptr)
        return nullptr;
    counter_item *item = table_index(table, *cursor);
    if (item != nullptr)
        ++*cursor;
    return item;
}

void table_clear(counter_table *table)
{
    for (int i = 0; i < counter_table_slots; i++) {
        table->slots[i].id = 0;
        table->slots[i].total = 0;
        table->items[i] = nullptr;
    }
    table->count = 0;
}

}  // namespace

uint32_t counter_slot_of(uint32_t id)
{
    return slot_of(id);
}

// ---- Counting ----

ZARN_API void zarn_counter_saver_savetimer(uint64_t *timestamp)
{
    if (!counting_on)
        return;
    *timestamp = clock_now();
}

ZARN_API int zarn_counter_saver_add_rule(uint32_t id, uint64_t start)
{
    if (!counting_on)
        return 1;
    if (id == 0)
        return 0;
    return table_add(&rule_table, id, start);
}

ZARN_API int zarn_dbgcounter_saver_add_rule(uint32_t id, uint64_t start)
{
    if (!counting_on)
        return 1;
    if (id == 0)
        return 0;
    return table_add(&debug_table, id, start);
}

ZARN_API void zarn_counter_saver_add_pd(uint64_t *timestamp)
{
    if (!counting_on)
        return;
    uint64_t now = clock_now();
    pd_total += now - *timestamp;
    *timestamp = now;
}

ZARN_API void zarn_counter_saver_add_script(uint64_t *timestamp)
{
    if (!counting_on)
        return;
    uint64_t now = clock_now();
    script_total += now - *timestamp;
    *timestamp = now;
}

ZARN_API void zarn_counter_saver_reset(void)
{
    if (!counting_on)
        return;
    table_clear(&rule_table);
    table_clear(&debug_table);
    pd_total = 0;
    script_total = 0;
}

// ---- Reading ----

ZARN_API counter_item *zarn_counter_saver_iterate(int *cursor)
{
    return table_iterate(&rule_table, cursor);
}

ZARN_API counter_item *zarn_counter_saver_index(int position)
{
    return table_index(&rule_table, position);
}

ZARN_API counter_item *zarn_dbgcounter_saver_iterate(int *cursor)
{
    return table_iterate(&debug_table, cursor);
}

ZARN_API counter_item *zarn_dbgcounter_saver_index(int position)
{
    return table_index(&debug_table, position);
}

ZARN_API int zarn_counter_saver_get_items(void)
{
    return rule_table.count;
}

ZARN_API int zarn_dbgcounter_saver_get_items(void)
{
    return debug_table.count;
}

ZARN_API uint64_t zarn_counter_saver_global_counter_get(void)
{
    return script_total;
}

ZARN_API uint64_t zarn_counter_saver_global_counter_in_pd_get(void)
{
    return pd_total;
}

ZARN_API void zarn_counter_saver_set_active(int first, int second)
{
    switch_first = first;
    switch_second = second;
    counting_on = first != 0 && second != 0;
}

ZARN_API int zarn_counter_saver_is_active(void)
{
    return switch_first != 0 && switch_second != 0;
}

// ---- Timing, whether counting is active or not ----

ZARN_API uint64_t zarn_counter_saver_savetimer_alltime(uint64_t *timestamp)
{
    uint64_t now = clock_now();
    *timestamp = now;
    return now;
}

ZARN_API uint64_t zarn_counter_saver_get_differ(uint64_t start)
{
    uint64_t now = clock_now();
    return start > now ? 0 : now - start;
}

// ---- Event counters ----

ZARN_API void zarn_packets_stats_rinit(void)
{
    packets_stats[2] += 1;
    packets_stats[0] = 0;
}

ZARN_API void zarn_packets_stats_new_sent(void)
{
    packets_stats[0] += 1;
    packets_stats[1] += 1;
}

ZARN_API uint64_t zarn_packets_stats_get_rinit_cnt(void)
{
    return packets_stats[2];
}

ZARN_API uint64_t zarn_packets_stats_by_id(int id)
{
    if (id < 0 || id > 3)
        return 0;
    return packets_stats[id];
}

ZARN_API void zarn_connections_stats_new_conn(void)
{
    packets_stats[3] += 1;
}

ZARN_API uint64_t zarn_connections_stats_get_total(void)
{
    return packets_stats[3];
}
