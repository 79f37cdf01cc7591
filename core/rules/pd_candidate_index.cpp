// Building the candidate index and choosing a candidate through it (pd_candidate_index.h).
#include "core/rules/pd_candidate_index.h"

#include <stdlib.h>
#include <string.h>

#include "core/foundation/loadstore.h"
#include "core/rules/group_select.h"
#include "core/rules/pd_format.h"
#include "zarn/rules.h"

struct pd_cand_index pd_database_cand_index = {0, 0, nullptr};

namespace {

// ---- Fitting ----------------------------------------------------------------------------

// The candidate entry fits the call: group, level, whitelist, mask, in that order (the
// whitelist lookup is the costly one, the mask the most likely to fail on a big record, but
// the order only matters for cost: every test must pass).
bool entry_fits(const uint8_t *base, const uint8_t *entry, const uint64_t *bits, uint32_t words, int32_t level,
                int32_t key)
{
    uint64_t group_off = load_u64(entry + PD_CAND_GROUP_OFF);
    if (!PD_OFF_VALID(group_off))
        return false;
    const uint8_t *group = base + group_off;
    bool group_fits = zarn_group_taken_by_key(load_u32(group + PD_GROUP_ID), load_u32(group + PD_GROUP_ALWAYS), key);
    if (!group_fits || load_i32(entry + PD_CAND_LEVEL) < level)
        return false;
    if (!pd_mask_present(bits, words, entry + PD_CAND_MASK))
        return false;
    return !zarn_is_file_white_listed(load_u32(entry + PD_CAND_ID));
}

const uint8_t *slot_entry(const uint8_t *base, const struct pd_cand_record_index *ri, uint32_t pos)
{
    return base + load_u64(base + ri->slots_off + 8 * (uint64_t)pos);
}

// Walks an ascending list of positions up to the first fit or the first position at or past
// best; returns the fit's position or best. checks, when given, holds a second bit of each
// listed candidate's mask (PD_CAND_NO_CHECK for none): one that is clear rules it out without
// reading its entry.
uint32_t first_fit(const uint8_t *base, const struct pd_cand_record_index *ri, const uint32_t *list,
                   const uint32_t *checks, uint32_t n, uint32_t best, const uint64_t *bits, uint32_t words,
                   int32_t level, int32_t key)
{
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t pos = list[i];
        if (pos >= best)
            break;
        if (checks && checks[i] != PD_CAND_NO_CHECK && !((bits[checks[i] / 64] >> (checks[i] % 64)) & 1))
            continue;
        if (entry_fits(base, slot_entry(base, ri, pos), bits, words, level, key))
            return pos;
    }
    return best;
}

// The choice under a list of keys, made in one walk: the first key of the list that some
// candidate fits, and the first candidate (in slot order) that fits it.
struct keys_choice {
    const int32_t *keys;
    int32_t count;
    int32_t level;
    int32_t key;   // position in keys of the best key found so far, count while none
    uint32_t pos;  // its candidate's position
};

// The first position of the list whose group some key takes: count when none.
int32_t first_key_taking(const uint8_t *base, const uint8_t *entry, const int32_t *keys, int32_t count)
{
    uint64_t group_off = load_u64(entry + PD_CAND_GROUP_OFF);
    if (!PD_OFF_VALID(group_off))
        return count;
    const uint8_t *group = base + group_off;
    uint32_t id = load_u32(group + PD_GROUP_ID), always = load_u32(group + PD_GROUP_ALWAYS);
    for (int32_t k = 0; k < count; ++k)
        if (zarn_group_taken_by_key(id, always, keys[k]))
            return k;
    return count;
}

// Offers the candidate at pos: it counts for the first key that takes its group, and wins when
// that key comes before the best so far, or is the same key at an earlier position.
void offer(const uint8_t *base, const uint8_t *entry, uint32_t pos, const uint64_t *bits, uint32_t words,
           keys_choice *c)
{
    int32_t k = first_key_taking(base, entry, c->keys, c->key < c->count ? c->key + 1 : c->count);
    if (k >= c->count || k > c->key || (k == c->key && pos >= c->pos))
        return;
    if (load_i32(entry + PD_CAND_LEVEL) < c->level || !pd_mask_present(bits, words, entry + PD_CAND_MASK) ||
        zarn_is_file_white_listed(load_u32(entry + PD_CAND_ID)))
        return;
    c->key = k;
    c->pos = pos;
}

