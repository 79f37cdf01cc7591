// The whitelist image buffer: the static area, heap buffers for large files, and what stays
// valid when several maps are read one after the other or a map is read again.
#include "whitelist_test_util.h"

#include "core/foundation/loadstore.h"
#include "core/foundation/map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

// A failed allocation must come back as null here, under AddressSanitizer too.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

using namespace wlt;

namespace {

constexpr uint64_t kStatic = 100000;

class WhitelistBuffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        wl_current_item = nullptr;
        wl_global_item = nullptr;
        zarn_free_wl_buffer();
    }
    void TearDown() override
    {
        wl_current_item = nullptr;
        zarn_free_wl_buffer();
    }
    std::string file(const Whitelist &wl, const std::string &name)
    {
        std::string path = dir / name;
        write_whitelist(path, wl);
        return path;
    }
    zt::TempDir dir;
};

// A version-4 whitelist of exactly `total` bytes (at least 4 + 3 + 1 + 4): entries of long
// names with one id each, the last one's name sized to fill up.
Whitelist v4_of_size(size_t total)
{
    Whitelist wl{4, {}};
    size_t at = 4, i = 0;
    for (;;) {
        size_t left = total - at;
        // One entry with a name of k bytes takes 2 + (k + 1) + 1 + 4 = k + 8 bytes.
        if (left <= 4095 + 8) {
            wl.entries.push_back({std::string(left - 8, 'z'), {1000}});
            return wl;
        }
        std::string name = "/big/" + std::to_string(i++) + "/";
        name.resize(3000, 'q');
        wl.entries.push_back({name, {(uint32_t)i}});
        at += name.size() + 8;
    }
}

TEST_F(WhitelistBuffers, LargeFilesGetAHeapBufferOfTheirExactSize)
{
    struct SizeCase {
        const char *name;
        size_t size;
        bool heap;
    } cases[] = {
        {"one byte under the static area", kStatic - 1, false},
        {"exactly the static area", kStatic, true},
        {"larger", 3 * kStatic + 17, true},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Whitelist wl = v4_of_size(c.size);
        std::string path = file(wl, "big");
        {
            std::string bytes = zt::read_file(path);
            ASSERT_EQ(bytes.size(), c.size);
        }
        Map m;
        zarn_read_whitelist_from_file(m.get(), path.c_str());
        EXPECT_EQ(wl_buffer != wl_static_buffer, c.heap);
        EXPECT_EQ(wl_buffer_size, c.heap ? c.size : kStatic);
        EXPECT_EQ(read_back(m.get()), model_of(wl));
        wl_current_item = item_of(m.get(), wl.entries.back().script);
        EXPECT_EQ(zarn_is_file_white_listed(1000), 1);
        EXPECT_EQ(zarn_is_file_white_listed(999), 0);
        wl_current_item = nullptr;
        zarn_free_rules_whitelist(m.get());
        zarn_free_wl_buffer();
        EXPECT_EQ(wl_buffer, wl_static_buffer);
        EXPECT_EQ(wl_buffer_size, kStatic);
        zarn_free_wl_buffer();  // nothing to do on the static area
        EXPECT_EQ(wl_buffer, wl_static_buffer);
        EXPECT_EQ(wl_buffer_size, kStatic);
    }
}

TEST_F(WhitelistBuffers, SmallerFileReusesTheHeapBuffer)
{
    Whitelist big = v4_of_size(2 * kStatic);
    Whitelist small{3, {{"/s.php", {4, 5}}}};
    Map m;
    zarn_read_whitelist_from_file(m.get(), file(big, "big").c_str());
    uint8_t *heap = wl_buffer;
    zarn_free_rules_whitelist(m.get());
    zarn_read_whitelist_from_file(m.get(), file(small, "small").c_str());
    EXPECT_EQ(wl_buffer, heap);
    EXPECT_EQ(wl_buffer_size, 2 * kStatic);
    EXPECT_EQ(read_back(m.get()), model_of(small));
    // A larger file than the heap buffer replaces it with one of its own size.
    zarn_free_rules_whitelist(m.get());
    Whitelist bigger = v4_of_size(3 * kStatic);
    zarn_read_whitelist_from_file(m.get(), file(bigger, "bigger").c_str());
    EXPECT_EQ(wl_buffer_size, 3 * kStatic);
    EXPECT_EQ(read_back(m.get()), model_of(bigger));
}

