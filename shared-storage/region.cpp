// Allocation algorithm 0: a next-fit heap of unaligned blocks inside the region itself.
//
// Blocks lie back to back from offset 56, each an 11-byte header and its payload. Releasing
// only flips the status byte; neighbouring free blocks are merged lazily, by the allocation
// walk that needs the room. Everything lives in the region's bytes so that the whole area
// can be dumped, restored elsewhere and mapped.
#include "shared-storage/region_layout.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zarn/brp.h"

namespace {

enum pointer_check { POINTER_OK, POINTER_GARBAGE, POINTER_FREED };

// The checks run before releasing or resizing p. A header below the first block is reported
// but does not stop the other checks (nor the operation, for the callers that go on).
// *below tells the caller that the first check failed.
pointer_check check_pointer(const uint8_t *r, const uint8_t *p, bool *below)
{
    *below = (uintptr_t)p < (uintptr_t)r + BRP_FIRST_PAYLOAD;
    if (*below)
        fprintf(stderr, "%p corrupted, out of storage\n", (const void *)p);
    const uint8_t *h = p - BRP_BLOCK_HEADER_SIZE;
    if (!brp_bh_has_mark(h)) {
        fprintf(stderr, "%p is garbage\n", (const void *)p);
        return POINTER_GARBAGE;
    }
    if (brp_bh_status(h) == BRP_STATUS_FREE) {
        fprintf(stderr, "%p is freed earlier\n", (const void *)p);
        return POINTER_FREED;
    }
    return POINTER_OK;
}

// The block after the one at off, wrapping round to the first.
uint64_t next_or_first(const uint8_t *r, uint64_t off)
{
    uint64_t next = brp_next_block_offset(r, off);
    return next ? next : BRP_HEADER_SIZE;
}

void *first_allocation(uint8_t *r, uint64_t n)
{
    uint64_t region_size = brp_rh_region_size(r);
    if (region_size < BRP_FIRST_PAYLOAD)
        return nullptr;
    uint64_t capacity = region_size - BRP_FIRST_PAYLOAD;
    if (n > capacity)
        return nullptr;
    brp_bh_write(r + BRP_HEADER_SIZE, n, BRP_STATUS_USED);
    uint64_t rest = capacity - n;
    if (rest > BRP_BLOCK_HEADER_SIZE) {
        uint8_t *free_block = r + BRP_FIRST_PAYLOAD + n;
        brp_bh_write(free_block, rest - BRP_BLOCK_HEADER_SIZE, BRP_STATUS_FREE);
        brp_rh_set_next_elem(r, free_block);
    } else {
        // Up to 11 bytes stay outside any block.
        brp_rh_set_next_elem(r, r + BRP_HEADER_SIZE);
    }
    return r + BRP_FIRST_PAYLOAD;
}

// Offset of the block where the walk begins: next_elem when it names a block header inside
// the region, else the first block; 0 when neither carries the mark.
uint64_t walk_start(const uint8_t *r)
{
    uint64_t region_size = brp_rh_region_size(r);
    uintptr_t ne = (uintptr_t)brp_rh_next_elem(r);
    uintptr_t base = (uintptr_t)r;
    if (ne >= base + BRP_HEADER_SIZE && ne - base < region_size &&
        region_size - (ne - base) >= BRP_BLOCK_HEADER_SIZE && brp_bh_has_mark((const uint8_t *)ne))
        return ne - base;
    if (region_size >= BRP_FIRST_PAYLOAD && brp_bh_has_mark(r + BRP_HEADER_SIZE))
        return BRP_HEADER_SIZE;
    return 0;
}

// Takes the free block at off (size >= n) for a request of n bytes, splitting off the rest
// when more than a header's worth is left.
void *take_block(uint8_t *r, uint64_t off, uint64_t n)
{
    uint8_t *b = r + off;
    uint64_t size = brp_bh_size(b);
    if (size - n > BRP_BLOCK_HEADER_SIZE) {
        brp_bh_set_size(b, n);
        brp_bh_write(b + BRP_BLOCK_HEADER_SIZE + n, size - n - BRP_BLOCK_HEADER_SIZE, BRP_STATUS_FREE);
    }
    brp_bh_set_status(b, BRP_STATUS_USED);
    brp_rh_set_next_elem(r, r + next_or_first(r, off));
    return b + BRP_BLOCK_HEADER_SIZE;
}

}  // namespace

ZARN_API int brp_malloc_init_1(void *region, uint64_t size, int32_t alg)
{
    uint8_t *r = (uint8_t *)region;
    if (size < BRP_MIN_REGION_SIZE)
        return -1;
    // Memory that already carries the mark is taken as initialised: a second call changes
    // nothing, not even region_size.
    if (brp_rh_init_mark(r) == BRP_INIT_MARK)
        return 0;
    memset(r, 0, size);
    store_u64(r + BRP_RH(region_size), size);
    store_u32(r + BRP_RH(alloc_alg), (uint32_t)alg);
    store_u32(r + BRP_RH(init_mark), (uint32_t)BRP_INIT_MARK);
    return 0;
}

