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

// Readies fuzzed dump file bytes. Returns false for a header asking for an image of more than
// 1 MiB that the file does not hold: legal, but the reader then allocates and scans that much,
// which only slows the search down. With bit 0 of mode set, the stored checksum is made to fit
// the image, so damaged headers and relocation tables get past it.
inline bool prepare_dump(uint8_t mode, std::vector<uint8_t> &file)
{
    if (file.size() >= 9 && load_u64(file.data() + 1) > (1u << 20))
        return false;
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
    return true;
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
