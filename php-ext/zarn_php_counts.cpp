// Counts of the loaded rule set for phpinfo(). The exported interface answers what a check
// needs but not how many rules a set holds, so this one file reads the stored layouts
// through the library's own declarations of them (the extension links the static archive).
// Loading validated every list walked here, so the walks trust the pointers they follow.
#include "zarn_php.h"

#include "core/foundation/loadstore.h"
#include "core/rules/pd_format.h"
#include "core/rules/rule_records.h"
#include "zarn/rules.h"

#include <stdlib.h>

namespace {

// The entries of a stored offset list up to its ending (invalid) offset: their number, and
// the position just after the ending offset.
uint64_t pd_list_length(const uint8_t *base, uint64_t off, uint64_t *after)
{
    uint64_t n = 0;
    while (PD_OFF_VALID(load_u64(base + off + 8 * n)))
        ++n;
    *after = off + 8 * (n + 1);
    return n;
}

// The distinct ids seen so far, in a heap array that grows as needed.
struct id_list {
    uint32_t *ids;
    uint32_t count, capacity;
};

void id_list_add(id_list *l, uint32_t id)
{
    for (uint32_t i = 0; i < l->count; ++i)
        if (l->ids[i] == id)
            return;
    if (l->count == l->capacity) {
        uint32_t cap = l->capacity ? 2 * l->capacity : 64;
        uint32_t *grown = static_cast<uint32_t *>(realloc(l->ids, cap * sizeof *grown));
        if (!grown)
            return;
        l->ids = grown;
        l->capacity = cap;
    }
    l->ids[l->count++] = id;
}

void pd_count_record(const uint8_t *base, uint64_t rec, zarn_php_rule_counts_t *out, uint64_t *groups,
                     uint32_t *group_count, id_list *ids)
{
    uint64_t after = 0;
    pd_list_length(base, rec + PD_REC_ENTRY_OFFS, &after);  // suppression entries
    uint64_t cands = after;
    uint64_t n = pd_list_length(base, cands, &after);
    out->entries += (uint32_t)n;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t cand = load_u64(base + cands + 8 * i);
        id_list_add(ids, load_u32(base + cand + PD_CAND_ID));
        uint64_t g = load_u64(base + cand + PD_CAND_GROUP_OFF);
        if (!PD_OFF_VALID(g))
            continue;
        uint32_t k = 0;
        while (k < *group_count && groups[k] != g)
            ++k;
        if (k == *group_count && k < 64)
            groups[(*group_count)++] = g;
    }
    ++out->records;
}

}  // namespace

extern "C" void zarn_php_rule_counts(zarn_php_rule_counts_t *out)
{
    *out = zarn_php_rule_counts_t{};
    if (database_version == 1 && pd_database_map) {
        const uint8_t *base = pd_database_map;
        uint64_t groups[64];
        uint32_t group_count = 0;
        id_list ids = {nullptr, 0, 0};
        uint64_t fopen_rec = load_u64(base + PD_HDR_FOPEN_RECORD_OFF);
        if (PD_OFF_VALID(fopen_rec))
            pd_count_record(base, fopen_rec, out, groups, &group_count, &ids);
        for (uint64_t i = 0;; ++i) {
            uint64_t rec = load_u64(base + PD_HDR_RECORD_OFFS + 8 * i);
            if (!PD_OFF_VALID(rec))
                break;
            pd_count_record(base, rec, out, groups, &group_count, &ids);
        }
        uint64_t rinit = load_u64(base + PD_HDR_RINIT_RECORD_OFF);
        if (PD_OFF_VALID(rinit)) {
            pd_count_record(base, rinit, out, groups, &group_count, &ids);
            --out->records;  // the request-start record is no function's
        }
        out->groups = group_count;
        out->rules = ids.count;
        free(ids.ids);
        return;
    }
    if (!global_copy || database_version != 0)
        return;
    for (const uint8_t *r = global_copy_root_rules(global_copy); r; r = rule_next(r))
        ++out->rules;
    for (const uint8_t *g = global_copy_root_groups(global_copy); g; g = rule_group_next(g))
        ++out->groups;
}
