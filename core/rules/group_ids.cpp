// The group ids of the loaded rule set: what "every group" means for a caller that was given
// no group keys. Loading validated every list walked here.
#include <stdint.h>

#include <initializer_list>

#include "core/foundation/loadstore.h"
#include "core/rules/pd_format.h"
#include "core/rules/rule_records.h"
#include "zarn/rules.h"

namespace {

// Adds id to the ascending list ids[0..*n) of distinct ids; *overflow when it does not fit.
void add_id(uint32_t *ids, int32_t capacity, int32_t *n, bool *overflow, uint32_t id)
{
    for (int32_t i = 0; i < *n; ++i)
        if (ids[i] == id)
            return;
    if (*n >= capacity) {
        *overflow = true;
        return;
    }
    int32_t at = *n;
    while (at > 0 && ids[at - 1] > id) {
        ids[at] = ids[at - 1];
        --at;
    }
    ids[at] = id;
    ++*n;
}

void pd_record_groups(const uint8_t *base, uint64_t rec, uint32_t *ids, int32_t capacity, int32_t *n, bool *overflow)
{
    // The suppression entries come first, then the candidates; both end with an invalid offset.
    uint64_t off = rec + PD_REC_ENTRY_OFFS;
    while (PD_OFF_VALID(load_u64(base + off)))
        off += 8;
    for (off += 8;; off += 8) {
        uint64_t cand = load_u64(base + off);
        if (!PD_OFF_VALID(cand))
            break;
        uint64_t g = load_u64(base + cand + PD_CAND_GROUP_OFF);
        if (PD_OFF_VALID(g) && load_u32(base + g + PD_GROUP_ALWAYS) == 0)
            add_id(ids, capacity, n, overflow, load_u32(base + g + PD_GROUP_ID));
    }
}

}  // namespace

ZARN_API int32_t zarn_rule_set_group_ids(uint32_t *ids, int32_t capacity)
{
    int32_t n = 0;
    bool overflow = false;
    if (!ids || capacity < 0)
        capacity = 0;
    if (database_version == 1 && pd_database_map) {
        const uint8_t *base = pd_database_map;
        for (uint64_t slot : {(uint64_t)PD_HDR_FOPEN_RECORD_OFF, (uint64_t)PD_HDR_RINIT_RECORD_OFF}) {
            uint64_t rec = load_u64(base + slot);
            if (PD_OFF_VALID(rec))
                pd_record_groups(base, rec, ids, capacity, &n, &overflow);
        }
        for (uint64_t slot = PD_HDR_RECORD_OFFS;; slot += 8) {
            uint64_t rec = load_u64(base + slot);
            if (!PD_OFF_VALID(rec))
                break;
            pd_record_groups(base, rec, ids, capacity, &n, &overflow);
        }
        return overflow ? -1 : n;
    }
    if (!global_copy)
        return 0;
    for (const uint8_t *g = global_copy_root_groups(global_copy); g; g = rule_group_next(g))
        if (!rule_group_always(g))
            add_id(ids, capacity, &n, &overflow, rule_group_id(g));
    return overflow ? -1 : n;
}