ZARN_API int brp_get_alloc_alg(void *region)
{
    const uint8_t *r = (const uint8_t *)region;
    if (brp_rh_init_mark(r) != BRP_INIT_MARK)
        return -1;
    return brp_rh_alloc_alg(r);
}

ZARN_API void *brp_malloc_internal(void *region, uint64_t n)
{
    uint8_t *r = (uint8_t *)region;
    // Counted before anything else, whether or not the request succeeds.
    store_u64(r + BRP_RH(requested_bytes), brp_rh_requested_bytes(r) + n);
    store_u64(r + BRP_RH(request_count), brp_rh_request_count(r) + 1);

    if (!brp_rh_next_elem(r))
        return first_allocation(r, n);

    uint64_t region_size = brp_rh_region_size(r);
    uint64_t start = walk_start(r);
    if (!start || region_size < BRP_FIRST_PAYLOAD)
        return nullptr;
    // The block next_elem names; if a failing walk merges it away, next_elem is moved to the
    // block that absorbed it, since its stale header still carries the mark.
    uint64_t named = (uintptr_t)brp_rh_next_elem(r) == (uintptr_t)(r + start) ? start : 0;
    bool named_absorbed = false;

    uint64_t cur = start;
    // Wraps since the starting point was last set: a second one means the walk cannot
    // come back to its start (a damaged region), and ends it.
    int wraps = 0;
    for (;;) {
        uint8_t *b = r + cur;
        if (brp_bh_status(b) == BRP_STATUS_FREE) {
            uint64_t size = brp_bh_size(b);
            if (size < n) {
                bool absorbed = false;
                uint64_t next;
                while ((next = brp_next_block_offset(r, cur)) != 0 && brp_bh_status(r + next) == BRP_STATUS_FREE) {
                    if (next == named)
                        named_absorbed = true;
                    size += brp_bh_size(r + next) + BRP_BLOCK_HEADER_SIZE;
                    brp_bh_set_size(b, size);
                    absorbed = true;
                }
                // The old starting block may be among those absorbed.
                if (absorbed) {
                    start = cur;
                    wraps = 0;
                }
            }
            // A block must also end inside the region; only a damaged header fails this.
            if (size >= n && size <= region_size - cur - BRP_BLOCK_HEADER_SIZE)
                return take_block(r, cur, n);
        }
        uint64_t next = brp_next_block_offset(r, cur);
        if (!next) {
            next = BRP_HEADER_SIZE;
            if (++wraps > 1)
                break;
        }
        cur = next;
        if (cur == start)
            break;
    }
    if (named_absorbed)
        brp_rh_set_next_elem(r, r + start);
    return nullptr;
}

ZARN_API void *brp_malloc_1(void *region, uint64_t size)
{
    return brp_malloc_internal(region, size);
}

ZARN_API void brp_free_1(void *region, void *p)
{
    if (!p)
        return;
    bool below;
    if (check_pointer((const uint8_t *)region, (const uint8_t *)p, &below) != POINTER_OK)
        return;
    brp_bh_set_status((uint8_t *)p - BRP_BLOCK_HEADER_SIZE, BRP_STATUS_FREE);
}

ZARN_API void brp_free_null_1(void *region, void *p)
{
    if (!p)
        return;
    bool below;
    if (check_pointer((const uint8_t *)region, (const uint8_t *)p, &below) != POINTER_OK || below)
        abort();
    uint8_t *h = (uint8_t *)p - BRP_BLOCK_HEADER_SIZE;
    memset(p, 0, brp_bh_size(h));
    brp_bh_set_status(h, BRP_STATUS_FREE);
}

ZARN_API void *brp_realloc_1(void *region, void *p, uint64_t size)
{
    if (!p)
        return brp_malloc_internal(region, size);
    bool below;
    if (check_pointer((const uint8_t *)region, (const uint8_t *)p, &below) != POINTER_OK)
        return nullptr;
    uint64_t old_size = brp_bh_size((const uint8_t *)p - BRP_BLOCK_HEADER_SIZE);
    void *q = brp_malloc_internal(region, size);
    if (!q)
        return nullptr;
    memcpy(q, p, size < old_size ? size : old_size);
    // Runs the checks again; the new block is returned whatever they report.
    brp_free_1(region, p);
    return q;
}

ZARN_API void *brp_realloc_null_1(void *region, void *p, uint64_t size)
{
    // The size is a signed 32-bit quantity; larger ones are refused outright.
    if (size > (uint64_t)INT32_MAX)
        return nullptr;
    if (!p) {
        void *q = brp_malloc_internal(region, size);
        if (q)
            memset(q, 0, size);
        return q;
    }
    bool below;
    if (check_pointer((const uint8_t *)region, (const uint8_t *)p, &below) != POINTER_OK)
        return nullptr;
    uint64_t old_size = brp_bh_size((const uint8_t *)p - BRP_BLOCK_HEADER_SIZE);
    uint8_t *q = (uint8_t *)brp_malloc_internal(region, size);
    if (!q)
        return nullptr;
    memset(q, 0, brp_bh_size(q - BRP_BLOCK_HEADER_SIZE));
    memcpy(q, p, size < old_size ? size : old_size);
    brp_free_null_1(region, p);
    return q;
}