void first_fit_keys(const uint8_t *base, const struct pd_cand_record_index *ri, const uint32_t *list,
                    const uint32_t *checks, uint32_t n, const uint64_t *bits, uint32_t words, keys_choice *c)
{
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t pos = list[i];
        // Once the first key has a candidate, nothing after it in slot order can win.
        if (c->key == 0 && pos >= c->pos)
            break;
        if (checks && checks[i] != PD_CAND_NO_CHECK && !((bits[checks[i] / 64] >> (checks[i] % 64)) & 1))
            continue;
        offer(base, slot_entry(base, ri, pos), pos, bits, words, c);
    }
}

// ---- Building ---------------------------------------------------------------------------

void record_free(struct pd_cand_record_index *ri)
{
    free(ri->always);
    free(ri->anchor_mask);
    free(ri->rank);
    free(ri->starts);
    free(ri->positions);
    free(ri->checks);
    memset(ri, 0, sizeof *ri);
}

uint32_t popcount_below(const struct pd_cand_record_index *ri, uint32_t bit)
{
    uint32_t w = bit / 64, b = bit % 64;
    uint64_t below = b ? ri->anchor_mask[w] & (~0ull >> (64 - b)) : 0;
    return ri->rank[w] + (uint32_t)__builtin_popcountll(below);
}

// Indexes the record at rec (checked at load). The bits every call of it starts with are
// in common (words words). Returns 1, or 0 when an allocation failed.
int record_build(const uint8_t *base, uint64_t rec, uint32_t words, const uint64_t *common,
                 struct pd_cand_record_index *ri)
{
    memset(ri, 0, sizeof *ri);
    ri->record_off = rec;
    uint64_t slots = rec + PD_REC_ENTRY_OFFS;
    while (PD_OFF_VALID(load_u64(base + slots)))
        slots += 8;
    slots += 8;
    // Positions are 32-bit, with one value kept free for "none yet".
    uint32_t n = 0;
    while (PD_OFF_VALID(load_u64(base + slots + 8 * (uint64_t)n)))
        if (++n == UINT32_MAX)
            return 0;
    ri->slots_off = slots;
    ri->count = n;

    const uint32_t nbits = words * 64;
    // anchor[i] is the anchor bit of candidate i, nbits for the always list, nbits + 1 for a
    // candidate that can never fit (no group).
    uint32_t *uses = static_cast<uint32_t *>(calloc(nbits, sizeof(uint32_t)));
    uint32_t *anchor = static_cast<uint32_t *>(calloc(n ? n : 1, sizeof(uint32_t)));
    uint32_t *second = static_cast<uint32_t *>(calloc(n ? n : 1, sizeof(uint32_t)));
    ri->anchor_mask = static_cast<uint64_t *>(calloc(words, sizeof(uint64_t)));
    ri->rank = static_cast<uint32_t *>(calloc(words, sizeof(uint32_t)));
    int ok = uses && anchor && second && ri->anchor_mask && ri->rank;

