// An index over the candidate entries of the pd database's function records, built when the
// database is loaded, so that a call tests only the candidates whose mask can be present.
//
// Every candidate gets one anchor bit of its mask: the one that the fewest candidates of its
// record share, leaving out the bits every call of the record starts with (the initial words
// and the scan-flag bits copied into word 0). A candidate is skipped only when its anchor bit
// is clear in the final bit set, which means its mask cannot be present, so the choice is the
// same as the walk over every candidate in order. Candidates with no such bit are tested on
// every call. Beside its position, a listed candidate keeps its next rarest such bit, so that
// most candidates of a list are ruled out without reading their entries. Per call nothing is allocated and no lock is taken.
#pragma once

#include <stdint.h>

#include "core/foundation/loadstore.h"

// Every bit of the stored mask (words u64 words, unaligned) is present in bits: the test of a
// candidate and of a suppression entry.
static inline bool pd_mask_present(const uint64_t *bits, uint32_t words, const uint8_t *mask)
{
    for (uint32_t w = 0; w < words; ++w) {
        uint64_t m = load_u64(mask + 8 * w);
        if ((bits[w] & m) != m)
            return false;
    }
    return true;
}

// One record's candidates, by anchor bit. Positions are indexes into the record's candidate
// slots, ascending within each list.
struct pd_cand_record_index {
    uint64_t record_off;   // the record's offset in the mapping
    uint64_t slots_off;    // its first candidate slot
    uint32_t count;        // candidate slots
    uint32_t always_count; // positions tested on every call
    uint32_t *always;
    uint64_t *anchor_mask; // bit_words words: the bits that anchor a candidate of this record
    uint32_t *rank;        // bit_words entries: anchors in the words before each word
    uint32_t *starts;      // anchors + 1 entries: where each anchor's positions start
    uint32_t *positions;
    uint32_t *checks;      // beside positions: a second mask bit of each, or PD_CAND_NO_CHECK
};

#define PD_CAND_NO_CHECK UINT32_MAX

struct pd_cand_index {
    uint32_t words;                       // bit_words of the database it was built for
    uint32_t record_count;
    struct pd_cand_record_index *records; // by record offset, ascending, each offset once
};

// The index of the loaded database; record_count is 0 when none was built (then the matcher
// walks every candidate).
extern struct pd_cand_index pd_database_cand_index;

// Builds the index of a validated database. Returns 1, or 0 when an allocation failed (out is
// then empty and owns nothing).
int pd_cand_index_build(const uint8_t *base, struct pd_cand_index *out);

// Releases what the index owns and empties it.
void pd_cand_index_free(struct pd_cand_index *index);

// The index of the record at record, or null when the index does not hold it.
const struct pd_cand_record_index *pd_cand_index_find(const struct pd_cand_index *index, const uint8_t *base,
                                                      const uint8_t *record);

// The first candidate, in slot order from slots, whose group fits key, whose level is at least
// level, whose id the current script's whitelist does not hold, and whose mask (words words)
// is present in bits; null when none fits. This is the reference walk.
const uint8_t *pd_cand_choose_linear(const uint8_t *base, const uint8_t *slots, const uint64_t *bits,
                                     uint32_t words, int32_t level, int32_t key);

// The same choice through the record's index.
const uint8_t *pd_cand_choose_indexed(const uint8_t *base, const struct pd_cand_record_index *ri,
                                      const uint64_t *bits, uint32_t words, int32_t level, int32_t key);

// The choice under a list of keys in one walk (ri, or the slots from slots when ri is null):
// the position in keys of the first key for which some candidate fits as above, with that
// key's first fitting candidate in *chosen; -1 (and null) when no key has one. The same answer
// as choosing key by key in list order and stopping at the first key that has a candidate.
int32_t pd_cand_choose_keys(const uint8_t *base, const struct pd_cand_record_index *ri, const uint8_t *slots,
                            const uint64_t *bits, uint32_t words, int32_t level, const int32_t *keys, int32_t count,
                            const uint8_t **chosen);
