// Helpers of the storage fuzzers: a private scratch directory, and bounded exercise of a
// region that a reader accepted.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/foundation/loadstore.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/scramble.h"

#include "shared-storage/region_layout.h"
#include "zarn/brp.h"

namespace storage_fuzz {

inline const std::string &scratch_dir()
{
    static std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zarn-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            abort();
        return tmpl;
    }();
    return dir;
}

inline void write_bytes(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

// The image size the harness, not the input, decides once the recorded one leaves the file
// far behind: a mutated size field is mostly a huge number, and a reader then allocates,
// unscrambles and sums that much zero tail, which only slows the search down. A recorded
// size up to near_slack past the image bytes the file holds stays as it is (so seeds and
// near misses keep their own); a larger one picks one of the sizes below by its value.
// Each entry stands for a case the readers treat apart: below the smallest region, a tail
// the file lacks, an image of two load pieces whose second lies wholly past the file's end,
// and sizes the header check refuses.
enum : uint64_t { near_slack = 4096 };

inline uint64_t picked_image_size(uint64_t recorded, uint64_t held)
{
    switch (recorded % 16) {
    case 0: return 0;
    case 1: return BRP_MIN_REGION_SIZE - 1;
    case 2: return BRP_MIN_REGION_SIZE;
    case 3: return held / 2;
    case 4: return held + 1;
    case 5: return held * 2 + 8;
    case 6: return (uint64_t)128 * 1024 + 8;  // two load pieces, the second past the end
    case 7: return (uint64_t)0x7FFFFFFF + 1;  // above the largest region
    case 8: return UINT64_MAX;
    default: return held + 8 * (recorded % 16);
    }
}

// Readies fuzzed dump file bytes: the image size as above, then with bit 0 of mode set the
// stored checksum is made to fit the image, so damaged headers and relocation tables get
// past it.
inline void prepare_dump(uint8_t mode, std::vector<uint8_t> &file)
{
    if (file.size() < 9)
        return;
    uint64_t recorded = load_u64(file.data() + 1);
    uint64_t held = 0;
    if (file.size() >= 21) {
        uint64_t count = load_u64(file.data() + 13);
        if (count < file.size() / 16 && 21 + 16 * count <= file.size())
            held = file.size() - (21 + 16 * count);
    }
    if (recorded > held + near_slack)
        store_u64(file.data() + 1, picked_image_size(recorded, held));
    if ((mode & 1) && file.size() >= 21) {
        uint64_t image_size = load_u64(file.data() + 1);
        uint64_t count = load_u64(file.data() + 13);
        uint64_t start = 21 + 16 * count;
        if (count < file.size() / 16 && start <= file.size() && image_size <= file.size() - start) {
            std::vector<uint8_t> image(file.begin() + (long)start, file.begin() + (long)(start + image_size));
            brp_dump_unscramble(image.data(), image.size(), brp_dump_scramble_key);
            store_u32(file.data() + 9, brp_dump_crc32(image.data(), image.size()));
        }
    }
}

// Uses a region that a reader accepted the way a loader would: its size, its entries, a few
// allocations and releases. None of it may leave the region (ASan watches). The unchecked
// forms are used when the region is not initialised, to keep the run quiet.
inline void exercise_region(void *region, uint64_t size)
{
    if (brp_rh_region_size((const uint8_t *)region) != size)
        abort();
    if (brp_get_alloc_alg(region) != 0)
        return;
    volatile uintptr_t sink = 0;
    for (uint64_t i = 0; i < 4; i++)
        sink = sink + (uintptr_t)brp_get_pointer_with_number(region, i);
    sink = sink + brp_get_free(region) + brp_get_inuse(region);
    void *a = brp_malloc(region, 3);
    void *b = brp_calloc(region, 2, 9);
    char *c = brp_strdup(region, "fuzz");
    brp_set_pointer_to_number(region, 0, c);
    void *d = brp_realloc(region, a, 40);
    brp_free(region, b);
    brp_free(region, d ? d : a);
    void *h = nullptr;
    void *p = brp_get_next_region_info(region, nullptr, &h);
    for (int i = 0; p && i < 64; i++)
        p = brp_get_next_region_info(region, p, &h);
}

}  // namespace storage_fuzz
