// Dump files: checksum, scrambling, the writer's relocation scan, restoring at another
// address, and the refusal of damaged files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "dump_fixture.h"
#include "shared-storage/region_layout.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/scramble.h"
#include "test_support.h"

using namespace storage_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const uint8_t key = brp_dump_scramble_key;

// A list region and its twin, built at two addresses, and the region's bytes before dumping.
struct Pair {
    explicit Pair(uint64_t size = 400) : a(size), b(size)
    {
        build_list_region(a.data(), size);
        build_list_region(b.data(), size);
        original = a;
    }
    int dump(const std::string &path) { return brp_dump_area(a.data(), b.data(), path.c_str(), key); }
    std::vector<uint8_t> a, b, original;
};

TEST(DumpChecksum, KnownValues)
{
    const struct {
        const char *text;
        uint32_t crc;
    } cases[] = {{"abc", 0x2C17398Cu}, {"123456789", 0x89A1897Fu}, {"", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(brp_dump_crc32((const uint8_t *)c.text, strlen(c.text)), c.crc) << c.text;
}

TEST(DumpScramble, RoundTripAndFormula)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> r(1000);
    for (auto &x : r)
        x = (uint8_t)rng();
    for (uint8_t k : {(uint8_t)0x00, (uint8_t)0xA7, (uint8_t)0xFF}) {
        std::vector<uint8_t> s = r;
        for (size_t i = 0; i < s.size(); i++)
            s[i] = brp_scramble_byte(i, s[i], i ? s[i - 1] : 0, i > 1 ? s[i - 2] : 0, k);
        EXPECT_EQ(s[0], r[0] ^ k);
        EXPECT_EQ(s[1], r[1] ^ k);
        EXPECT_EQ(s[2], r[2] ^ s[1] ^ s[0] ^ k);
        brp_dump_unscramble(s.data(), s.size(), k);
        EXPECT_EQ(s, r) << "key " << (int)k;
    }
}

TEST(DumpKey, IsTheBuildSetting)
{
    EXPECT_EQ(brp_dump_scramble_key, (unsigned char)ZARN_DUMP_SCRAMBLE_KEY);
}

TEST(DumpWrite, UninitialisedRegionWritesNothing)
{
    zt::TempDir dir;
    std::vector<uint8_t> a(200, 0), b(200, 0);
    CaptureStderr();
    EXPECT_EQ(brp_dump_area(a.data(), b.data(), (dir / "d").c_str(), key), 0);
    EXPECT_EQ(GetCapturedStderr(), "brp_get_region_size was used without init of array\n");
    EXPECT_TRUE(zt::list_dir(dir.path()).empty());
}

TEST(DumpWrite, FileLayoutAndRelocations)
{
    zt::TempDir dir;
    Pair pair;
    std::string path = dir / "list.dump";
    ASSERT_EQ(pair.dump(path), 0);
    std::string file = zt::read_file(path);
    const uint8_t *f = (const uint8_t *)file.data();
    uint64_t size = pair.original.size();

    EXPECT_EQ(f[0], 28);
    EXPECT_EQ(load_u64(f + 1), size);
    EXPECT_EQ(load_u32(f + 9), reference_crc(pair.original.data(), size));
    Relocations relocs = dump_relocations(file);
    ASSERT_EQ(relocs.size(), list_region_relocations);
    ASSERT_EQ(file.size(), 21 + 16 * relocs.size() + size);

    std::set<uint64_t> offsets;
    uint64_t prev_end = 0;
    uintptr_t base = (uintptr_t)pair.a.data();
    for (auto &e : relocs) {
        EXPECT_GE(e.first, prev_end) << "increasing, not overlapping";
        prev_end = e.first + 8;
        EXPECT_EQ(load_u64(pair.original.data() + e.first), base + e.second) << "entry at " << e.first;
        offsets.insert(e.first);
    }
    uint64_t table = (uintptr_t)brp_rh_pointers_table(pair.original.data()) - base;
    for (uint64_t want : {(uint64_t)16, (uint64_t)24, table, table + 8, size - 8})
        EXPECT_TRUE(offsets.count(want)) << "offset " << want;

    // The same bytes as an encoder written straight from the format.
    EXPECT_EQ(file, encode_dump(pair.original, relocs, key));
}

TEST(DumpWrite, OnlyHeaderAddressesWhenTheRegionHoldsNoOthers)
{
    zt::TempDir dir;
    std::vector<uint8_t> a(300), b(300);
    for (auto *r : {&a, &b}) {
        brp_malloc_init2(r->data(), 300);
        memset(brp_malloc(r->data(), 40), 'x', 40);
    }
    ASSERT_EQ(brp_dump_area(a.data(), b.data(), (dir / "d").c_str(), key), 0);
    Relocations relocs = dump_relocations(zt::read_file(dir / "d"));
    ASSERT_EQ(relocs.size(), 1u);
    EXPECT_EQ(relocs[0], std::make_pair((uint64_t)16, (uint64_t)(67 + 40)));
}

TEST(DumpWrite, UnopenablePathGivesMinusOne)
{
    zt::TempDir dir;
    Pair pair;
    EXPECT_EQ(pair.dump(dir / "missing/dir/d"), -1);
}

// Runs in a child: a file size limit makes the writes fail part way (EFBIG). Exits 0 when
// the dump reported the failure.
void dump_with_file_size_limit(const std::string &path)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = 100;
    setrlimit(RLIMIT_FSIZE, &lim);
    Pair pair(100000);
    _exit(pair.dump(path) == -1 ? 0 : 1);
}