TEST_F(WhitelistBuffers, TwoMapsReadOneAfterTheOtherStayValid)
{
    struct Order {
        const char *name;
        size_t first_size, second_size;  // 0: a small file in the static area
    } orders[] = {
        {"small then small", 0, 0},
        {"small then large", 0, 2 * kStatic},
        {"large then small", 2 * kStatic, 0},
        {"large then larger", 2 * kStatic, 3 * kStatic},
    };
    for (const Order &o : orders) {
        for (bool release_first_first : {true, false}) {
            SCOPED_TRACE(std::string(o.name) + (release_first_first ? ", first released first" : ", second released first"));
            Whitelist a = o.first_size ? v4_of_size(o.first_size) : Whitelist{4, {{"/a.php", {1, 2}}, {"", {50}}}};
            Whitelist b = o.second_size ? v4_of_size(o.second_size) : Whitelist{4, {{"/b.php", {3}}, {"", {60}}}};
            a.entries.push_back({"/a-only.php", {11}});
            b.entries.push_back({"/b-only.php", {22}});
            auto m1 = std::make_unique<Map>();
            auto m2 = std::make_unique<Map>();
            zarn_read_whitelist_from_file(m1->get(), file(a, "a").c_str());
            Model want_a = model_of(a);
            ASSERT_EQ(read_back(m1->get()), want_a);
            const uint8_t *global_a = wl_global_item;
            wl_current_item = item_of(m1->get(), "/a-only.php");

            zarn_read_whitelist_from_file(m2->get(), file(b, "b").c_str());
            // The first map's items and the item pointers are untouched by the second read.
            EXPECT_EQ(read_back(m1->get()).items, want_a.items);
            EXPECT_EQ(zarn_is_file_white_listed(11), 1);
            Model want_b = model_of(b);
            if (global_a) {
                // The global item was taken: the second file's global entry goes into its map.
                EXPECT_EQ(wl_global_item, global_a);
                EXPECT_EQ(item_ids(wl_global_item, 4), *want_a.global);
                if (want_b.global)
                    want_b.items[""] = *want_b.global;
                want_b.global = want_a.global;
            }
            EXPECT_EQ(read_back(m2->get()), want_b);
            wl_current_item = item_of(m2->get(), "/b-only.php");
            EXPECT_EQ(zarn_is_file_white_listed(22), 1);

            // Either release clears the global item, as a release does; the other map's items
            // stay whole.
            if (release_first_first) {
                m1.reset();
                EXPECT_EQ(wl_global_item, nullptr);
                EXPECT_EQ(read_back(m2->get()).items, want_b.items);
                EXPECT_EQ(zarn_is_file_white_listed(22), 1);
            } else {
                wl_current_item = item_of(m1->get(), "/a-only.php");
                m2.reset();
                EXPECT_EQ(wl_global_item, nullptr);
                EXPECT_EQ(read_back(m1->get()).items, want_a.items);
                EXPECT_EQ(zarn_is_file_white_listed(11), 1);
            }
            wl_current_item = nullptr;
        }
    }
}

