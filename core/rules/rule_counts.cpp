// How much the loaded rule set holds, for tools that show it (phpinfo(), the replay driver's
// summary): counted here, through the stored layouts' own declarations, so that no tool has
// to read them. Loading validated every list walked here.
#include "zarn/rules.h"

#include <stdlib.h>
#include <string.h>

#include "core/foundation/loadstore.h"
#include "core/rules/pd_format.h"
#include "core/rules/rule_records.h"

namespace {

// A growing heap array of 64-bit values, later sorted to count the distinct ones.
struct value_list {
    uint64_t *values;
    uint64_t count, capacity;
    bool failed;
};

void value_list_add(value_list *l, uint64_t v)
{
    if (l->failed)
        return;
    if (l->count == l->capacity) {
        uint64_t cap = l->capacity ? 2 * l->capacity : 256;
        uint64_t *grown = static_cast<uint64_t *>(realloc(l->values, cap * sizeof *grown));
        if (!grown) {
            l->failed = true;
            return;
        }
        l->values = grown;
        l->capacity = cap;
    }
    l->values[l->count++] = v;
}

int by_value(const void *a, const void *b)
{
    uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

uint32_t value_list_distinct(value_list *l)
{
    if (l->count == 0)
        return 0;
    qsort(l->values, l->count, sizeof l->values[0], by_value);
    uint64_t n = 1;
    for (uint64_t i = 1; i < l->count; ++i)
        n += l->values[i] != l->values[i - 1];
    return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

// The candidates of the record at rec (after its suppression entries): every id and every
// group offset they name.
void pd_count_record(const uint8_t *base, uint64_t rec, zarn_rule_counts *out, value_list *ids, value_list *groups)
{
    uint64_t at = rec + PD_REC_ENTRY_OFFS;
    while (PD_OFF_VALID(load_u64(base + at)))
        at += 8;
    for (at += 8;; at += 8) {
        uint64_t cand = load_u64(base + at);
        if (!PD_OFF_VALID(cand))
            break;
        ++out->entries;
        value_list_add(ids, load_u32(base + cand + PD_CAND_ID));
        uint64_t g = load_u64(base + cand + PD_CAND_GROUP_OFF);
        if (PD_OFF_VALID(g))
            value_list_add(groups, g);
    }
}

}  // namespace

ZARN_API int zarn_rule_set_counts(zarn_rule_counts *out)
{
    memset(out, 0, sizeof *out);
    if (database_version == 1 && pd_database_map != nullptr) {
        const uint8_t *base = pd_database_map;
        value_list ids = {nullptr, 0, 0, false}, groups = {nullptr, 0, 0, false};
        uint64_t fopen_rec = load_u64(base + PD_HDR_FOPEN_RECORD_OFF);
        if (PD_OFF_VALID(fopen_rec)) {
            pd_count_record(base, fopen_rec, out, &ids, &groups);
            ++out->records;
        }
        for (uint64_t i = 0;; ++i) {
            uint64_t rec = load_u64(base + PD_HDR_RECORD_OFFS + 8 * i);
            if (!PD_OFF_VALID(rec))
                break;
            // The open record may be listed again among the others; it is counted once.
            if (rec == fopen_rec)
                continue;
            pd_count_record(base, rec, out, &ids, &groups);
            ++out->records;
        }
        uint64_t rinit = load_u64(base + PD_HDR_RINIT_RECORD_OFF);
        if (PD_OFF_VALID(rinit))
            pd_count_record(base, rinit, out, &ids, &groups);  // the request-start record is no function's
        bool failed = ids.failed || groups.failed;
        out->rules = value_list_distinct(&ids);
        out->groups = value_list_distinct(&groups);
        free(ids.values);
        free(groups.values);
        if (failed) {
            memset(out, 0, sizeof *out);
            return -1;
        }
        return 1;
    }
    if (global_copy == nullptr || database_version != 0)
        return 0;
    for (const uint8_t *r = global_copy_root_rules(global_copy); r; r = rule_next(r))
        ++out->rules;
    for (const uint8_t *g = global_copy_root_groups(global_copy); g; g = rule_group_next(g))
        ++out->groups;
    return 1;
}
