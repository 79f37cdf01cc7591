// --explain: what decided a call that nothing fired for, found by asking the library again
// with one of its parts switched off, and the pd matcher's bit set beside the answer.
#include <cstring>

#include "replay/driver.h"
#include "zarn/counters.h"
#include "zarn/exclude.h"
#include "zarn/rules.h"

namespace replay {

// Asks the library again with one of its parts switched off, to tell which one decided
// a call that nothing fired for. Counting is paused so the probes do not count.
int Driver::probe(const FuncSlot &s, const char *name, const char *subject, uint64_t len)
{
    char copy[1100];
    size_t n = len < sizeof copy - 1 ? len : sizeof copy - 1;
    memcpy(copy, subject, n);
    copy[n] = '\0';
    for (int32_t k : keys) {
        if (s.record) {
            zarn_pd_candidate_facts facts;
            if (zarn_pd_candidate_describe(match_rules(s.record, copy, n, level, k, nullptr), &facts))
                return static_cast<int>(facts.rule_id);
            continue;
        }
        check_result r;
        zarn_check_chain(0, &r, 0, name, copy, n, level, k);
        if (r.verdict)
            return r.rule_id;
    }
    return 0;
}

void Driver::explain_call(const FuncSlot &s, const char *name, const char *subject, uint64_t len, const check_result &r,
                  Explain &e)
{
    int was_active = zarn_counter_saver_is_active();
    zarn_counter_saver_set_active(0, 0);
    if (s.record) {
        char copy[1100];
        size_t n = len < sizeof copy - 1 ? len : sizeof copy - 1;
        memcpy(copy, subject, n);
        copy[n] = '\0';
        uint64_t bits = 0;
        const uint8_t *c = nullptr;
        for (size_t k = 0; !c && k < keys.size(); ++k)
            c = match_rules(s.record, copy, n, level, keys[k], &bits);
        zarn_pd_candidate_facts facts;
        if (zarn_pd_candidate_describe(c, &facts)) {
            e.bits = facts.mask0;
            e.group = facts.group_id;
        } else {
            e.bits = bits;
        }
        e.have_bits = true;
    }
    if (r.verdict && r.recognizer_code != ZARN_RECOGNIZER_LOG) {
        e.decided_by = "rule";
    } else {
        const uint8_t *cur = wl_current_item, *glob = wl_global_item;
        wl_current_item = nullptr;
        wl_global_item = nullptr;
        int id = probe(s, name, subject, len);
        wl_current_item = cur;
        wl_global_item = glob;
        if (id) {
            e.decided_by = "whitelist";
            e.hidden_rule = id;
        }
        if (!e.decided_by && !s.record && global_fp_table) {
            uint8_t *fp = global_fp_table;
            global_fp_table = nullptr;
            id = probe(s, name, subject, len);
            global_fp_table = fp;
            if (id) {
                e.decided_by = "false-positive rule";
                e.hidden_rule = id;
            }
        }
        if (!e.decided_by && exclude_list_opt) {
            exclude_list_opt = 0;
            id = probe(s, name, subject, len);
            exclude_list_opt = 1;
            if (id) {
                e.decided_by = "exclude list";
                e.hidden_rule = id;
            }
        }
        if (!e.decided_by && s.record && e.have_bits) {
            // The pd matcher's own vetoes show in word 0 of the bit set; whether one of
            // them kept a rule from firing cannot be told from outside, so they are
            // noted beside the answer.
            switch (zarn_pd_veto_of(s.record, e.bits)) {
            case ZARN_PD_VETO_SUPPRESSED:
                e.note = "a suppression entry applied";
                break;
            case ZARN_PD_VETO_ARG_EXCLUDED:
                e.note = "the exclude database matched a parameter";
                break;
            case ZARN_PD_VETO_SCRIPT_EXCLUDED:
                e.note = "the exclude database matched the script";
                break;
            default:
                break;
            }
        }
        if (!e.decided_by)
            e.decided_by = "no rule";
    }
    zarn_counter_saver_set_active(was_active, was_active);
}

}  // namespace replay
