// The word-at-a-time unscrambling, the fast checksum and the pieced loading of dump images
// against the plain byte-at-a-time forms, over random images of many sizes: nothing but
// speed may differ.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/dump_read.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region_layout.h"
#include "test_support.h"

using namespace storage_test;

namespace {

// Undoes the scrambling as the format describes it: from the last byte to the first, while
// the two bytes before are still in stored form.
void reference_unscramble(uint8_t *d, size_t n, uint8_t key)
{
    for (size_t i = n; i-- > 0;)
        d[i] = i < 2 ? d[i] ^ key : d[i] ^ d[i - 1] ^ d[i - 2] ^ key;
}

std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto &x : v)
        x = (uint8_t)rng();
    return v;
}

// Sizes that matter to the fast forms: every small size, both sides of the word, the
// 16- and 64-byte steps and the point where carry-less folding starts, both sides of the
// 128 KiB loading piece, and a few MiB.
std::vector<size_t> interesting_sizes()
{
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 100; n++)
        sizes.push_back(n);
    for (size_t around : {(size_t)127, (size_t)128, (size_t)255, (size_t)256, (size_t)257, (size_t)320, (size_t)1024})
        for (size_t d = 0; d < 3; d++)
            sizes.push_back(around + d);
    for (size_t chunk : {(size_t)128 << 10, (size_t)256 << 10})
        for (long d : {-9L, -8L, -1L, 0L, 1L, 2L, 7L, 63L})
            sizes.push_back((size_t)((long)chunk + d));
    sizes.push_back((3u << 20) + 5);
    return sizes;
}

TEST(DumpPasses, ChecksumEqualsTheBitwiseForm)
{
    std::mt19937_64 rng(11);
    for (size_t n : interesting_sizes()) {
        // A spare 16 bytes in front, to start the data at every alignment.
        std::vector<uint8_t> buf = random_bytes(rng, n + 16);
        size_t shift = rng() % 16;
        const uint8_t *d = buf.data() + shift;
        uint32_t want = reference_crc(d, n);
        ASSERT_EQ(brp_dump_crc32(d, n), want) << "size " << n << " at +" << shift;
        ASSERT_EQ(brp_dump_crc32_sliced(0, d, n), want) << "tables only, size " << n << " at +" << shift;
    }
}

TEST(DumpPasses, ChecksumContinuesAcrossPieces)
{
    std::mt19937_64 rng(12);
    for (size_t n : {(size_t)0, (size_t)1, (size_t)17, (size_t)300, (size_t)5000, (size_t)(1u << 20) + 3}) {
        std::vector<uint8_t> d = random_bytes(rng, n);
        uint32_t whole = reference_crc(d.data(), n);
        for (int trial = 0; trial < 20; trial++) {
            uint32_t crc = 0;
            for (size_t at = 0; at < n;) {
                size_t piece = std::min(n - at, (size_t)(rng() % 3 == 0 ? rng() % 8 : rng() % (n + 1)));
                crc = brp_dump_crc32_update(crc, d.data() + at, piece);
                at += piece;
            }
            ASSERT_EQ(crc, whole) << "size " << n << ", trial " << trial;
        }
    }
}

TEST(DumpPasses, UnscrambleEqualsTheBackwardForm)
{
    std::mt19937_64 rng(13);
    for (size_t n : interesting_sizes()) {
        uint8_t key = (uint8_t)rng();
        std::vector<uint8_t> stored = random_bytes(rng, n + 16);
        size_t shift = rng() % 16;
        std::vector<uint8_t> want = stored, got = stored;
        reference_unscramble(want.data() + shift, n, key);
        brp_dump_unscramble(got.data() + shift, n, key);
        ASSERT_EQ(got, want) << "size " << n << " at +" << shift << ", key " << (int)key;
    }
}

TEST(DumpPasses, UnscrambleInPiecesEqualsTheWhole)
{
    std::mt19937_64 rng(14);
    for (size_t n : {(size_t)1, (size_t)2, (size_t)3, (size_t)9, (size_t)40, (size_t)333, (size_t)70000}) {
        std::vector<uint8_t> stored = random_bytes(rng, n);
        for (int trial = 0; trial < 30; trial++) {
            uint8_t key = (uint8_t)rng();
            std::vector<uint8_t> want = stored, got = stored;
            reference_unscramble(want.data(), n, key);
            brp_unscrambler u;
            brp_unscramble_begin(&u, key);
            std::string cuts;
            for (size_t at = 0; at < n;) {
                // Pieces of 0 to 3 bytes often, to split the first two bytes and words.
                size_t piece = std::min(n - at, (size_t)(rng() % 2 ? rng() % 4 : rng() % (n + 1)));
                brp_unscramble_next(&u, got.data() + at, piece);
                at += piece;
                cuts += std::to_string(at) + " ";
            }
            ASSERT_EQ(got, want) << "size " << n << ", key " << (int)key << ", cuts " << cuts;
        }
    }
}

