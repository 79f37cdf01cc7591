// Rule matching over the pd database in its two halves: the scans, which build the call's bit
// set and do not depend on the group key, and the choice of a candidate for one key. A caller
// with several group keys scans once and chooses once per key, in key order.
#pragma once

#include <stdint.h>

#include "core/rules/pd_format.h"

struct pd_cand_record_index;

// The bit set of one call over one function record, and where its candidates are.
struct pd_match_bits {
    uint64_t bits[PD_MAX_BIT_WORDS];
    uint32_t words;                            // bit_words of the database
    const uint8_t *candidates;                 // the record's candidate slots
    const struct pd_cand_record_index *index;  // their index, or null: walk every slot
};

// Steps 1 to 14 of match_rules: the initial words, the record's databases, the exclude and
// domain databases, the fixed checks and the suppression entries, into *out. A database must
// be mapped and record must be one of its function records (or the request-start record).
// level is the level the candidates will be chosen at: conditions that only candidates
// below it need are not judged.
void pd_match_scan(const uint8_t *record, const char *subject, uint64_t subject_len, int32_t level,
                   struct pd_match_bits *out);

// Step 15 for one key: the first candidate whose group, level, whitelist and mask fit, or
// null. Reads *scanned only, so it may be asked again for another key.
const uint8_t *pd_match_choose(const struct pd_match_bits *scanned, int32_t level, int32_t key);

// Step 15 for a list of keys in one walk: the position in keys of the first key that has a
// fitting candidate, with that candidate in *chosen; -1 (and null) when none has one.
int32_t pd_match_choose_keys(const struct pd_match_bits *scanned, int32_t level, const int32_t *keys, int32_t count,
                             const uint8_t **chosen);

// Transformed scans of a value too long for the transform buffers the scan holds, made in
// narrower windows because those buffers could not grow (memory was short): a count for
// the process, never reset.
extern uint64_t zarn_tscan_narrowed;