    // How many candidates use each bit that can tell them apart.
    for (uint32_t i = 0; ok && i < n; ++i) {
        const uint8_t *mask = slot_entry(base, ri, i) + PD_CAND_MASK;
        for (uint32_t w = 0; w < words; ++w) {
            uint64_t m = load_u64(mask + 8 * w) & ~common[w];
            for (; m; m &= m - 1)
                ++uses[64 * w + (uint32_t)__builtin_ctzll(m)];
        }
    }
    // Each candidate's rarest such bit, and the next rarest as its check.
    uint32_t nalways = 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const uint8_t *entry = slot_entry(base, ri, i);
        if (!PD_OFF_VALID(load_u64(entry + PD_CAND_GROUP_OFF))) {
            anchor[i] = nbits + 1;
            continue;
        }
        uint32_t best = nbits, next = nbits;
        for (uint32_t w = 0; w < words; ++w) {
            uint64_t m = load_u64(entry + PD_CAND_MASK + 8 * w) & ~common[w];
            for (; m; m &= m - 1) {
                uint32_t bit = 64 * w + (uint32_t)__builtin_ctzll(m);
                if (best == nbits || uses[bit] < uses[best]) {
                    next = best;
                    best = bit;
                } else if (next == nbits || uses[bit] < uses[next]) {
                    next = bit;
                }
            }
        }
        anchor[i] = best;
        second[i] = next == nbits ? PD_CAND_NO_CHECK : next;
        if (best == nbits)
            ++nalways;
        else
            ri->anchor_mask[best / 64] |= 1ull << (best % 64);
    }

    uint32_t nanchors = 0;
    for (uint32_t w = 0; ok && w < words; ++w) {
        ri->rank[w] = nanchors;
        nanchors += (uint32_t)__builtin_popcountll(ri->anchor_mask[w]);
    }
    if (ok) {
        ri->starts = static_cast<uint32_t *>(calloc(nanchors + 1, sizeof(uint32_t)));
        ri->positions = static_cast<uint32_t *>(calloc(n ? n : 1, sizeof(uint32_t)));
        ri->checks = static_cast<uint32_t *>(calloc(n ? n : 1, sizeof(uint32_t)));
        ri->always = static_cast<uint32_t *>(calloc(nalways ? nalways : 1, sizeof(uint32_t)));
        ok = ri->starts && ri->positions && ri->checks && ri->always;
    }
    if (ok) {
        // Counts per anchor, then the start of each list, then the positions in slot order,
        // which leaves every list ascending.
        for (uint32_t i = 0; i < n; ++i)
            if (anchor[i] < nbits)
                ++ri->starts[popcount_below(ri, anchor[i]) + 1];
        for (uint32_t a = 0; a < nanchors; ++a)
            ri->starts[a + 1] += ri->starts[a];
        memset(uses, 0, nbits * sizeof(uint32_t));  // reused as the fill count of each list
        for (uint32_t i = 0; i < n; ++i) {
            if (anchor[i] == nbits) {
                ri->always[ri->always_count++] = i;
            } else if (anchor[i] < nbits) {
                uint32_t a = popcount_below(ri, anchor[i]);
                uint32_t at = ri->starts[a] + uses[a]++;
                ri->positions[at] = i;
                ri->checks[at] = second[i];
            }
        }
    }
    free(uses);
    free(anchor);
    free(second);
    if (!ok)
        record_free(ri);
    return ok;
}

