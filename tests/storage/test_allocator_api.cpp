// The checked entry points, the numbered pointer table and the duplication functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "region_fixture.h"

using storage_test::blocks;
using storage_test::Region;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Pairs one refused call with the function name its message must carry. The lambda turns each
// return type into one bool, so a single loop can judge them all.
struct CheckedCase {
    const char *name;  // the name in the message
    std::function<bool(void *)> call;  // true when the neutral result came back
};

// The last three cases expect "calloc" because the duplication functions report a refusal under
// that name. Calls that return nothing give a plain true, so for them only the message and the
// unchanged bytes decide.
const CheckedCase checked_cases[] = {
    {"malloc", [](void *r) { return brp_malloc(r, 8) == nullptr; }},
    {"free", [](void *r) { brp_free(r, (uint8_t *)r + 80); return true; }},
    {"realloc", [](void *r) { return brp_realloc(r, nullptr, 8) == nullptr; }},
    {"calloc", [](void *r) { return brp_calloc(r, 2, 4) == nullptr; }},
    {"free_null", [](void *r) { brp_free_null(r, (uint8_t *)r + 80); return true; }},
    {"realloc_null", [](void *r) { return brp_realloc_null(r, nullptr, 8) == nullptr; }},
    {"brp_get_next_region_info",
     [](void *r) {
         // A made-up address that is compared but not followed: a refused call must leave the out
         // parameter as it was, not set it to null.
         void *out = (void *)0x1234;
         return brp_get_next_region_info(r, nullptr, &out) == nullptr && out == (void *)0x1234;
     }},
    {"brp_return_allocation_picture",
     [](void *r) {
         // Seven letters and the terminator fill all 8 bytes, so a shortened or emptied picture
         // would show in the comparison.
         char buf[8] = "xxxxxxx";
         brp_return_allocation_picture(r, buf, sizeof buf);
         return strcmp(buf, "xxxxxxx") == 0;
     }},
    {"brp_get_next_elem", [](void *r) { return brp_get_next_elem(r) == nullptr; }},
    {"brp_get_free", [](void *r) { return brp_get_free(r) == 0; }},
    {"brp_get_inuse", [](void *r) { return brp_get_inuse(r) == 0; }},
    {"brp_return_allocation_stdout", [](void *r) { brp_return_allocation_stdout(r); return true; }},
    {"brp_make_pointers_table", [](void *r) { return brp_make_pointers_table(r, 4) == 1; }},
    {"brp_get_pointer_with_number", [](void *r) { return brp_get_pointer_with_number(r, 0) == nullptr; }},
    {"brp_set_pointer_to_number", [](void *r) { brp_set_pointer_to_number(r, 0, r); return true; }},
    {"brp_get_region_size", [](void *r) { return brp_get_region_size(r) == 0; }},
    {"calloc", [](void *r) { return brp_strdup(r, "text") == nullptr; }},
    {"calloc", [](void *r) { return brp_strndup(r, "text", 2) == nullptr; }},
    {"calloc", [](void *r) { return brp_dup(r, "text", 4) == nullptr; }},
};

// Works on its own copy of the area, which all cases share in turn; the snapshot is therefore
// taken anew before each call.
void expect_refused_everywhere(std::vector<uint8_t> mem)
{
    for (const auto &c : checked_cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> before = mem;
        CaptureStderr();
        CaptureStdout();
        bool neutral = c.call(mem.data());
        // Standard output is released before the first expectation, since a failure message
        // printed during the capture would be swallowed.
        std::string out = GetCapturedStdout();
        EXPECT_EQ(GetCapturedStderr(), std::string(c.name) + " was used without init of array\n");
        EXPECT_EQ(out, "");
        EXPECT_TRUE(neutral);
        EXPECT_EQ(mem, before) << "the region is not touched";
    }
}

TEST(CheckedApi, UninitialisedAreaIsRefusedByEveryOperation)
{
    expect_refused_everywhere(std::vector<uint8_t>(200, 0));
}

