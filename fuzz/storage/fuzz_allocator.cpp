// Random sequences of allocator operations on one region, with the block invariants
// checked after every step: the blocks tile the region from offset 56, every live
// allocation is a block in use at least as large as asked, next_elem names a block of the
// chain, the payloads keep their contents, and the statistics add up.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "shared-storage/region_layout.h"
#include "zarn/brp.h"

namespace {

// One payload handed out by the allocator under test and not yet released. The harness fills it
// with a single byte value, so a stray write from a neighbouring block shows up as a mismatch.
struct Live {
    uint8_t *p;
    uint64_t size;  // bytes the caller may use
    uint8_t fill;   // every one of them holds this value
};

struct Input {
    const uint8_t *data;
    size_t size, pos;
    // Takes the bytes most significant first and reads zeros once the input has run out, so a step
    // begun on the last byte still finishes.
    uint64_t next(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; i++)
            v = (v << 8) | (pos < size ? data[pos++] : 0);
        return v;
    }
    bool done() const { return pos >= size; }
};

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

// Whether n bytes at p all hold v; eight at a time, as this runs after every step.
bool all_bytes(const uint8_t *p, uint64_t n, uint8_t v)
{
    // The multiplication copies v into each of the eight bytes: 0x2A gives 0x2A2A2A2A2A2A2A2A. The
    // words are loaded with memcpy because p need not be aligned.
    const uint64_t pattern = 0x0101010101010101ull * v;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        memcpy(&word, p + i, 8);
        if (word != pattern)
            return false;
    }
    for (; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

// Compares the region with the harness's own records: live holds the outstanding payloads,
// requested and requests the expected statistics.
void check(uint8_t *r, const std::vector<Live> &live, uint64_t requested, uint64_t requests)
{
    uint64_t region_size = brp_rh_region_size(r);
    if (brp_rh_requested_bytes(r) != requested || brp_rh_request_count(r) != requests)
        fail("statistics");
    uint8_t *ne = brp_rh_next_elem(r);
    // Without a mark at the first block position no block exists yet, so there is no chain to
    // walk.
    if (!brp_bh_has_mark(r + BRP_HEADER_SIZE)) {
        if (ne || !live.empty())
            fail("allocations without a first block");
        return;
    }
    std::vector<uint64_t> used;
    bool next_elem_seen = false;
    uint64_t off = BRP_HEADER_SIZE, free_bytes = 0, used_bytes = 0;
    for (;;) {
        uint64_t size = brp_bh_size(r + off);
        uint8_t st = brp_bh_status(r + off);
        if (off + BRP_BLOCK_HEADER_SIZE + size > region_size)
            fail("block past the end");
        if (st == BRP_STATUS_USED) {
            used.push_back(off + BRP_BLOCK_HEADER_SIZE);
            used_bytes += size;
        } else if (st == BRP_STATUS_FREE) {
            free_bytes += size;
        } else {
            fail("status byte");
        }
        if (r + off == ne)
            next_elem_seen = true;
        // An offset of 0 ends the chain.
        uint64_t next = brp_next_block_offset(r, off);
        if (!next) {
            // A remainder no longer than a block header is accepted, since it could not hold a
            // header and a payload byte. The bounds check above keeps this subtraction from
            // wrapping.
            if (region_size - (off + BRP_BLOCK_HEADER_SIZE + size) > BRP_BLOCK_HEADER_SIZE)
                fail("untiled tail");
            break;
        }
        if (next != off + BRP_BLOCK_HEADER_SIZE + size)
            fail("blocks not back to back");
        off = next;
    }
    if (!next_elem_seen)
        fail("next_elem names no block");
    // Both totals count payload bytes only, without the block headers.
    if (brp_get_free(r) != free_bytes || brp_get_inuse(r) != used_bytes)
        fail("free / in use totals");
    for (const Live &l : live) {
        uint64_t payload = (uint64_t)(l.p - r);
        // The walk met the blocks in address order, so used is sorted.
        if (!std::binary_search(used.begin(), used.end(), payload))
            fail("live allocation is not a block in use");
        if (brp_bh_size(l.p - BRP_BLOCK_HEADER_SIZE) < l.size)
            fail("block smaller than asked");
        if (!all_bytes(l.p, l.size, l.fill))
            fail("payload overwritten");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size, 0};
    // Gives 68 to 4067 bytes, small enough that requests also run out of room.
    uint64_t region_size = 68 + in.next(2) % 4000;
    // The nonzero filler makes a missing clear in calloc visible.
    std::vector<uint8_t> mem(region_size, 0xCD);
    uint8_t *r = mem.data();
    if (brp_malloc_init2(r, region_size) != 0)
        abort();
    std::vector<Live> live;
    uint64_t requested = 0, requests = 0;
    // Cycles through 1 to 250 and is never 0, so old contents cannot pass for cleared bytes.
    uint8_t fill = 1;
    auto remember = [&](void *p, uint64_t n) {
        if (!p)
            return;
        memset(p, fill, n);
        live.push_back({(uint8_t *)p, n, fill});
        fill = (uint8_t)(fill % 250 + 1);
    };
    for (int steps = 0; !in.done() && steps < 500; steps++) {
        uint64_t op = in.next(1) % 8;
        uint64_t n = in.next(1);
        // Sizes up to 249 come from one byte; 250 and above draw two more for 0 to 4999, which can
        // exceed the whole region.
        if (n >= 250)
            n = in.next(2) % 5000;
        size_t pick = live.empty() ? 0 : (size_t)(in.next(1) % live.size());
        switch (op) {
        case 0:
        case 1:
            remember(brp_malloc(r, n), n);
            // Counted even when the result is null, as the statistics must include failed
            // requests.
            requested += n, requests++;
            break;
        case 2: {
            // For n = 100 this is 5 elements of 6 bytes, 30 in all; n below 16 asks for zero
            // bytes.
            uint64_t total = (n % 16 + 1) * (n / 16);
            uint8_t *z = (uint8_t *)brp_calloc(r, (int32_t)(n % 16 + 1), (int32_t)(n / 16));
            requested += total, requests++;
            for (uint64_t i = 0; z && i < total; i++)
                if (z[i] != 0)
                    fail("calloc not zeroed");
            remember(z, total);
            break;
        }
        case 3:
        case 4:
            if (!live.empty()) {
                bool clear = op == 4;
                if (clear)
                    brp_free_null(r, live[pick].p);
                else
                    brp_free(r, live[pick].p);
                live.erase(live.begin() + (long)pick);
            }
            break;
        case 5:
        case 6:
            if (!live.empty()) {
                Live old = live[pick];
                // The copy covers the old block's whole size, which may exceed what was asked.
                uint64_t old_block = brp_bh_size(old.p - BRP_BLOCK_HEADER_SIZE);
                bool clear = op == 6;
                uint8_t *q = (uint8_t *)(clear ? brp_realloc_null(r, old.p, n) : brp_realloc(r, old.p, n));
                requested += n, requests++;
                // On null the old entry stays in live, so check still demands that its block is in
                // use and unchanged.
                if (q) {
                    uint64_t kept = n < old.size ? n : old.size;
                    for (uint64_t i = 0; i < kept; i++)
                        if (q[i] != old.fill)
                            fail("resize lost data");
                    // With 10 bytes asked, an old block of 16 and n = 40, bytes 0 to 9 must keep
                    // the fill and 16 to 39 must be zero; 10 to 15 are copied slack and go
                    // unchecked.
                    for (uint64_t i = n < old_block ? n : old_block; clear && i < n; i++)
                        if (q[i] != 0)
                            fail("clearing resize not zeroed");
                    live.erase(live.begin() + (long)pick);
                    remember(q, n);
                }
            }
            break;
        case 7: {
            char text[32];
            // At most 30 characters, so the terminator fits in text.
            uint64_t len = n % 31;
            memset(text, 'a' + (int)(n % 26), len);
            text[len] = '\0';
            char *c = brp_strdup(r, text);
            requested += len + 1, requests++;
            if (c) {
                if (strcmp(c, text) != 0)
                    fail("strdup copy");
                // Overwrites the string and its terminator with the fill, so the comparison has to
                // come first.
                remember(c, len + 1);
            }
            break;
        }
        }
        check(r, live, requested, requests);
    }
    return 0;
}
