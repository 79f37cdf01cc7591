// A region in a heap buffer for the storage tests, with helpers to look at its blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared-storage/region_layout.h"
#include "zarn/brp.h"

namespace storage_test {

struct Region {
    explicit Region(uint64_t size, bool init = true) : mem(size, 0)
    {
        if (init) {
            EXPECT_EQ(brp_malloc_init2(base(), size), 0);
        }
    }
    uint8_t *base() { return mem.data(); }
    uint64_t off(const void *p) { return (uint64_t)((const uint8_t *)p - mem.data()); }
    uint8_t *at(uint64_t offset) { return mem.data() + offset; }
    uint64_t next_elem_off() { return off(brp_get_next_elem(base())); }
    std::string picture(uint64_t len = 256)
    {
        std::string buf(len, '\x7f');
        brp_return_allocation_picture(base(), buf.data(), len);
        return buf.c_str();
    }
    std::vector<uint8_t> mem;
};

struct Block {
    uint64_t offset;  // header offset
    uint64_t size;
    char status;
};

// The blocks from the first one on, checking on the way that they tile the region: back to
// back from offset 56, each inside the region, at most 11 bytes left over at the end.
inline std::vector<Block> blocks(const uint8_t *r)
{
    std::vector<Block> out;
    uint64_t region_size = brp_rh_region_size(r);
    if (!brp_bh_has_mark(r + BRP_HEADER_SIZE))
        return out;
    uint64_t off = BRP_HEADER_SIZE;
    for (;;) {
        uint64_t size = brp_bh_size(r + off);
        EXPECT_LE(off + BRP_BLOCK_HEADER_SIZE + size, region_size) << "block at " << off;
        char st = (char)brp_bh_status(r + off);
        EXPECT_TRUE(st == 'U' || st == 'F') << "block at " << off;
        out.push_back({off, size, st});
        uint64_t next = brp_next_block_offset(r, off);
        if (!next) {
            EXPECT_LE(region_size - (off + BRP_BLOCK_HEADER_SIZE + size), BRP_BLOCK_HEADER_SIZE);
            break;
        }
        EXPECT_EQ(next, off + BRP_BLOCK_HEADER_SIZE + size);
        off = next;
    }
    return out;
}

}  // namespace storage_test