TEST(CheckedApi, OtherAlgorithmIsRefusedByEveryOperation)
{
    std::vector<uint8_t> mem(200, 0);
    // Initialisation succeeds here and records algorithm 1, yet the same message is expected as
    // for an area that was never set up.
    ASSERT_EQ(brp_malloc_init_1(mem.data(), mem.size(), 1), 0);
    EXPECT_EQ(brp_get_alloc_alg(mem.data()), 1);
    expect_refused_everywhere(mem);
}

TEST(CheckedApi, InitialisedRegionPassesThrough)
{
    Region r(500);
    EXPECT_EQ(brp_get_region_size(r.base()), 500u);
    CaptureStderr();
    void *p = brp_malloc(r.base(), 10);
    void *q = brp_calloc(r.base(), 3, 3);
    // Counts payload only: 10 + 3 * 3 = 19, without the 11-byte block headers.
    EXPECT_EQ(brp_get_inuse(r.base()), 19u);
    brp_free(r.base(), p);
    // Two free blocks add up: the released 10 bytes, and the tail of 500 - 67 - 10 - 11 - 9 - 11 =
    // 392, giving 402. The 67 is the 56-byte region header plus the first block header. The block
    // of 9 still in use lies between them, so they cannot merge.
    EXPECT_EQ(brp_get_free(r.base()), 10u + (500 - 67 - 10 - 11 - 9 - 11));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_NE(q, nullptr);
}

TEST(PointerTable, CreatedOnceWithFixedSize)
{
    Region r(500);
    ASSERT_EQ(brp_make_pointers_table(r.base(), 4), 0);
    uint8_t *table = brp_rh_pointers_table(r.base());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(r.off(table), 67u) << "first block when made right after initialisation";
    EXPECT_EQ(brp_rh_pointers_count(r.base()), 4u);
    // The block header sits 11 bytes before the payload; four entries of 8 bytes make 32.
    EXPECT_EQ(brp_bh_size(table - 11), 32u);

    // Asking again reports success even for a larger count, so a caller that needs 8 entries
    // cannot rely on the return value alone.
    EXPECT_EQ(brp_make_pointers_table(r.base(), 8), 0);
    EXPECT_EQ(brp_rh_pointers_table(r.base()), table) << "the first table stays";
    EXPECT_EQ(brp_rh_pointers_count(r.base()), 4u);

    for (uint64_t i = 0; i < 4; i++)
        EXPECT_EQ(brp_get_pointer_with_number(r.base(), i), nullptr) << "entries start null";
}

TEST(PointerTable, NumbersBeyondTheCountAreIgnored)
{
    Region r(500);
    ASSERT_EQ(brp_make_pointers_table(r.base(), 4), 0);
    char *root = brp_strdup(r.base(), "root");
    brp_set_pointer_to_number(r.base(), 3, root);
    EXPECT_EQ(brp_get_pointer_with_number(r.base(), 3), root);
    std::vector<uint8_t> before = r.mem;
    brp_set_pointer_to_number(r.base(), 4, root);
    // The largest number matters because multiplying it by 8 wraps round to -8, which would point
    // just before the table if the number itself were not checked.
    brp_set_pointer_to_number(r.base(), ~0ull, root);
    EXPECT_EQ(r.mem, before);
    EXPECT_EQ(brp_get_pointer_with_number(r.base(), 4), nullptr);
    // Entry 3 starts at 3 * 8 = 24. The table begins at offset 67, which is no multiple of 8,
    // hence load_ptr instead of a plain pointer read.
    EXPECT_EQ(load_ptr(brp_rh_pointers_table(r.base()) + 24), root) << "entry 3, little-endian, unaligned";
}

TEST(PointerTable, NoTableMeansNullAndNoStore)
{
    Region r(500);
    std::vector<uint8_t> before = r.mem;
    brp_set_pointer_to_number(r.base(), 0, r.base());
    EXPECT_EQ(brp_get_pointer_with_number(r.base(), 0), nullptr);
    EXPECT_EQ(r.mem, before);
}

TEST(PointerTable, NoRoomGivesOne)
{
    // Leaves 100 - 67 = 33 payload bytes: ten entries need 80 and fail, two need 16 and fit.
    Region r(100);
    EXPECT_EQ(brp_make_pointers_table(r.base(), 10), 1);
    EXPECT_EQ(brp_rh_pointers_table(r.base()), nullptr);
    // 2^28 entries of 8 bytes come to 2^31, one more than a signed 32-bit size can hold.
    EXPECT_EQ(brp_make_pointers_table(r.base(), (uint64_t)1 << 28), 1);
    EXPECT_EQ(brp_make_pointers_table(r.base(), 2), 0) << "a later call with room succeeds";
}

