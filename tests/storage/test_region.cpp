// The region allocator: layout of the blocks, next-fit allocation with deferred merging,
// release and resize with their pointer checks, and the walks over the blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "region_fixture.h"

using storage_test::blocks;
using storage_test::Region;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// The allocator's messages begin with the address, so expected texts are built with the same %p
// form.
std::string ptr_text(const void *p)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

TEST(RegionInit, SmallestRegionIsSixtyEightBytes)
{
    // 67 bytes hold the 56-byte region header and one 11-byte block header, but no payload byte;
    // 68 is the first size that can serve a request.
    std::vector<uint8_t> too_small(67, 0xEE);
    EXPECT_EQ(brp_malloc_init2(too_small.data(), 67), -1);
    EXPECT_EQ(too_small, std::vector<uint8_t>(67, 0xEE)) << "a refused region is not touched";

    Region one(68);
    EXPECT_EQ(brp_get_region_size(one.base()), 68u);
    void *p = brp_malloc(one.base(), 1);
    ASSERT_NE(p, nullptr);
    // The payload begins at 56 + 11 = 67, which is the last byte of this region, so a request for
    // 2 bytes in an equal region must fail.
    EXPECT_EQ(one.off(p), 67u);

    Region other(68);
    EXPECT_EQ(brp_malloc(other.base(), 2), nullptr);
}

TEST(RegionInit, HeaderFieldsAndSecondInitKeepsEverything)
{
    // Filled with a non-zero pattern so that the zeroing done by the initialisation can be seen.
    std::vector<uint8_t> mem(300, 0xEE);
    ASSERT_EQ(brp_malloc_init3(mem.data(), 300), 0);
    EXPECT_EQ(load_i32(mem.data() + 0), 0);
    EXPECT_EQ(load_i32(mem.data() + 4), 12345);
    EXPECT_EQ(load_u64(mem.data() + 8), 300u);
    for (size_t i = 16; i < mem.size(); i++)
        ASSERT_EQ(mem[i], 0) << "byte " << i << " is zeroed";
    EXPECT_EQ(brp_get_alloc_alg(mem.data()), 0);

    void *p = brp_malloc(mem.data(), 10);
    std::vector<uint8_t> before = mem;
    // The repeated call reports success although it names 200 bytes. region_size stays 300 and the
    // block handed out above survives, so initialising again is no way to reset or shrink a
    // region.
    EXPECT_EQ(brp_malloc_init2(mem.data(), 200), 0);
    EXPECT_EQ(mem, before) << "initialising twice changes nothing, not even region_size";
    EXPECT_NE(p, nullptr);
}

TEST(RegionInit, UninitialisedRegionHasNoAlgorithm)
{
    std::vector<uint8_t> mem(100, 0);
    // All-zero memory must not pass for algorithm 0, the value an initialised region reports, so
    // the first word alone cannot decide the answer.
    EXPECT_EQ(brp_get_alloc_alg(mem.data()), -1);
    EXPECT_EQ(brp_get_region_size_1(mem.data()), 0u);
}

// Expected state after a single request in a fresh region of 200 bytes, whose largest possible
// payload is 200 - 67 = 133.
struct FirstAllocationCase {
    const char *name;
    uint64_t request;
    uint64_t next_elem;  // offset of the block where the next search begins
    // One letter for each block in address order, U in use and F free; an empty string means that
    // the request must fail.
    const char *picture;
    // Payload bytes of the free blocks, without their headers.
    uint64_t free_bytes;
};

