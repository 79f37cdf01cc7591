// The map and the set built inside a brp region: all their memory comes from the region,
// they behave exactly as on the heap, and running out of region memory leaves them intact.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core/foundation/map.h"
#include "core/foundation/rev_ordered_set.h"
#include "zarn/brp.h"

namespace {

// Runs the map and the set against a brp region held in an ordinary byte vector, so a test can ask
// whether a pointer lies inside it and how many bytes are in use. Results are compared with a heap
// map, with the in-use count taken before the work, or with the state just before a failed
// insertion. Small regions are used to force allocation failures at different steps. A region must
// be initialised before use and must outlive the containers built in it.
constexpr uint32_t none = 0xFFFFFFFFu;

// Owns the bytes of one region and initialises them on construction. The vector must not be
// resized afterwards, because containers keep addresses into it. The range test in holds is
// half-open: the address just past the last byte is outside.
struct Region {
    explicit Region(uint64_t size) : mem(size, 0) { EXPECT_EQ(brp_malloc_init2(base(), size), 0); }
    void *base() { return mem.data(); }
    bool holds(const void *p) const
    {
        auto *b = static_cast<const uint8_t *>(p);
        return b >= mem.data() && b < mem.data() + mem.size();
    }
    std::vector<uint8_t> mem;
};

std::string key_of(int i) { return "function_name_" + std::to_string(i); }

// Copies the keys in iteration order, without sorting, so comparing two lists also compares how
// the maps arranged their entries.
std::vector<std::string> keys_in_order(const map *m)
{
    std::vector<std::string> out;
    map_iter it = map_iter_();
    while (const char *k = map_next_(m, &it))
        out.push_back(k);
    return out;
}

TEST(RegionMap, BuiltWithRegionMemoryAndReadLikeAHeapMap)
{
    Region r(1 << 20);
    // The record itself inside the region, at whatever (unaligned) address it gets.
    auto *m = static_cast<map *>(brp_calloc(r.base(), 1, sizeof(map)));
    ASSERT_NE(m, nullptr);
    map heap{};
    // Bucket counts after each of the first five insertions. The table doubles when the node count
    // has reached the bucket count before an insertion: the fifth key finds 4 nodes in 4 buckets
    // and makes 8. By the same rule the 129th key makes 256, which still holds all 200.
    const uint32_t buckets[] = {1, 2, 4, 4, 8};
    for (int i = 0; i < 200; i++) {
        uint64_t v = 1000u + i;
        ASSERT_EQ(map_set_in_(r.base(), m, key_of(i).c_str(), &v, 8), 0) << i;
        ASSERT_EQ(map_set_(&heap, key_of(i).c_str(), &v, 8), 0);
        if (i < 5) {
            EXPECT_EQ(map_bucket_count(m), buckets[i]);
        }
    }
    EXPECT_EQ(map_node_count(m), 200u);
    EXPECT_EQ(map_bucket_count(m), 256u);
    EXPECT_TRUE(r.holds(map_bucket_table(m)));
    map_iter it = map_iter_();
    while (map_next_(m, &it)) {
        EXPECT_TRUE(r.holds(it.node));
        EXPECT_TRUE(r.holds(map_value_(&it)));
    }
    for (int i = 0; i < 200; i++) {
        void *p = map_get_(m, key_of(i).c_str());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(load_u64(static_cast<uint8_t *>(p)), 1000u + i);
    }
    EXPECT_EQ(map_get_(m, "absent"), nullptr);
    // One insertion routine: the same keys come out in the same order.
    EXPECT_EQ(keys_in_order(m), keys_in_order(&heap));

    // The key is absent at first, so the first call creates a 4-byte counter holding 1 and the
    // second raises it to 2.
    ASSERT_EQ(map_increment_int_in_(r.base(), m, "counter", 4), 0);
    ASSERT_EQ(map_increment_int_in_(r.base(), m, "counter", 4), 0);
    EXPECT_EQ(load_i32(static_cast<uint8_t *>(map_get_(m, "counter"))), 2);
    map_deinit_(&heap);
}

TEST(RegionMap, RemoveAndDeinitReturnRegionMemory)
{
    Region r(1 << 16);
    map m{};
    // The map record is on the stack here, so this count excludes it, and deinit must bring the
    // region back to exactly this value once the nodes and the table are released.
    uint64_t before = brp_get_inuse(r.base());
    for (int i = 0; i < 20; i++) {
        int32_t v = i;
        ASSERT_EQ(map_set_in_(r.base(), &m, key_of(i).c_str(), &v, 4), 0);
    }
    uint64_t full = brp_get_inuse(r.base());
    map_remove_in_(r.base(), &m, key_of(3).c_str());
    EXPECT_EQ(map_get_(&m, key_of(3).c_str()), nullptr);
    EXPECT_EQ(map_node_count(&m), 19u);
    EXPECT_LT(brp_get_inuse(r.base()), full);
    map_deinit_in_(r.base(), &m);
    EXPECT_EQ(brp_get_inuse(r.base()), before);
    EXPECT_EQ(map_bucket_count(&m), 0u);
}

// Filling a small region until an insertion fails: the failure is -1, whatever step ran out
// (the node or the bigger bucket table), and every key added before stays reachable.
TEST(RegionMap, RunningOutOfRegionMemoryLeavesTheMapIntact)
{
    for (uint64_t size : {600u, 1500u, 4000u}) {
        Region r(size);
        map m{};
        int added = 0;
        for (;; added++) {
            // Both values are taken before the attempt, so that a failure can be compared with the
            // state it started from.
            uint32_t count = map_node_count(&m);
            uint64_t inuse = brp_get_inuse(r.base());
            int32_t v = added;
            if (map_set_in_(r.base(), &m, key_of(added).c_str(), &v, 4) != 0) {
                EXPECT_EQ(map_node_count(&m), count);
                EXPECT_EQ(brp_get_inuse(r.base()), inuse) << "a failed insertion keeps nothing";
                break;
            }
            // Stops the loop if insertions never fail, for instance if memory were taken from
            // outside the region.
            ASSERT_LT(added, 10000);
        }
        // At least one key must have fitted, or the checks below would have nothing to look at.
        ASSERT_GT(added, 0) << size;
        EXPECT_EQ(map_node_count(&m), static_cast<uint32_t>(added));
        for (int i = 0; i < added; i++) {
            void *p = map_get_(&m, key_of(i).c_str());
            ASSERT_NE(p, nullptr) << "size " << size << " key " << i;
            EXPECT_EQ(load_i32(static_cast<uint8_t *>(p)), i);
        }
        EXPECT_EQ(map_get_(&m, key_of(added).c_str()), nullptr);
        EXPECT_EQ(keys_in_order(&m).size(), static_cast<size_t>(added));
    }
}

// A failed growth in particular: a region with room for the new node but not for the doubled
// table. The map keeps its old table and every key.
TEST(RegionMap, FailedGrowthKeepsTheOldTable)
{
    bool seen_growth_failure = false;
    // Whether the node or the table runs out depends on the exact space left, so sizes are tried
    // in steps of 7 until one shows a failed growth.
    for (uint64_t size = 400; size < 3000 && !seen_growth_failure; size += 7) {
        Region r(size);
        map m{};
        for (int i = 0;; i++) {
            uint32_t buckets = map_bucket_count(&m);
            void *table = map_bucket_table(&m);
            // The same condition that makes an insertion double the table, evaluated before the
            // call because the attempt could change the counts.
            bool grows = map_node_count(&m) >= buckets;
            int32_t v = i;
            if (map_set_in_(r.base(), &m, key_of(i).c_str(), &v, 4) == 0)
                continue;
            EXPECT_EQ(map_bucket_count(&m), buckets);
            EXPECT_EQ(map_bucket_table(&m), table);
            for (int j = 0; j < i; j++)
                EXPECT_NE(map_get_(&m, key_of(j).c_str()), nullptr) << j;
            // Could the node itself have been placed? Then it was the table that failed.
            if (grows) {
                // The failed insertion has given back what it took, so this request meets the same
                // free space. It is sized from the key and the 4-byte value: for key_of(4), with
                // 15 characters, it asks for 24 + 15 + 8 + 4 = 51 bytes. If that succeeds, the
                // bigger table was what did not fit.
                void *probe = brp_malloc(r.base(), 24 + key_of(i).size() + 8 + 4);
                if (probe) {
                    seen_growth_failure = true;
                    brp_free(r.base(), probe);
                }
            }
            break;
        }
    }
    // Without this the test could pass without ever having met the case it is about.
    EXPECT_TRUE(seen_growth_failure);
}

TEST(RegionMap, UninitialisedRegionIsRefused)
{
    // Zeroed bytes that never went through brp_malloc_init2. The allocator reports this on stderr,
    // so the output is captured around the call, and the map must stay empty with no table.
    std::vector<uint8_t> raw(4096, 0);
    map m{};
    int32_t v = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(map_set_in_(raw.data(), &m, "k", &v, 4), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("malloc was used without init of array"), std::string::npos) << err;
    EXPECT_EQ(map_node_count(&m), 0u);
    EXPECT_EQ(map_bucket_count(&m), 0u);
}

TEST(RegionSet, BuiltWithRegionMemory)
{
    Region r(1 << 16);
    auto *s = static_cast<rev_ordered_set *>(brp_calloc(r.base(), 1, sizeof(rev_ordered_set)));
    ASSERT_NE(s, nullptr);
    // Taken after the record was allocated, because releasing the set frees its array and strings
    // but leaves the record, which is read again afterwards.
    uint64_t before = brp_get_inuse(r.base());
    zarn_initialize_rev_ordered_set(s, 8, r.base());
    EXPECT_EQ(ros_region(s), r.base());
    EXPECT_EQ(ros_capacity(s), 8u);
    EXPECT_TRUE(r.holds(ros_entries(s)));
    for (const char *t : {"/index.php", "/wp-login.php", "x.php", "ba", "ca", "b"})
        ASSERT_NE(zarn_rev_ordered_set_insert(s, t, static_cast<uint32_t>(strlen(t))), none) << t;
    for (uint32_t i = 0; i < ros_count(s); i++)
        EXPECT_TRUE(r.holds(ros_entry(s, i)));
    // Entries are stored reversed, so "ba" becomes "ab" and sorts before "ac", "b" and the entries
    // starting with "php.".
    EXPECT_STREQ(ros_entry(s, 0), "ab");
    EXPECT_EQ(zarn_rev_ordered_find_partial(s, "/var/www/wp-login.php", 21),
              zarn_rev_ordered_find(s, "/wp-login.php", 13));
    EXPECT_NE(zarn_rev_ordered_find(s, "x.php", 5), none);
    zarn_deallocated_rev_ordered_set(s);
    EXPECT_EQ(ros_count(s), 0u);
    EXPECT_EQ(brp_get_inuse(r.base()), before);
}

TEST(RegionSet, RunningOutOfRegionMemory)
{
    Region r(1024);
    rev_ordered_set s{};
    // A failed array allocation shows up as capacity 0, which makes later insertions return none;
    // releasing such a set is still allowed, and the record can then be initialised again.
    zarn_initialize_rev_ordered_set(&s, 100000, r.base());  // array does not fit
    EXPECT_EQ(ros_capacity(&s), 0u);
    EXPECT_EQ(zarn_rev_ordered_set_insert(&s, "a", 1), none);
    zarn_deallocated_rev_ordered_set(&s);

    zarn_initialize_rev_ordered_set(&s, 4, r.base());
    ASSERT_EQ(ros_capacity(&s), 4u);
    std::string big(2000, 'x');  // its copy does not fit
    EXPECT_EQ(zarn_rev_ordered_set_insert(&s, big.data(), static_cast<uint32_t>(big.size())), none);
    EXPECT_EQ(ros_count(&s), 0u);
    // Index 0 shows that the failed copy used up no slot and left the set usable.
    EXPECT_EQ(zarn_rev_ordered_set_insert(&s, "a", 1), 0u);
    zarn_deallocated_rev_ordered_set(&s);
}

}  // namespace