TEST(DumpWrite, WriteErrorGivesMinusOneAndKeepsTheOldFile)
{
    zt::TempDir dir;
    std::string path = dir / "d";
    zt::write_file(path, "old dump");
    EXPECT_EXIT(dump_with_file_size_limit(path), testing::ExitedWithCode(0), "");
    EXPECT_EQ(zt::read_file(path), "old dump");
    EXPECT_EQ(zt::list_dir(dir.path()), std::vector<std::string>{"d"}) << "no temporary file left";
}

// The checksum has no final XOR, so a region whose last four bytes are the big-endian
// checksum of the bytes before them sums to 0: a value every reader refuses. The writer
// reports it instead of leaving a file that cannot be read back.
TEST(DumpWrite, RegionWhoseChecksumIsZeroIsRefused)
{
    zt::TempDir dir;
    const uint64_t size = 200;
    std::vector<uint8_t> a(size), b;
    brp_malloc_init2(a.data(), size);
    uint32_t head = reference_crc(a.data(), size - 4);
    for (int i = 0; i < 4; i++)
        a[size - 4 + i] = (uint8_t)(head >> (24 - 8 * i));
    ASSERT_EQ(reference_crc(a.data(), size), 0u);
    b = a;
    std::string path = dir / "d";
    EXPECT_EQ(brp_dump_area(a.data(), b.data(), path.c_str(), key), -1);
    EXPECT_TRUE(zt::list_dir(dir.path()).empty()) << "no file that every reader refuses";
}

// Runs in a child: the region's header claims 2^31 bytes, but only its first page is
// there, with an inaccessible page behind it. Exits 0 when the dump refused the region
// without reading past its header.
void dump_region_claiming_two_gib(const std::string &path)
{
    long page = sysconf(_SC_PAGESIZE);
    uint8_t *r = (uint8_t *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED || mprotect(r + page, page, PROT_NONE) != 0)
        _exit(2);
    brp_malloc_init2(r, page);
    store_u64(r + 8, (uint64_t)1 << 31);
    int refused = brp_dump_area(r, r, path.c_str(), key) == -1;
    // The threadsafe death test runs this in a fresh copy of the test, whose own temporary
    // directory no destructor removes after _exit.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
    _exit(refused ? 0 : 1);
}