TEST(RegionAlloc, FirstAllocationInTwoHundredBytes)
{
    // A rest becomes a block only if it holds an 11-byte header and at least one byte. A request
    // of 100 ends at 167 and leaves 33 bytes, so 22 are free; 121 ends at 188 and leaves 12, so 1
    // is free; 130 leaves only 3, which belong to no block.
    const FirstAllocationCase cases[] = {
        {"exact capacity leaves no free block", 133, 56, "U", 0},
        {"three bytes stay outside any block", 130, 56, "U", 0},
        {"rest becomes a free block at 167", 100, 167, "UF", 22},
        {"rest of exactly 12 gives a one-byte block", 121, 188, "UF", 1},
        {"too big fails", 134, 0, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Region r(200);
        void *p = brp_malloc(r.base(), c.request);
        // Both counters are checked before the failing case leaves the loop body, because failed
        // requests are counted too.
        EXPECT_EQ(load_u64(r.at(32)), c.request) << "requested_bytes";
        EXPECT_EQ(load_u64(r.at(40)), 1u) << "request_count";
        if (!*c.picture) {
            EXPECT_EQ(p, nullptr);
            // After a failed first request no block exists yet, so the next search has no starting
            // point.
            EXPECT_EQ(brp_get_next_elem(r.base()), nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(r.off(p), 67u);
        EXPECT_EQ(r.next_elem_off(), c.next_elem);
        EXPECT_EQ(r.picture(), c.picture);
        EXPECT_EQ(brp_get_inuse(r.base()), c.request);
        EXPECT_EQ(brp_get_free(r.base()), c.free_bytes);
        blocks(r.base());
    }
}

TEST(RegionAlloc, NextFitResumesAfterThePreviousBlock)
{
    Region r(400);
    uint8_t *a = (uint8_t *)brp_malloc(r.base(), 10);
    uint8_t *b = (uint8_t *)brp_malloc(r.base(), 20);
    uint8_t *c = (uint8_t *)brp_malloc(r.base(), 30);
    EXPECT_EQ(r.off(a), 67u);
    EXPECT_EQ(r.off(b), 67u + 10 + 11);
    EXPECT_EQ(r.off(c), 67u + 10 + 11 + 20 + 11);
    // Leaves a hole of exactly 10 bytes at the start, which would fit the next request if the
    // search began at the first block.
    brp_free(r.base(), a);
    // The search resumes after c, not at the hole that a left.
    uint8_t *d = (uint8_t *)brp_malloc(r.base(), 10);
    EXPECT_EQ(d, c + 30 + 11);
    EXPECT_EQ(r.picture(), "FUUUF");
}

TEST(RegionAlloc, FreedNeighboursAreMergedOnlyWhenNeeded)
{
    Region r(200);
    void *a = brp_malloc(r.base(), 10);
    // The first block ends at 77, the second payload starts at 88, and 88 + 112 = 200, so nothing
    // is left over.
    void *b = brp_malloc(r.base(), 112);  // takes the free rest exactly
    EXPECT_EQ(r.off(b), 88u);
    EXPECT_EQ(r.next_elem_off(), 56u) << "after the last block the search wraps";
    brp_free(r.base(), a);
    brp_free(r.base(), b);
    EXPECT_EQ(r.picture(), "FF") << "releasing merges nothing";

    // Neither free block is used as it stands: the first has 10 bytes, so the walk joins it with
    // its neighbour to 10 + 11 + 112 = 133. Taking 20 puts the new header at 87 and leaves 200 -
    // 87 - 11 = 102 bytes.
    void *c = brp_malloc(r.base(), 20);
    EXPECT_EQ(r.off(c), 67u);
    auto bl = blocks(r.base());
    ASSERT_EQ(bl.size(), 2u);
    EXPECT_EQ(bl[0].size, 20u);
    EXPECT_EQ(bl[1].offset, 87u);
    EXPECT_EQ(bl[1].size, 102u);
    EXPECT_EQ(bl[1].status, 'F');
    EXPECT_EQ(r.next_elem_off(), 87u);
}

TEST(RegionAlloc, SmallRemainderIsTakenWithTheBlock)
{
    Region r(200);
    void *a = brp_malloc(r.base(), 40);
    brp_malloc(r.base(), 10);
    brp_free(r.base(), a);
    // Using up the tail makes the search wrap to the start, where the released 40-byte block is
    // the only one free.
    brp_malloc(r.base(), 200 - 67 - 40 - 11 - 10 - 11);  // rest of the region
    // 40 - 29 = 11: not enough for a header and a byte, so the block is taken whole.
    void *p = brp_malloc(r.base(), 29);
    EXPECT_EQ(p, a);
    // The block keeps its 40 bytes although 29 were asked for, so the recorded size can be larger
    // than the request.
    EXPECT_EQ(blocks(r.base())[0].size, 40u);
}

TEST(RegionAlloc, RequestThatFitsNowhereIsCountedAndHarmless)
{
    Region r(300);
    void *a = brp_malloc(r.base(), 50);
    void *b = brp_malloc(r.base(), 172);  // the rest of the region
    memset(a, 'a', 50);
    memset(b, 'b', 172);
    brp_free(r.base(), a);
    std::string before = r.picture();

    // Two requests of 50 and 172 came before, so the counters reach 3 requests and 50 + 172 + 1000
    // = 1222 bytes even though this one is refused.
    EXPECT_EQ(brp_malloc(r.base(), 1000), nullptr);
    EXPECT_EQ(load_u64(r.at(40)), 3u);
    EXPECT_EQ(load_u64(r.at(32)), 1222u);
    // The summary is 56 for the region header plus the requested bytes plus four block headers,
    // one more than the three requests counted.
    EXPECT_EQ(brp_summary_allocation_size(r.base()), 56u + 11 * 4 + 1222);
    EXPECT_EQ(r.picture(), before);
    EXPECT_EQ(std::string((char *)b, 172), std::string(172, 'b'));
    EXPECT_EQ(brp_malloc(r.base(), 50), a) << "the free block is still usable";
    blocks(r.base());
}

TEST(RegionAlloc, FailedWalkThatMergesTheNamedBlockMovesTheStart)
{
    // A(U) B(F) C(F) D(F, named by next_elem). A failing request merges B, C and D; D's
    // header stays in B's bytes, so the next search must not begin there.
    Region r(200);
    // Three blocks of 10 take 21 bytes each with their headers, from 56 up to 119, where the free
    // rest begins and next_elem points.
    void *a = brp_malloc(r.base(), 10);
    void *b = brp_malloc(r.base(), 10);
    void *c = brp_malloc(r.base(), 10);
    ASSERT_EQ(r.next_elem_off(), 119u);
    brp_free(r.base(), b);
    brp_free(r.base(), c);

    EXPECT_EQ(brp_malloc(r.base(), 500), nullptr);
    // B at 77 now covers 10 + 11 + 10 + 11 + 70 = 112 bytes, up to the end of the region. Left at
    // 119, next_elem would name a header that is now payload and could be overwritten by the next
    // owner.
    EXPECT_EQ(r.next_elem_off(), 77u) << "moved to the block that absorbed it";
    EXPECT_EQ(r.picture(), "UF");
    // The walk must also stop when the region is one used and one free block and it starts at the
    // free one.
    EXPECT_EQ(brp_malloc(r.base(), 500), nullptr) << "a second failing walk ends too";

    void *d = brp_malloc(r.base(), 60);
    EXPECT_EQ(d, b);
    auto bl = blocks(r.base());
    ASSERT_EQ(bl.size(), 3u);
    // The payload of 60 starts at 88 and ends at 148; the rest gives 200 - 148 - 11 = 41 bytes.
    EXPECT_EQ(bl[2].offset, 148u);
    EXPECT_EQ(bl[2].size, 41u);
    EXPECT_NE(a, nullptr);
}

TEST(RegionAlloc, WalkStaysInsideDamagedRegion)
{
    Region r(200);
    brp_malloc(r.base(), 10);
    // next_elem outside the region, a free block claiming more than the region holds.
    store_ptr(r.at(16), r.base() + 100000);
    // The free block's header is at 77. A size this large would carry the address of a following
    // block far past the region, so the walk has to check sizes before it trusts them; the second
    // try uses 1000, which is plausible but still beyond the 200 bytes.
    brp_bh_set_size(r.at(77), ~0ull / 2);
    EXPECT_EQ(brp_malloc(r.base(), 5), nullptr);
    store_ptr(r.at(16), r.base() + 56);
    brp_bh_set_size(r.at(77), 1000);
    EXPECT_EQ(brp_malloc(r.base(), 500), nullptr);
}

TEST(RegionFree, DoubleReleaseIsReported)
{
    Region r(200);
    void *p = brp_malloc(r.base(), 10);
    CaptureStderr();
    brp_free(r.base(), p);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    brp_free(r.base(), p);
    EXPECT_EQ(GetCapturedStderr(), ptr_text(p) + " is freed earlier\n");
    // A null pointer is accepted and does not end the test.
    brp_free(r.base(), nullptr);
}

TEST(RegionFree, GarbagePointerIsReportedAndLeftAlone)
{
    Region r(200);
    uint8_t *p = (uint8_t *)brp_malloc(r.base(), 40);
    std::vector<uint8_t> before = r.mem;
    CaptureStderr();
    // The 11 bytes before p + 5 are not a block header with the BR mark, so the call must report
    // and change nothing. The whole region is compared to show that.
    brp_free(r.base(), p + 5);
    EXPECT_EQ(GetCapturedStderr(), ptr_text(p + 5) + " is garbage\n");
    EXPECT_EQ(r.mem, before);
}

// A block header forged at offset 49, below the first block: the first check fails but
// the block carries the mark and is in use.
uint8_t *forge_low_block(Region &r)
{
    // Header layout: the two mark bytes BR, eight bytes of size and one status byte, 11 in all, so
    // a header at 49 has its status at 59 and its payload at 60, below the lowest valid payload at
    // 67.
    r.at(49)[0] = 'B';
    r.at(49)[1] = 'R';
    store_u64(r.at(51), 4);
    r.at(59)[0] = 'U';
    return r.at(60);
}

TEST(RegionFree, PointerBelowTheFirstBlockIsReportedThenChecked)
{
    Region r(200);
    uint8_t *p = forge_low_block(r);
    CaptureStderr();
    brp_free(r.base(), p);
    EXPECT_EQ(GetCapturedStderr(), ptr_text(p) + " corrupted, out of storage\n");
    EXPECT_EQ(r.at(59)[0], 'F') << "released since the other checks pass";

    CaptureStderr();
    // The header for offset 58 would start at 47, where there is no mark, so the second check
    // fails as well and both messages appear. The range check by itself does not stop brp_free.
    brp_free(r.base(), r.at(58));
    EXPECT_EQ(GetCapturedStderr(), ptr_text(r.at(58)) + " corrupted, out of storage\n" + ptr_text(r.at(58)) + " is garbage\n");
}

TEST(RegionFreeDeathTest, ClearingReleaseAbortsOnBadPointers)
{
    // In this style the child runs the test binary anew, so its addresses may differ. The patterns
    // below therefore match the message text without the pointer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        Region r(200);
        void *p = brp_malloc(r.base(), 10);
        brp_free_null(r.base(), p);
        EXPECT_DEATH(brp_free_null(r.base(), p), "is freed earlier");
    }
    {
        Region r(200);
        uint8_t *p = (uint8_t *)brp_malloc(r.base(), 10);
        EXPECT_DEATH(brp_free_null(r.base(), p + 1), "is garbage");
    }
    {
        Region r(200);
        uint8_t *p = forge_low_block(r);
        // The release happens in the child, so the forged block is still in use here for the next
        // check.
        EXPECT_DEATH(brp_free_null(r.base(), p), "corrupted, out of storage");
        // The resize goes on past the first check, then aborts releasing the old block.
        EXPECT_DEATH(brp_realloc_null(r.base(), p, 3), "corrupted, out of storage\n.*corrupted, out of storage");
    }
}

TEST(RegionFree, ClearingReleaseZeroesThePayload)
{
    Region r(200);
    uint8_t *p = (uint8_t *)brp_malloc(r.base(), 16);
    memset(p, 0x5A, 16);
    brp_free_null(r.base(), p);
    EXPECT_EQ(std::string((char *)p, 16), std::string(16, '\0'));
    // Clearing does not merge either: the released block and the free rest stay separate.
    EXPECT_EQ(r.picture(), "FF");
    brp_free_null(r.base(), nullptr);
}

TEST(RegionRealloc, AlwaysMovesAndCopiesTheSmallerSize)
{
    Region r(400);
    uint8_t *p = (uint8_t *)brp_malloc(r.base(), 20);
    memcpy(p, "abcdefghijklmnopqrst", 20);
    // Even a shrinking resize takes a new block and releases the old one, so callers must go on
    // with the returned pointer. Five bytes are copied here, the new size.
    uint8_t *q = (uint8_t *)brp_realloc(r.base(), p, 5);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(std::string((char *)q, 5), "abcde");
    EXPECT_EQ(brp_bh_status(p - 11), 'F');

    uint8_t *g = (uint8_t *)brp_realloc(r.base(), q, 50);
    ASSERT_NE(g, nullptr);
    // Growing from 5 to 50 copies only the 5 old bytes; this variant promises nothing about the
    // other 45.
    EXPECT_EQ(std::string((char *)g, 5), "abcde");

    // With a null pointer the resize acts as a plain allocation.
    uint8_t *fresh = (uint8_t *)brp_realloc(r.base(), nullptr, 8);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(brp_bh_size(fresh - 11), 8u);
}

TEST(RegionRealloc, BadPointerOrNoRoomGivesNull)
{
    Region r(200);
    uint8_t *p = (uint8_t *)brp_malloc(r.base(), 20);
    memset(p, 'x', 20);
    // The new block is obtained before the old one is released, so a failure leaves the caller's
    // data intact and the old pointer valid.
    EXPECT_EQ(brp_realloc(r.base(), p, 1000), nullptr);
    EXPECT_EQ(brp_bh_status(p - 11), 'U') << "the old block stays in use";
    EXPECT_EQ(std::string((char *)p, 20), std::string(20, 'x'));

    // Saved to show that the pointer is checked before the allocator is asked; otherwise a bad
    // pointer would still raise request_count.
    uint64_t count = load_u64(r.at(40));
    CaptureStderr();
    EXPECT_EQ(brp_realloc(r.base(), p + 3, 10), nullptr);
    EXPECT_EQ(GetCapturedStderr(), ptr_text(p + 3) + " is garbage\n");
    EXPECT_EQ(load_u64(r.at(40)), count) << "nothing was allocated";

    brp_free(r.base(), p);
    CaptureStderr();
    // A block already released makes the clearing resize return null, whereas brp_free_null aborts
    // on such a pointer.
    EXPECT_EQ(brp_realloc_null(r.base(), p, 10), nullptr);
    EXPECT_EQ(GetCapturedStderr(), ptr_text(p) + " is freed earlier\n");
}

TEST(RegionRealloc, ClearingResizeZeroesBothBlocks)
{
    Region r(400);
    uint8_t *p = (uint8_t *)brp_malloc(r.base(), 10);
    memcpy(p, "0123456789", 10);
    // Dirty the free space so that zero-filling is visible.
    uint8_t *junk = (uint8_t *)brp_malloc(r.base(), 312);  // the rest of the region
    memset(junk, 0xFF, 312);
    brp_free(r.base(), junk);
    uint8_t *q = (uint8_t *)brp_realloc_null(r.base(), p, 30);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string((char *)q, 10), "0123456789");
    EXPECT_EQ(std::string((char *)q + 10, 20), std::string(20, '\0'));
    // The old block is cleared as well as released, so no copy of the data stays behind at p.
    EXPECT_EQ(std::string((char *)p, 10), std::string(10, '\0'));
    EXPECT_EQ(brp_bh_status(p - 11), 'F');

    uint8_t *z = (uint8_t *)brp_realloc_null(r.base(), nullptr, 12);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(std::string((char *)z, 12), std::string(12, '\0'));
    EXPECT_EQ(brp_realloc_null(r.base(), z, (uint64_t)1 << 31), nullptr);
}

TEST(RegionCalloc, ZeroedAndBoundedToThirtyTwoBits)
{
    Region r(400);
    uint8_t *junk = (uint8_t *)brp_malloc(r.base(), 333);  // the whole region
    memset(junk, 0xFF, 333);
    brp_free(r.base(), junk);
    uint8_t *p = (uint8_t *)brp_calloc(r.base(), 6, 7);
    ASSERT_EQ(p, junk);
    EXPECT_EQ(std::string((char *)p, 42), std::string(42, '\0'));
    uint64_t count = load_u64(r.at(40));
    EXPECT_EQ(brp_calloc(r.base(), -1, 4), nullptr);
    // The product is 2^32, which would become 0 in 32 bits and look like a tiny request, so it has
    // to be refused before it is cut down.
    EXPECT_EQ(brp_calloc(r.base(), 1 << 16, 1 << 16), nullptr);
    EXPECT_EQ(load_u64(r.at(40)), count) << "refused before the allocator";
}

TEST(RegionWalk, FreshRegionHasNoBlocks)
{
    Region r(200);
    EXPECT_EQ(brp_get_free(r.base()), 0u);
    EXPECT_EQ(brp_get_inuse(r.base()), 0u);
    std::string buf(10, 'z');
    CaptureStdout();
    brp_return_allocation_picture(r.base(), buf.data(), 10);
    brp_return_allocation_stdout(r.base());
    // Initialising creates no block; the first allocation does. Both printing functions say so on
    // standard output and leave the buffer alone.
    EXPECT_EQ(GetCapturedStdout(), "Incorrect data\nIncorrect data\n");
    EXPECT_EQ(buf, std::string(10, 'z')) << "buffer untouched";
    void *header = nullptr;
    EXPECT_EQ(brp_get_next_region_info(r.base(), nullptr, &header), nullptr);
    // The value 1 in the header argument marks a lookup that found nothing, so it must not be used
    // as an address.
    EXPECT_EQ(header, (void *)1);
}

TEST(RegionWalk, PictureIsCutToTheBuffer)
{
    Region r(200);
    brp_malloc(r.base(), 10);
    void *b = brp_malloc(r.base(), 10);
    brp_malloc(r.base(), 200 - 67 - 10 - 11 - 10 - 11);
    brp_free(r.base(), b);
    // A length of 5 is the shortest here that shows all three blocks and 4 loses one; lengths 3
    // and 2 both give a single letter.
    const struct {
        uint64_t len;
        const char *want;
    } cases[] = {{10, "UFU"}, {5, "UFU"}, {4, "UF"}, {3, "U"}, {2, "U"}};
    for (const auto &c : cases)
        EXPECT_EQ(r.picture(c.len), c.want) << "length " << c.len;
}

TEST(RegionWalk, ListingOnStandardOutput)
{
    Region r(200);
    void *a = brp_malloc(r.base(), 10);
    brp_malloc(r.base(), 5);
    brp_free(r.base(), a);
    CaptureStdout();
    brp_return_allocation_stdout(r.base());
    // SIZE adds up the payloads, 10 + 5 + 96 = 111, free ones included. DIRTY adds the headers,
    // 111 + 3 * 11 + 56 = 200, which is the whole region.
    EXPECT_EQ(GetCapturedStdout(),
              "1) STATUS F SIZE 10 ST 56 DC 11\n"
              "2) STATUS U SIZE 5 ST 56 DC 11\n"
              "3) STATUS F SIZE 96 ST 56 DC 11\n"
              "----> SIZE 111 DIRTY 200\n");
}

TEST(RegionWalk, NextRegionInfoWrapsRound)
{
    Region r(200);
    uint8_t *a = (uint8_t *)brp_malloc(r.base(), 10);
    uint8_t *b = (uint8_t *)brp_malloc(r.base(), 20);
    void *h = nullptr;
    // A null pointer starts the walk at the first block. Since the walk wraps, a caller that wants
    // each block once must stop when the first pointer comes back.
    EXPECT_EQ(brp_get_next_region_info(r.base(), nullptr, &h), a);
    EXPECT_EQ(h, a - 11);
    EXPECT_EQ(brp_get_next_region_info(r.base(), a, &h), b);
    EXPECT_EQ(h, b - 11);
    uint8_t *c = (uint8_t *)brp_get_next_region_info(r.base(), b, &h);
    EXPECT_EQ(r.off(c), 67u + 10 + 11 + 20 + 11) << "the free rest";
    EXPECT_EQ(brp_get_next_region_info(r.base(), c, &h), a) << "wraps to the first block";
    // Only exact payload starts are recognised: one byte further on, or an offset below the first
    // payload, gives null and the marker 1.
    EXPECT_EQ(brp_get_next_region_info(r.base(), a + 1, &h), nullptr);
    EXPECT_EQ(h, (void *)1);
    EXPECT_EQ(brp_get_next_region_info(r.base(), r.at(60), &h), nullptr);
    EXPECT_EQ(h, (void *)1);
}

}  // namespace
