// What a driver may want to show about a pd decision (zarn-replay --explain): the facts of a
// chosen candidate entry, and which of the matcher's own vetoes a bit set shows. Read here,
// through the stored layout's declarations, so that no tool reads the database itself.
#include "zarn/detect.h"

#include <string.h>

#include "core/foundation/loadstore.h"
#include "core/rules/pd_format.h"
#include "zarn/rules.h"

// entry lies inside the mapping with room for size bytes.
static bool explain_inside(const uint8_t *entry, uint64_t size)
{
    return pd_database_map != nullptr && entry >= pd_database_map && (uint64_t)(entry - pd_database_map) <= pd_database_len &&
           pd_database_len - (uint64_t)(entry - pd_database_map) >= size;
}

ZARN_API int zarn_pd_candidate_describe(const uint8_t *entry, zarn_pd_candidate_facts *out)
{
    memset(out, 0, sizeof *out);
    out->group_id = -1;
    if (entry == nullptr || !explain_inside(entry, PD_CAND_MASK + 8))
        return 0;
    out->rule_id = load_u32(entry + PD_CAND_ID);
    out->mask0 = load_u64(entry + PD_CAND_MASK);
    uint64_t g = load_u64(entry + PD_CAND_GROUP_OFF);
    if (PD_OFF_VALID(g) && g <= pd_database_len && pd_database_len - g >= PD_GROUP_SIZE)
        out->group_id = load_u32(pd_database_map + g + PD_GROUP_ID);
    return 1;
}

ZARN_API int zarn_pd_veto_of(const void *record, uint64_t bits0)
{
    const uint8_t *rec = static_cast<const uint8_t *>(record);
    if (rec == nullptr || !explain_inside(rec, PD_REC_FLAGS + 8))
        return ZARN_PD_VETO_NONE;
    uint64_t flags = load_u64(rec + PD_REC_FLAGS);
    if (!(bits0 & PD_BIT_ACTIVE))
        return ZARN_PD_VETO_SUPPRESSED;
    if (bits0 & PD_BIT_ARG_EXCLUDED)
        return ZARN_PD_VETO_ARG_EXCLUDED;
    if ((flags & PD_FLAG_EXCLUDE_SCRIPT) && !(bits0 & PD_BIT_SCRIPT_NOT_EXCLUDED))
        return ZARN_PD_VETO_SCRIPT_EXCLUDED;
    return ZARN_PD_VETO_NONE;
}