int by_offset(const void *a, const void *b)
{
    uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

int pd_cand_index_build(const uint8_t *base, struct pd_cand_index *out)
{
    memset(out, 0, sizeof *out);
    int32_t bw = load_i32(base + PD_HDR_BIT_WORDS);
    if (bw < 1 || bw > PD_MAX_BIT_WORDS)
        return 0;
    const uint32_t words = (uint32_t)bw;

    // The record offsets: request init, open, then the list; sorted, each once.
    uint64_t n = 2;
    while (PD_OFF_VALID(load_u64(base + PD_HDR_RECORD_OFFS + 8 * (n - 2))))
        ++n;
    uint64_t *offs = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
    if (!offs)
        return 0;
    uint64_t m = 0;
    uint64_t rinit = load_u64(base + PD_HDR_RINIT_RECORD_OFF), fopen_rec = load_u64(base + PD_HDR_FOPEN_RECORD_OFF);
    if (PD_OFF_VALID(rinit))
        offs[m++] = rinit;
    if (PD_OFF_VALID(fopen_rec))
        offs[m++] = fopen_rec;
    for (uint64_t i = 0; i + 2 < n; ++i)
        offs[m++] = load_u64(base + PD_HDR_RECORD_OFFS + 8 * i);
    qsort(offs, m, sizeof offs[0], by_offset);
    uint64_t distinct = 0;
    for (uint64_t i = 0; i < m; ++i)
        if (distinct == 0 || offs[distinct - 1] != offs[i])
            offs[distinct++] = offs[i];

    uint64_t common[PD_MAX_BIT_WORDS];
    uint64_t initial = load_u64(base + PD_HDR_INITIAL_BITS_OFF);
    for (uint32_t w = 0; w < words; ++w)
        common[w] = PD_OFF_VALID(initial) ? load_u64(base + initial + 8 * w) : 0;

    struct pd_cand_record_index *records =
        static_cast<struct pd_cand_record_index *>(calloc(distinct ? distinct : 1, sizeof *records));
    int ok = records != nullptr && distinct <= UINT32_MAX;
    uint64_t built = 0;
    for (; ok && built < distinct; ++built) {
        uint64_t flags = load_u64(base + offs[built] + PD_REC_FLAGS);
        uint64_t word0 = common[0];
        common[0] |= flags & PD_FLAGS_COPIED;
        ok = record_build(base, offs[built], words, common, &records[built]);
        common[0] = word0;
    }
    free(offs);
    if (!ok) {
        for (uint64_t i = 0; records && i < built; ++i)
            record_free(&records[i]);
        free(records);
        return 0;
    }
    out->words = words;
    out->record_count = (uint32_t)distinct;
    out->records = records;
    return 1;
}

void pd_cand_index_free(struct pd_cand_index *index)
{
    for (uint32_t i = 0; i < index->record_count; ++i)
        record_free(&index->records[i]);
    free(index->records);
    memset(index, 0, sizeof *index);
}

const struct pd_cand_record_index *pd_cand_index_find(const struct pd_cand_index *index, const uint8_t *base,
                                                      const uint8_t *record)
{
    if (!base || record < base)
        return nullptr;
    uint64_t off = (uint64_t)(record - base);
    uint32_t lo = 0, hi = index->record_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint64_t at = index->records[mid].record_off;
        if (at == off)
            return &index->records[mid];
        if (at < off)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

const uint8_t *pd_cand_choose_linear(const uint8_t *base, const uint8_t *slots, const uint64_t *bits,
                                     uint32_t words, int32_t level, int32_t key)
{
    uint64_t off;
    for (; PD_OFF_VALID(off = load_u64(slots)); slots += 8) {
        const uint8_t *entry = base + off;
        if (entry_fits(base, entry, bits, words, level, key))
            return entry;
    }
    return nullptr;
}

const uint8_t *pd_cand_choose_indexed(const uint8_t *base, const struct pd_cand_record_index *ri,
                                      const uint64_t *bits, uint32_t words, int32_t level, int32_t key)
{
    uint32_t best = ri->count;
    best = first_fit(base, ri, ri->always, nullptr, ri->always_count, best, bits, words, level, key);
    for (uint32_t w = 0; w < words; ++w) {
        uint64_t live = bits[w] & ri->anchor_mask[w];
        uint32_t a = ri->rank[w];
        uint64_t mask = ri->anchor_mask[w];
        for (; live; live &= live - 1) {
            uint64_t low = live & (0 - live);
            uint32_t at = a + (uint32_t)__builtin_popcountll(mask & (low - 1));
            uint32_t from = ri->starts[at];
            best = first_fit(base, ri, ri->positions + from, ri->checks + from, ri->starts[at + 1] - from, best, bits,
                             words, level, key);
        }
    }
    return best < ri->count ? slot_entry(base, ri, best) : nullptr;
}

int32_t pd_cand_choose_keys(const uint8_t *base, const struct pd_cand_record_index *ri, const uint8_t *slots,
                            const uint64_t *bits, uint32_t words, int32_t level, const int32_t *keys, int32_t count,
                            const uint8_t **chosen)
{
    keys_choice c = {keys, count, level, count, UINT32_MAX};
    *chosen = nullptr;
    if (ri == nullptr) {
        uint64_t off;
        const uint8_t *best = nullptr;
        for (uint32_t pos = 0; PD_OFF_VALID(off = load_u64(slots + 8 * (uint64_t)pos)) && pos < UINT32_MAX; ++pos) {
            int32_t was = c.key;
            offer(base, base + off, pos, bits, words, &c);
            if (c.key != was)
                best = base + off;
            if (c.key == 0)
                break;
        }
        *chosen = best;
        return c.key < count ? c.key : -1;
    }
    first_fit_keys(base, ri, ri->always, nullptr, ri->always_count, bits, words, &c);
    for (uint32_t w = 0; w < words; ++w) {
        uint64_t live = bits[w] & ri->anchor_mask[w];
        uint32_t a = ri->rank[w];
        uint64_t mask = ri->anchor_mask[w];
        for (; live; live &= live - 1) {
            uint64_t low = live & (0 - live);
            uint32_t at = a + (uint32_t)__builtin_popcountll(mask & (low - 1));
            uint32_t from = ri->starts[at];
            first_fit_keys(base, ri, ri->positions + from, ri->checks + from, ri->starts[at + 1] - from, bits, words,
                           &c);
        }
    }
    if (c.key >= count)
        return -1;
    *chosen = slot_entry(base, ri, c.pos);
    return c.key;
}