// Readers hold regions below 2^31 bytes only; a larger one would be written for nothing.
TEST(DumpWrite, RegionTooLargeForTheFormatIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zt::TempDir dir;
    std::string path = dir / "d";
    EXPECT_EXIT(dump_region_claiming_two_gib(path), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(zt::list_dir(dir.path()).empty());
}

TEST(DumpWrite, ReplacesAnEarlierDump)
{
    zt::TempDir dir;
    std::string path = dir / "d";
    zt::write_file(path, "old dump");
    Pair pair;
    ASSERT_EQ(pair.dump(path), 0);
    EXPECT_EQ(zt::read_file(path).size(), 21 + 16 * list_region_relocations + 400);
    EXPECT_EQ(zt::list_dir(dir.path()), std::vector<std::string>{"d"});
}

TEST(DumpRestore, RebasedAtAnotherAddress)
{
    zt::TempDir dir;
    Pair pair;
    std::string path = dir / "d";
    ASSERT_EQ(pair.dump(path), 0);
    Relocations relocs = dump_relocations(zt::read_file(path));

    uint8_t *r = (uint8_t *)brp_restore_dump(path.c_str(), key);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r, pair.a.data());
    std::vector<uint8_t> want = pair.original;
    for (auto &e : relocs)
        store_ptr(want.data() + e.first, r + e.second);
    EXPECT_EQ(std::vector<uint8_t>(r, r + want.size()), want);

    EXPECT_EQ(read_list(r, 400), "alpha beta gamma delta ");
    EXPECT_STREQ((const char *)brp_get_pointer_with_number(r, 1), "second root");
    // The restored region is a working heap.
    char *more = brp_strdup(r, "more");
    ASSERT_NE(more, nullptr);
    EXPECT_GT((uint8_t *)more, r);
    EXPECT_LT((uint8_t *)more, r + 400);
    free(r);
}

TEST(DumpRestore, WrongKeyIsRefused)
{
    zt::TempDir dir;
    Pair pair;
    ASSERT_EQ(pair.dump(dir / "d"), 0);
    EXPECT_EQ(brp_restore_dump((dir / "d").c_str(), (uint8_t)(key ^ 1)), nullptr);
    EXPECT_EQ(brp_restore_dump((dir / "missing").c_str(), key), nullptr);
}

TEST(DumpRestore, ShortImageIsJudgedByTheChecksum)
{
    zt::TempDir dir;
    std::vector<uint8_t> region(300);
    brp_malloc_init2(region.data(), 300);
    memset(brp_malloc(region.data(), 40), 'x', 40);
    // Choose the last byte so that its stored form is zero: cutting it off then loses
    // nothing, since the buffer starts zero-filled.
    std::string probe = encode_dump(region, {}, key);
    region.back() = (uint8_t)probe.back();
    std::string file = encode_dump(region, {}, key);
    ASSERT_EQ(file.back(), '\0');
    file.pop_back();
    zt::write_file(dir / "d", file);
    uint8_t *r = (uint8_t *)brp_restore_dump((dir / "d").c_str(), key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 300), region);
    free(r);

    // The stored bytes before it depend on the region's addresses: cut up to and including
    // the next non-zero one.
    while (file.size() > 1 && file.back() == '\0')
        file.pop_back();
    file.pop_back();
    zt::write_file(dir / "d", file);
    EXPECT_EQ(brp_restore_dump((dir / "d").c_str(), key), nullptr) << "a missing non-zero byte";
}

TEST(DumpRestore, DamagedFilesAreRefused)
{
    zt::TempDir dir;
    Pair pair;
    ASSERT_EQ(pair.dump(dir / "good"), 0);
    std::string good = zt::read_file(dir / "good");
    for (const auto &d : damages(400)) {
        SCOPED_TRACE(d.name);
        std::string bad = good;
        d.apply(bad);
        zt::write_file(dir / "bad", bad);
        CaptureStderr();
        EXPECT_EQ(brp_restore_dump((dir / "bad").c_str(), key), nullptr);
        EXPECT_EQ(GetCapturedStderr(), "") << "format checks are silent";
    }
    void *r = brp_restore_dump((dir / "good").c_str(), key);
    EXPECT_NE(r, nullptr) << "the good file still loads";
    free(r);
}

