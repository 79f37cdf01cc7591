// Layout of a brp region, shared by the allocator, the pointer table and the dump code.
//
// All fields are little-endian and unaligned; they are read and written only through the
// helpers of core/foundation/loadstore.h. The records below mirror the stored layout byte for
// byte and exist to name the offsets; the static_asserts pin them to the format.
//
// Region header, at offset 0 (56 bytes):
//   OFFSET WIDTH FIELD            MEANING
//   0      4     alloc_alg        allocation algorithm number (signed); always 0
//   4      4     init_mark        12345 once initialised (signed)
//   8      8     region_size      size of the whole region, header included
//   16     8     next_elem        header of the block where the next search begins, or null
//   24     8     pointers_table   address of the pointer table block, or null
//   32     8     requested_bytes  sum of all allocation request sizes ever made
//   40     8     request_count    number of allocation requests ever made
//   48     8     pointers_count   number of entries in the pointer table
//
// Block header, in front of every payload (11 bytes):
//   0      2     mark             "BR"
//   2      8     size             payload size in bytes
//   10     1     status           'U' in use, 'F' free
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/foundation/loadstore.h"

struct brp_region_header {
    uint8_t alloc_alg[4];
    uint8_t init_mark[4];
    uint8_t region_size[8];
    uint8_t next_elem[8];
    uint8_t pointers_table[8];
    uint8_t requested_bytes[8];
    uint8_t request_count[8];
    uint8_t pointers_count[8];
};

struct brp_block_header {
    uint8_t mark[2];
    uint8_t size[8];
    uint8_t status;
};

static_assert(sizeof(brp_region_header) == 56, "region header is 56 bytes");
static_assert(offsetof(brp_region_header, alloc_alg) == 0, "alloc_alg at 0");
static_assert(offsetof(brp_region_header, init_mark) == 4, "init_mark at 4");
static_assert(offsetof(brp_region_header, region_size) == 8, "region_size at 8");
static_assert(offsetof(brp_region_header, next_elem) == 16, "next_elem at 16");
static_assert(offsetof(brp_region_header, pointers_table) == 24, "pointers_table at 24");
static_assert(offsetof(brp_region_header, requested_bytes) == 32, "requested_bytes at 32");
static_assert(offsetof(brp_region_header, request_count) == 40, "request_count at 40");
static_assert(offsetof(brp_region_header, pointers_count) == 48, "pointers_count at 48");

static_assert(sizeof(brp_block_header) == 11, "block header is 11 bytes");
static_assert(offsetof(brp_block_header, mark) == 0, "mark at 0");
static_assert(offsetof(brp_block_header, size) == 2, "size at 2");
static_assert(offsetof(brp_block_header, status) == 10, "status at 10");

enum : uint64_t {
    BRP_HEADER_SIZE = sizeof(brp_region_header),     // 56: first block header
    BRP_BLOCK_HEADER_SIZE = sizeof(brp_block_header),  // 11
    BRP_FIRST_PAYLOAD = BRP_HEADER_SIZE + BRP_BLOCK_HEADER_SIZE,  // 67
    BRP_MIN_REGION_SIZE = BRP_FIRST_PAYLOAD + 1,     // 68: header, one block, one byte
};

enum : int32_t { BRP_INIT_MARK = 12345 };

#define BRP_STATUS_USED ((uint8_t)'U')
#define BRP_STATUS_FREE ((uint8_t)'F')

// Region header fields.
#define BRP_RH(field) offsetof(brp_region_header, field)

static inline int32_t brp_rh_alloc_alg(const uint8_t *r) { return load_i32(r + BRP_RH(alloc_alg)); }
static inline int32_t brp_rh_init_mark(const uint8_t *r) { return load_i32(r + BRP_RH(init_mark)); }
static inline uint64_t brp_rh_region_size(const uint8_t *r) { return load_u64(r + BRP_RH(region_size)); }
static inline uint8_t *brp_rh_next_elem(const uint8_t *r) { return (uint8_t *)load_ptr(r + BRP_RH(next_elem)); }
static inline uint8_t *brp_rh_pointers_table(const uint8_t *r) { return (uint8_t *)load_ptr(r + BRP_RH(pointers_table)); }
static inline uint64_t brp_rh_requested_bytes(const uint8_t *r) { return load_u64(r + BRP_RH(requested_bytes)); }
static inline uint64_t brp_rh_request_count(const uint8_t *r) { return load_u64(r + BRP_RH(request_count)); }
static inline uint64_t brp_rh_pointers_count(const uint8_t *r) { return load_u64(r + BRP_RH(pointers_count)); }

static inline void brp_rh_set_next_elem(uint8_t *r, const void *v) { store_ptr(r + BRP_RH(next_elem), v); }
static inline void brp_rh_set_pointers_table(uint8_t *r, const void *v) { store_ptr(r + BRP_RH(pointers_table), v); }
static inline void brp_rh_set_pointers_count(uint8_t *r, uint64_t v) { store_u64(r + BRP_RH(pointers_count), v); }

// Block header fields; b is the header address.
static inline bool brp_bh_has_mark(const uint8_t *b) { return b[0] == 'B' && b[1] == 'R'; }
static inline uint64_t brp_bh_size(const uint8_t *b) { return load_u64(b + offsetof(brp_block_header, size)); }
static inline uint8_t brp_bh_status(const uint8_t *b) { return b[offsetof(brp_block_header, status)]; }

static inline void brp_bh_set_size(uint8_t *b, uint64_t v) { store_u64(b + offsetof(brp_block_header, size), v); }
static inline void brp_bh_set_status(uint8_t *b, uint8_t v) { b[offsetof(brp_block_header, status)] = v; }
static inline void brp_bh_write(uint8_t *b, uint64_t size, uint8_t status)
{
    b[0] = 'B';
    b[1] = 'R';
    brp_bh_set_size(b, size);
    brp_bh_set_status(b, status);
}

// Offset of the block after the one at offset off, or 0 when that block is the last: the
// next header must start inside the region with more than 11 bytes left, and carry the
// mark. A size that would leave the region ends the walk, so a damaged header never leads
// a walk outside the region.
static inline uint64_t brp_next_block_offset(const uint8_t *r, uint64_t off)
{
    uint64_t region_size = brp_rh_region_size(r);
    if (off >= region_size || region_size - off < BRP_BLOCK_HEADER_SIZE)
        return 0;
    uint64_t size = brp_bh_size(r + off);
    if (size >= region_size)
        return 0;
    uint64_t next = off + BRP_BLOCK_HEADER_SIZE + size;
    if (next >= region_size || region_size - next <= BRP_BLOCK_HEADER_SIZE)
        return 0;
    if (!brp_bh_has_mark(r + next))
        return 0;
    return next;
}
