/* Counters of rule timings, stage totals and events.
 *
 * Times are CLOCK_MONOTONIC readings in nanoseconds (seconds * 1000000000 + nanoseconds, as
 * an unsigned 64-bit value). Two tables of 1024 slots keep a total time per id: the rule
 * counter table (the zarn_counter_saver_* functions) and the debug counter table (the
 * zarn_dbgcounter_saver_* functions), each holding at most 1024 ids. Counting is active only
 * while both switches of zarn_counter_saver_set_active are non-zero; while it is off, the
 * counting functions return at once and the tables keep their data.
 *
 * Nothing here allocates or reports errors. Everything is process-wide and unlocked: it
 * belongs to the thread that serves the request. */
#ifndef ZARN_COUNTERS_H
#define ZARN_COUNTERS_H
#include "zarn/api.h"

/* One slot of a counter table: the id (0 marks a free slot) and its total time in
 * nanoseconds. */
typedef struct counter_item {
    uint32_t id;
    uint64_t total;
} counter_item;

/* Event counters: 0 packets sent during the current request, 1 packets sent since the
 * process started, 2 requests started, 3 connections opened. */
ZARN_VAR uint64_t packets_stats[4];

/* ---- Counting: each does nothing unless counting is active ---- */

/* Stores the current time in *timestamp. */
ZARN_API void zarn_counter_saver_savetimer(uint64_t *timestamp);
/* Adds now - start to id's total in the rule counter table, giving id a slot of its own the
 * first time it is counted. Returns 1 when counted or when counting is inactive; 0 when the
 * table already holds 1024 other ids, or for id 0 (the free-slot mark, never counted). A
 * start of 0 adds the whole clock value. */
ZARN_API int zarn_counter_saver_add_rule(uint32_t id, uint64_t start);
/* The same on the debug counter table. */
ZARN_API int zarn_dbgcounter_saver_add_rule(uint32_t id, uint64_t start);
/* Adds now - *timestamp to the pd database scanning total, then sets *timestamp to now, so
 * that consecutive calls measure consecutive intervals. */
ZARN_API void zarn_counter_saver_add_pd(uint64_t *timestamp);
/* The same for the script processing total. */
ZARN_API void zarn_counter_saver_add_script(uint64_t *timestamp);
/* Clears both tables (slots, items and counts) and both stage totals. */
ZARN_API void zarn_counter_saver_reset(void);

/* ---- Reading ---- */

/* The item at position *cursor of the rule counter table, in the order in which the ids were
 * first counted, and advances the cursor. Null, with the cursor left alone, at the end, for a
 * null or negative cursor, or while counting is inactive. */
ZARN_API counter_item *zarn_counter_saver_iterate(int *cursor);
/* The item at position (0 to count - 1), or null outside that or while counting is
 * inactive. */
ZARN_API counter_item *zarn_counter_saver_index(int position);
/* The same two on the debug counter table. */
ZARN_API counter_item *zarn_dbgcounter_saver_iterate(int *cursor);
ZARN_API counter_item *zarn_dbgcounter_saver_index(int position);
/* The number of items of each table, whether counting is active or not. */
ZARN_API int zarn_counter_saver_get_items(void);
ZARN_API int zarn_dbgcounter_saver_get_items(void);
/* The script processing total. */
ZARN_API uint64_t zarn_counter_saver_global_counter_get(void);
/* The pd database scanning total. */
ZARN_API uint64_t zarn_counter_saver_global_counter_in_pd_get(void);
/* Stores both switches; counting is active while both are non-zero. */
ZARN_API void zarn_counter_saver_set_active(int first, int second);
/* 1 when both switches are non-zero, else 0. */
ZARN_API int zarn_counter_saver_is_active(void);

/* ---- Timing, whether counting is active or not ---- */

/* Stores the current time in *timestamp and returns it. */
ZARN_API uint64_t zarn_counter_saver_savetimer_alltime(uint64_t *timestamp);
/* now - start, or 0 when start lies after now. */
ZARN_API uint64_t zarn_counter_saver_get_differ(uint64_t start);

/* ---- Event counters ---- */

/* A request starts: entry 2 += 1, entry 0 = 0. */
ZARN_API void zarn_packets_stats_rinit(void);
/* One packet sent: entries 0 and 1 each += 1. */
ZARN_API void zarn_packets_stats_new_sent(void);
/* Entry 2. */
ZARN_API uint64_t zarn_packets_stats_get_rinit_cnt(void);
/* Entry id for id 0 to 3; 0 for any other id. */
ZARN_API uint64_t zarn_packets_stats_by_id(int id);
/* A connection opens: entry 3 += 1. */
ZARN_API void zarn_connections_stats_new_conn(void);
/* Entry 3. */
ZARN_API uint64_t zarn_connections_stats_get_total(void);

#endif
