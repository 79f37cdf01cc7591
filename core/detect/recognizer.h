// The default recognizer as the rule walk uses it: over a per-call record of the facts that
// do not depend on the rule, and with what the walk index knows of each rule.
#pragma once

#include <stdint.h>

#include "core/rules/rule_index.h"

// Facts of the current call that every rule reads alike, each worked out on first use and
// then kept for the rest of the walk: -1 not yet known, else 0 or 1. Rules do not change
// these facts (marking only changes the subject), so every rule of a walk gets the answer
// it would have got on its own.
struct recognizer_call {
    int8_t dangerous;     // some parameter names a file carrying a danger mark
    int8_t excluded;      // zarn_check_exclude_list() answered 1
    int8_t param_target;  // zarn_target_fpa_postivie_detection_by_map_reverse() answered 1
    int8_t script_target; // the script itself is in the target set
    // The index whose memo of pattern answers the walk may use (rule_memo_*), or null; and
    // the memo hashes of the texts, worked out on first use: parameters 0 to 9, then the
    // script name (RECOGNIZER_TEXT_SCRIPT), each valid where its bit of hashed is set.
    struct rule_index *memo;
    uint32_t hashed;
    uint64_t text_hash[11];
};

#define RECOGNIZER_TEXT_SCRIPT 10

static inline void recognizer_call_init(struct recognizer_call *call)
{
    call->dangerous = call->excluded = call->param_target = call->script_target = -1;
    call->memo = nullptr;
    call->hashed = 0;
}

// The subject test alone (step 3 of the recognizer), with the start-up optimisations for a
// pattern where the shape's fast has RULE_FAST_MAIN. Depends only on the rule and the
// subject's bytes.
int recognizer_subject_fits(const uint8_t *rule, const struct rule_shape *shape, const char *subject,
                            uint64_t subject_len);

// zarn_default_recognizer_rule_match (rule not null) over the rule's shape (its scalar fields
// as rule_shape_of reads them, and the RULE_FAST_* bits of the patterns that may run with the
// start-up optimisations), with the call's facts kept in call and, when subject_fits is 0 or
// 1, that answer in place of the subject test (-1: test it). Reads the rule record only for
// what its shape says is there: texts, patterns, maps, sets and tables.
int32_t recognizer_rule_match(const uint8_t *rule, const struct rule_shape *shape, char *subject,
                              uint64_t subject_len, const char *func_name, struct recognizer_call *call,
                              int subject_fits);