ZARN_API void *brp_calloc_1(void *region, int32_t count, int32_t elem_size)
{
    // The byte count is a signed 32-bit product; one outside 0 .. 2^31 - 1 is refused.
    int64_t total = (int64_t)count * (int64_t)elem_size;
    if (total < 0 || total > INT32_MAX)
        return nullptr;
    void *q = brp_malloc_internal(region, (uint64_t)total);
    if (q)
        memset(q, 0, (size_t)total);
    return q;
}

ZARN_API void *brp_get_next_region_info_1(void *region, void *p, void **header_out)
{
    uint8_t *r = (uint8_t *)region;
    if (!p) {
        if (!brp_bh_has_mark(r + BRP_HEADER_SIZE)) {
            *header_out = (void *)1;
            return nullptr;
        }
        *header_out = r + BRP_HEADER_SIZE;
        return r + BRP_FIRST_PAYLOAD;
    }
    const uint8_t *h = (const uint8_t *)p - BRP_BLOCK_HEADER_SIZE;
    if ((uintptr_t)p < (uintptr_t)r + BRP_FIRST_PAYLOAD || !brp_bh_has_mark(h)) {
        *header_out = (void *)1;
        return nullptr;
    }
    // A header beyond the region's end has no block after it: the walk wraps.
    uint64_t off = (uintptr_t)h - (uintptr_t)r;
    uint64_t next = next_or_first(r, off);
    *header_out = r + next;
    return r + next + BRP_BLOCK_HEADER_SIZE;
}

ZARN_API void *brp_get_next_elem_1(void *region)
{
    return brp_rh_next_elem((const uint8_t *)region);
}

// Sum of the payload sizes of the blocks with the given status. The first block is counted
// by its status byte alone, so a region without allocations reports 0.
static uint64_t sum_by_status(const uint8_t *r, uint8_t status)
{
    if (brp_rh_region_size(r) < BRP_FIRST_PAYLOAD)
        return 0;
    uint64_t total = 0;
    uint64_t off = BRP_HEADER_SIZE;
    while (off) {
        if (brp_bh_status(r + off) == status)
            total += brp_bh_size(r + off);
        off = brp_next_block_offset(r, off);
    }
    return total;
}

ZARN_API uint64_t brp_get_free_1(void *region)
{
    return sum_by_status((const uint8_t *)region, BRP_STATUS_FREE);
}

ZARN_API uint64_t brp_get_inuse_1(void *region)
{
    return sum_by_status((const uint8_t *)region, BRP_STATUS_USED);
}

ZARN_API void brp_return_allocation_picture_1(void *region, char *buf, uint64_t len)
{
    const uint8_t *r = (const uint8_t *)region;
    if (!brp_bh_has_mark(r + BRP_HEADER_SIZE)) {
        printf("Incorrect data\n");
        return;
    }
    if (len < 2)
        return;
    uint64_t written = 0;
    uint64_t off = BRP_HEADER_SIZE;
    buf[written++] = (char)brp_bh_status(r + off);
    while ((off = brp_next_block_offset(r, off)) != 0 && written < len - 2)
        buf[written++] = (char)brp_bh_status(r + off);
    buf[written] = '\0';
}

ZARN_API void brp_return_allocation_stdout_1(void *region)
{
    const uint8_t *r = (const uint8_t *)region;
    if (!brp_bh_has_mark(r + BRP_HEADER_SIZE)) {
        printf("Incorrect data\n");
        return;
    }
    uint64_t total = 0;
    uint64_t dirty = BRP_HEADER_SIZE;
    int number = 1;
    for (uint64_t off = BRP_HEADER_SIZE; off; off = brp_next_block_offset(r, off), number++) {
        uint64_t size = brp_bh_size(r + off);
        printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", number, (char)brp_bh_status(r + off),
               (unsigned long)size, (unsigned long)BRP_HEADER_SIZE, (unsigned long)BRP_BLOCK_HEADER_SIZE);
        total += size;
        dirty += size + BRP_BLOCK_HEADER_SIZE;
    }
    printf("----> SIZE %lu DIRTY %lu\n", (unsigned long)total, (unsigned long)dirty);
}

ZARN_API uint64_t brp_get_region_size_1(void *region)
{
    const uint8_t *r = (const uint8_t *)region;
    if (brp_rh_init_mark(r) != BRP_INIT_MARK)
        return 0;
    return brp_rh_region_size(r);
}

ZARN_API uint64_t brp_summary_allocation_size(void *region)
{
    const uint8_t *r = (const uint8_t *)region;
    return BRP_HEADER_SIZE + BRP_BLOCK_HEADER_SIZE * (brp_rh_request_count(r) + 1) + brp_rh_requested_bytes(r);
}