TEST(PointerTable, TableOutsideTheRegionIsNotFollowed)
{
    // As a region restored from a file whose relocation of the table address was lost.
    Region r(500);
    // Made properly first, so that the count of four is valid and only the address is wrong
    // afterwards.
    ASSERT_EQ(brp_make_pointers_table(r.base(), 4), 0);
    // Has room for all four entries, so size is no reason to refuse it. The fill reveals both
    // mistakes: a read would give a non-null pointer, and storing null would clear eight bytes.
    std::vector<uint8_t> elsewhere(64, 0xAB);
    store_ptr(r.at(24), elsewhere.data());
    EXPECT_EQ(brp_get_pointer_with_number(r.base(), 0), nullptr);
    brp_set_pointer_to_number(r.base(), 0, nullptr);
    EXPECT_EQ(elsewhere, std::vector<uint8_t>(64, 0xAB));
    // Four entries from 490 would end at 522, past the region's 500 bytes.
    store_ptr(r.at(24), r.at(490));  // in the region, but four entries do not fit
    EXPECT_EQ(brp_get_pointer_with_number(r.base(), 3), nullptr);
}

TEST(Duplication, CopiesAreTerminatedAndBounded)
{
    Region r(500);
    const char *ten = "0123456789";
    const struct {
        const char *name;
        uint64_t n;
        const char *want;
    } cases[] = {{"cut", 4, "0123"}, {"whole", 20, ten}, {"exact", 10, ten}, {"empty", 0, ""}};
    for (const auto &c : cases) {
        char *copy = brp_strndup(r.base(), ten, c.n);
        ASSERT_NE(copy, nullptr) << c.name;
        EXPECT_STREQ(copy, c.want) << c.name;
        // The block is sized by the text copied, not by the limit: "whole" passes 20 but takes 10
        // + 1 = 11 bytes, and "empty" still takes 1 for its terminator.
        EXPECT_EQ(brp_bh_size((uint8_t *)copy - 11), strlen(c.want) + 1) << c.name;
    }
    char unterminated[3] = {'a', 'b', 'c'};
    char *copy = brp_strndup(r.base(), unterminated, 3);
    EXPECT_STREQ(copy, "abc") << "reads no further than n";

    char *dup = brp_strdup(r.base(), "hello");
    EXPECT_STREQ(dup, "hello");
    EXPECT_EQ(brp_bh_size((uint8_t *)dup - 11), 6u);

    // The zeros inside would end a string copy after the first byte; comparing all five shows that
    // brp_dup goes by length.
    const uint8_t bytes[5] = {1, 0, 2, 0, 3};
    void *bd = brp_dup(r.base(), bytes, 5);
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(memcmp(bd, bytes, 5), 0);
}

TEST(Duplication, NoRoomLeavesBlocksUntouched)
{
    // After the 8 bytes of "keep me" and the next block header, 120 - 67 - 8 - 11 = 34 bytes
    // remain, far short of the 200 asked for below.
    Region r(120);
    char *a = brp_strdup(r.base(), "keep me");
    ASSERT_NE(a, nullptr);
    std::string big(200, 'x');
    std::vector<uint8_t> before = r.mem;
    EXPECT_EQ(brp_strdup(r.base(), big.c_str()), nullptr);
    EXPECT_EQ(brp_dup(r.base(), big.data(), big.size()), nullptr);
    EXPECT_STREQ(a, "keep me");
    // Only the request counters moved.
    std::vector<uint8_t> after = r.mem;
    // Puts the old bytes 32 to 47 back, so that the comparison covers everything except the
    // counters.
    for (size_t i = 32; i < 48; i++)
        after[i] = before[i];
    EXPECT_EQ(after, before);
    // Called for the expectations inside it, which check that the blocks still tile the region;
    // the returned list is not needed.
    blocks(r.base());
}

}  // namespace