// brp_restore_dump done the plain way: the whole file read, undone backwards, summed bit
// by bit, then relocated with the same checks. Null where the library must refuse.
std::vector<uint8_t> reference_restore(const std::string &file, uint8_t key, uintptr_t base, bool *ok)
{
    *ok = false;
    const uint8_t *f = (const uint8_t *)file.data();
    if (file.size() < 21 || f[0] != 28)
        return {};
    uint64_t size = load_u64(f + 1), crc = load_u32(f + 9), count = load_u64(f + 13);
    if (size < BRP_MIN_REGION_SIZE || size > 0x7FFFFFFF || crc == 0 || count > (file.size() - 21) / 16)
        return {};
    uint64_t image = 21 + 16 * count;
    if (image >= file.size())
        return {};
    std::vector<uint8_t> r(size, 0);
    memcpy(r.data(), f + image, std::min<uint64_t>(size, file.size() - image));
    reference_unscramble(r.data(), size, key);
    if (reference_crc(r.data(), size) != crc)
        return {};
    for (uint64_t i = 0; i < count; i++) {
        uint64_t off = load_u64(f + 21 + 16 * i), target = load_u64(f + 29 + 16 * i);
        if (off > size - 8 || target >= size)
            return {};
        store_u64(r.data() + off, base + target);
    }
    if (load_u64(r.data() + 8) != size)
        return {};
    *ok = true;
    return r;
}

// A random image that passes as a region (its size field right), with random relocation
// entries, now and then one outside the image.
std::string random_dump(std::mt19937_64 &rng, size_t size, uint8_t key)
{
    std::vector<uint8_t> region = random_bytes(rng, size);
    store_u64(region.data() + 8, size);
    Relocations relocs;
    size_t count = rng() % 4 == 0 ? 0 : rng() % 40;
    for (size_t i = 0; i < count; i++)
        relocs.emplace_back(rng() % (size - 7), rng() % size);
    std::sort(relocs.begin(), relocs.end());
    if (count && rng() % 8 == 0)
        relocs.back().second = size + rng() % 3;
    return encode_dump(region, relocs, key);
}

TEST(DumpPasses, RestoreEqualsThePlainForm)
{
    zt::TempDir dir;
    std::mt19937_64 rng(15);
    std::string path = dir / "d", mmap_path = dir / "m";
    std::vector<size_t> sizes;
    for (size_t n : interesting_sizes())
        if (n >= BRP_MIN_REGION_SIZE)
            sizes.push_back(n);
    // Regions large enough for the buffer that is offered huge pages, whole and cut short.
    const size_t large = (5u << 20) + 3;
    sizes.push_back(large);
    sizes.push_back(large);
    int loaded = 0, refused = 0;
    for (size_t k = 0; k < sizes.size(); k++) {
        size_t size = sizes[k];
        uint8_t key = rng() % 2 ? brp_dump_scramble_key : (uint8_t)rng();
        std::string file = random_dump(rng, size, key);
        // Now and then an image cut short.
        if (k + 1 == sizes.size() || (k + 2 < sizes.size() && rng() % 5 == 0))
            file.resize(file.size() - 1 - rng() % std::min<size_t>(size, 300));
        zt::write_file(path, file);
        SCOPED_TRACE("size " + std::to_string(size) + ", file " + std::to_string(file.size()));

        uint8_t *r = (uint8_t *)brp_restore_dump(path.c_str(), key);
        bool ok;
        std::vector<uint8_t> want = reference_restore(file, key, (uintptr_t)r, &ok);
        ASSERT_EQ(r != nullptr, ok);
        if (r) {
            ASSERT_TRUE(std::equal(want.begin(), want.end(), r));
        }
        free(r);
        (ok ? loaded : refused)++;

        if (key != brp_dump_scramble_key)
            continue;
        // The converter loads through the same passes, into a shared file mapping.
        int rc = brp_create_mmap_dump(path.c_str(), mmap_path.c_str());
        ASSERT_EQ(rc == 0, ok);
        if (rc != 0)
            continue;
        std::string m = zt::read_file(mmap_path);
        ASSERT_EQ(m.size(), 32 + size);
        uintptr_t base = (uintptr_t)load_u64((const uint8_t *)m.data() + 8) + 32;
        want = reference_restore(file, key, base, &ok);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), (const uint8_t *)m.data() + 32));
    }
    EXPECT_GT(loaded, 20) << "the random files mostly load";
    EXPECT_GT(refused, 5) << "and some are refused";
}

// Region buffers are not zeroed by their allocator: the loader itself gives the bytes that
// the file lacks the value of stored zeros, whatever the buffer held.
TEST(DumpPasses, ImageCutShortLoadsIntoAnyBufferWhenTheMissingBytesWereZero)
{
    zt::TempDir dir;
    std::mt19937_64 rng(16);
    for (size_t size : {(size_t)300, (size_t)(128u << 10) + 1, (size_t)(6u << 20) + 1}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<uint8_t> region = random_bytes(rng, size);
        store_u64(region.data() + 8, size);
        // Choose the last bytes, first to last, so that their stored forms are zero; then
        // cut them off.
        for (size_t cut = 3; cut >= 1; cut--) {
            std::string probe = encode_dump(region, {}, brp_dump_scramble_key);
            region[size - cut] ^= (uint8_t)probe[probe.size() - cut];
        }
        std::string file = encode_dump(region, {}, brp_dump_scramble_key);
        ASSERT_EQ(file.substr(file.size() - 3), std::string(3, '\0'));
        file.resize(file.size() - 3);
        std::string path = dir / "d";
        zt::write_file(path, file);

        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        brp_dump_info info;
        ASSERT_EQ(brp_dump_read_header(fd, &info), 0);
        std::vector<uint8_t> dest(size, 0xFF);
        EXPECT_EQ(brp_dump_load_image(fd, &info, dest.data(), (uintptr_t)dest.data(), brp_dump_scramble_key), 0);
        close(fd);
        EXPECT_EQ(dest, region);

        uint8_t *r = (uint8_t *)brp_restore_dump(path.c_str(), brp_dump_scramble_key);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(std::equal(region.begin(), region.end(), r));
        free(r);
    }
}

}  // namespace