TEST(DumpRestore, RegionSizeFieldMustMatchTheImage)
{
    // A file with a valid checksum whose region claims to be larger than the image.
    zt::TempDir dir;
    std::vector<uint8_t> region(200);
    brp_malloc_init2(region.data(), 200);
    store_u64(region.data() + 8, 100000);
    zt::write_file(dir / "d", encode_dump(region, {}, key));
    EXPECT_EQ(brp_restore_dump((dir / "d").c_str(), key), nullptr);

    // A relocation entry that overwrites the size field once applied.
    store_u64(region.data() + 8, 200);
    zt::write_file(dir / "d", encode_dump(region, {{8, 56}}, key));
    EXPECT_EQ(brp_restore_dump((dir / "d").c_str(), key), nullptr);
    EXPECT_EQ(brp_create_mmap_dump((dir / "d").c_str(), (dir / "m").c_str()), -1);

    zt::write_file(dir / "d", encode_dump(region, {}, key));
    void *r = brp_restore_dump((dir / "d").c_str(), key);
    EXPECT_NE(r, nullptr);
    free(r);
}

// Regions at the builder's kind of places: high, 4 GiB apart, so that a pointer and its twin
// first differ in byte 4. A window starting inside such a pointer (its upper bytes) followed by
// a small number (here the byte that names the region's 2^40 block) can read as an address
// inside the region; only the real word points at the same offset in both regions.
TEST(DumpWrite, WindowInsideAPointerIsNoRelocation)
{
    const uint64_t size = 8u << 20;
    const uintptr_t places[][2] = {{0x3e0000000000ull, 0x3e0100000000ull}, {0x3f0000000000ull, 0x3f0100000000ull}};
    uint8_t *a = nullptr, *b = nullptr;
    for (const auto &pl : places) {
        void *pa = mmap((void *)pl[0], size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                        -1, 0);
        void *pb = mmap((void *)pl[1], size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                        -1, 0);
        if (pa == (void *)pl[0] && pb == (void *)pl[1]) {
            a = (uint8_t *)pa;
            b = (uint8_t *)pb;
            break;
        }
        if (pa != MAP_FAILED)
            munmap(pa, size);
        if (pb != MAP_FAILED)
            munmap(pb, size);
    }
    if (a == nullptr)
        GTEST_SKIP() << "no free place for the two regions";
    const uint64_t block_byte = ((uintptr_t)a >> 40) & 0xff;
    uint64_t record_off = 0, target_off = 0;
    for (uint8_t *r : {a, b}) {
        brp_malloc_init2(r, size);
        brp_make_pointers_table(r, 2);
        uint8_t *record = (uint8_t *)brp_calloc(r, 1, 16);
        uint8_t *target = (uint8_t *)brp_calloc(r, 1, 64);
        store_ptr(record, target);
        store_u64(record + 8, block_byte);
        brp_set_pointer_to_number(r, 0, record);
        record_off = record - r;
        target_off = target - r;
    }
    const std::vector<uint8_t> original(a, a + size);

    zt::TempDir dir;
    std::string path = dir / "d";
    ASSERT_EQ(brp_dump_area(a, b, path.c_str(), key), 0);
    munmap(a, size);
    munmap(b, size);
    Relocations relocs = dump_relocations(zt::read_file(path));
    EXPECT_NE(std::find(relocs.begin(), relocs.end(), std::make_pair(record_off, target_off)), relocs.end());
    for (auto &e : relocs)
        EXPECT_EQ(load_u64(original.data() + e.first), (uintptr_t)a + e.second) << "entry at " << e.first;

    uint8_t *r = (uint8_t *)brp_restore_dump(path.c_str(), key);
    ASSERT_NE(r, nullptr);
    const uint8_t *record = (const uint8_t *)brp_get_pointer_with_number(r, 0);
    ASSERT_EQ(record, r + record_off);
    EXPECT_EQ(load_ptr(record), r + target_off);
    EXPECT_EQ(load_u64(record + 8), block_byte);
    free(r);
}

TEST(DumpRestore, LastWordOfTheImageIsRelocated)
{
    zt::TempDir dir;
    std::vector<uint8_t> region(200);
    brp_malloc_init2(region.data(), 200);
    zt::write_file(dir / "d", encode_dump(region, {{192, 56}}, key));
    uint8_t *r = (uint8_t *)brp_restore_dump((dir / "d").c_str(), key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(load_ptr(r + 192), r + 56);
    free(r);
}

}  // namespace