TEST_F(WhitelistBuffers, RereadingAMapDropsTheValuesOfTheOldFile)
{
    struct Case {
        const char *name;
        Whitelist first, second;
    } cases[] = {
        {"small to small", {4, {{"/old.php", {1}}, {"", {5}}}}, {4, {{"/new.php", {2}}}}},
        {"small to large", {4, {{"/old.php", {1}}, {"", {5}}}}, v4_of_size(2 * kStatic)},
        {"large to small", {3, {{"/old.php", {1}}, {"", {5}}, {"/big.php", std::vector<uint32_t>(32, 9)}}},
         {4, {{"/new.php", {2}}}}},
    };
    // Grow the third case's first file past the static area.
    for (int i = 0; i < 30; ++i)
        cases[2].first.entries.push_back({"/pad/" + std::to_string(i), {7}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Map m;
        zarn_read_whitelist_from_file(m.get(), file(c.first, "first").c_str());
        ASSERT_NE(item_of(m.get(), "/old.php"), nullptr);
        wl_current_item = item_of(m.get(), "/old.php");
        zarn_read_whitelist_from_file(m.get(), file(c.second, "second").c_str());
        // Nothing of the first file is left pointing into the overwritten buffer.
        EXPECT_EQ(item_of(m.get(), "/old.php"), nullptr);
        EXPECT_EQ(wl_current_item, nullptr);
        EXPECT_EQ(read_back(m.get()), model_of(c.second));
    }
}

TEST_F(WhitelistBuffers, RereadingAMapWhileAnotherHoldsTheBuffer)
{
    Whitelist a = v4_of_size(2 * kStatic), b{4, {{"/b.php", {2}}}}, c{4, {{"/c.php", {3}}}};
    a.entries.push_back({"/a.php", {1}});
    Map m1, m2;
    zarn_read_whitelist_from_file(m1.get(), file(a, "a").c_str());
    zarn_read_whitelist_from_file(m2.get(), file(b, "b").c_str());
    // m2 holds the image buffer now: m1's next file goes elsewhere, and m1 then holds only it.
    zarn_read_whitelist_from_file(m1.get(), file(c, "c").c_str());
    EXPECT_EQ(read_back(m1.get()), model_of(c));
    EXPECT_EQ(read_back(m2.get()), model_of(b));
    // And once more into m2: its earlier file is dropped, m1's stays whole.
    zarn_read_whitelist_from_file(m2.get(), file(a, "a").c_str());
    EXPECT_EQ(read_back(m2.get()), model_of(a));
    EXPECT_EQ(read_back(m1.get()), model_of(c));
}

TEST_F(WhitelistBuffers, FreeingTheHeapBufferKeepsItWhileAMapReadsIt)
{
    Whitelist big = v4_of_size(2 * kStatic);
    big.entries.push_back({"/keep.php", {77}});
    Whitelist small{4, {{"/s.php", {5}}}};
    auto m1 = std::make_unique<Map>();
    zarn_read_whitelist_from_file(m1->get(), file(big, "big").c_str());
    ASSERT_NE(wl_buffer, wl_static_buffer);
    zarn_free_wl_buffer();
    EXPECT_EQ(wl_buffer, wl_static_buffer);
    EXPECT_EQ(wl_buffer_size, kStatic);
    // The old buffer went with its map: its items still read, also after another read.
    Map m2;
    zarn_read_whitelist_from_file(m2.get(), file(small, "small").c_str());
    EXPECT_EQ(wl_buffer, wl_static_buffer);
    EXPECT_EQ(read_back(m1->get()), model_of(big));
    EXPECT_EQ(read_back(m2.get()), model_of(small));
    m1.reset();  // releases the old heap buffer (LeakSanitizer checks that it is not lost)
    EXPECT_EQ(read_back(m2.get()), model_of(small));
}

TEST_F(WhitelistBuffers, AnotherVersionClearsTheItemPointersOfTheOldLayout)
{
    Map m3, m4;
    zarn_read_whitelist_from_file(m3.get(), file({3, {{"/a.php", {1}}, {"", {2}}}}, "v3").c_str());
    wl_current_item = item_of(m3.get(), "/a.php");
    ASSERT_NE(wl_global_item, nullptr);
    zarn_read_whitelist_from_file(m4.get(), file({4, {{"/b.php", {3}}}}, "v4").c_str());
    // A version-3 item read with the version-4 layout would run past its entry.
    EXPECT_EQ(wl_current_item, nullptr);
    EXPECT_EQ(wl_global_item, nullptr);
    wl_current_item = item_of(m4.get(), "/b.php");
    EXPECT_EQ(zarn_is_file_white_listed(3), 1);
}

TEST_F(WhitelistBuffers, GlobalOnlyFileLetsGoOfTheGlobalItemAtRelease)
{
    // The map record stays all zero: the only entry is the global one.
    Whitelist global_only{4, {{"", {5}}}};
    Whitelist other{4, {{"", {6}}}};
    {
        Map m;
        zarn_read_whitelist_from_file(m.get(), file(global_only, "g1").c_str());
        EXPECT_EQ(zarn_is_file_white_listed(5), 1);
    }
    EXPECT_EQ(wl_global_item, nullptr);
    Map m;
    zarn_read_whitelist_from_file(m.get(), file(other, "g2").c_str());
    EXPECT_EQ(zarn_is_file_white_listed(5), 0);
    EXPECT_EQ(zarn_is_file_white_listed(6), 1);
    // A record that was never read into is left alone, and so is the global item.
    map never{};
    zarn_free_rules_whitelist(&never);
    EXPECT_EQ(zarn_is_file_white_listed(6), 1);
    zarn_free_rules_whitelist(nullptr);
}

TEST_F(WhitelistBuffers, FailedAllocationLoadsNothingAndKeepsTheBuffer)
{
    {
        std::ifstream oc("/proc/sys/vm/overcommit_memory");
        int mode = -1;
        if (oc >> mode && mode == 1)
            GTEST_SKIP() << "the kernel grants any allocation (overcommit_memory = 1)";
    }
    Map m1;
    Whitelist a{4, {{"/a.php", {1}}, {"", {9}}}};
    zarn_read_whitelist_from_file(m1.get(), file(a, "a").c_str());
    const uint8_t *global = wl_global_item;
    std::string huge = dir / "huge";
    {
        zt::write_file(huge, packer::pd::build_rules_whitelist({3, {{"/h.php", {1}}}}));
        // A sparse file far larger than any allocation the machine grants.
        if (truncate(huge.c_str(), (off_t)1 << 43) != 0)
            GTEST_SKIP() << "no sparse file of 8 TiB here";
    }
    for (bool same_map : {true, false}) {
        SCOPED_TRACE(same_map ? "into the same map" : "into another map");
        Map m2;
        map *into = same_map ? m1.get() : m2.get();
        uint8_t *buffer = wl_buffer;
        uint64_t size = wl_buffer_size;
        EXPECT_EQ(read_listing(into, huge), "---\n...\n");
        EXPECT_EQ(wl_buffer, buffer);
        EXPECT_EQ(wl_buffer_size, size);
        EXPECT_EQ(wl_api_ver, 4u);
        EXPECT_EQ(wl_global_item, global);
        EXPECT_EQ(read_back(m1.get()), model_of(a));
        EXPECT_EQ(map_node_count(m2.get()), 0u);
    }
}

TEST_F(WhitelistBuffers, SizeIsTakenFromTheOpenFile)
{
    // A file whose size reads as 0 gives nothing to read, whatever its contents.
    Map m;
    wl_api_ver = 4;
    EXPECT_EQ(read_listing(m.get(), "/proc/self/status"), "---\n...\n");
    EXPECT_EQ(wl_api_ver, 4u);
    EXPECT_EQ(map_node_count(m.get()), 0u);
}

TEST_F(WhitelistBuffers, ReaderClosesItsFile)
{
    Map m;
    std::string path = file({4, {{"/a.php", {1}}}}, "wl");
    int before = dup(0);
    close(before);
    EXPECT_EQ(zarn_read_whitelist_from_file(m.get(), path.c_str()), 0);
    int after = dup(0);
    close(after);
    EXPECT_EQ(after, before) << "the reader left a descriptor open";
}

}  // namespace
