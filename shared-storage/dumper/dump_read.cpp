// Reading a dump file into a heap buffer.
#include "shared-storage/dumper/dump_read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/loadstore.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region_layout.h"
#include "zarn/brp.h"

// The image is read, unscrambled and summed in pieces of this size, so that each piece is
// still in the cache for the second and third pass.
static const uint64_t load_chunk = 128 * 1024;
// Relocation entries read at once.
static const uint64_t reloc_block = 256;

uint64_t brp_dump_read_at(int fd, uint8_t *buf, uint64_t n, uint64_t offset)
{
    uint64_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, (size_t)(n - got), (off_t)(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (uint64_t)r;
    }
    return got;
}

int brp_dump_read_header(int fd, brp_dump_info *info)
{
    uint8_t header[BRP_DUMP_HEADER_SIZE];
    if (brp_dump_read_at(fd, header, sizeof header, 0) != sizeof header)
        return -1;
    info->image_size = load_u64(header + BRP_DH(image_size));
    info->image_crc = load_u32(header + BRP_DH(image_crc));
    info->reloc_count = load_u64(header + BRP_DH(reloc_count));
    if (header[BRP_DH(tag)] != BRP_DUMP_TAG || info->image_size == 0 || info->image_crc == 0)
        return -1;
    // Every region is at least a header, a block header and a byte, and below 2^31 bytes.
    if (info->image_size < BRP_MIN_REGION_SIZE || info->image_size > BRP_DUMP_MAX_IMAGE)
        return -1;
    // The table must lie in the file; this also keeps the image offset from overflowing.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < (off_t)BRP_DUMP_HEADER_SIZE)
        return -1;
    uint64_t room = (uint64_t)st.st_size - BRP_DUMP_HEADER_SIZE;
    if (info->reloc_count > room / BRP_DUMP_RELOC_SIZE)
        return -1;
    info->image_offset = BRP_DUMP_HEADER_SIZE + info->reloc_count * BRP_DUMP_RELOC_SIZE;
    return 0;
}

int brp_dump_load_image(int fd, const brp_dump_info *info, uint8_t *dest, uintptr_t base, uint8_t key)
{
    uint64_t size = info->image_size;
    // One pass over the image in cache-sized pieces: read, unscramble, sum. What the file
    // does not hold counts as stored zeros.
    brp_unscrambler u;
    brp_unscramble_begin(&u, key);
    uint32_t crc = 0;
    uint64_t read_total = 0;
    bool at_end = false;
    for (uint64_t at = 0; at < size; at += load_chunk) {
        uint64_t n = size - at < load_chunk ? size - at : load_chunk;
        uint64_t got = at_end ? 0 : brp_dump_read_at(fd, dest + at, n, info->image_offset + at);
        read_total += got;
        at_end = got < n;
        if (got < n)
            memset(dest + at + got, 0, (size_t)(n - got));
        brp_unscramble_next(&u, dest + at, n);
        crc = brp_dump_crc32_update(crc, dest + at, n);
    }
    if (read_total == 0 || crc != info->image_crc)
        return -1;

    uint8_t entries[reloc_block * BRP_DUMP_RELOC_SIZE];
    for (uint64_t i = 0; i < info->reloc_count; i += reloc_block) {
        uint64_t count = info->reloc_count - i < reloc_block ? info->reloc_count - i : reloc_block;
        uint64_t bytes = count * BRP_DUMP_RELOC_SIZE;
        if (brp_dump_read_at(fd, entries, bytes, BRP_DUMP_HEADER_SIZE + i * BRP_DUMP_RELOC_SIZE) != bytes)
            return -1;
        for (uint64_t j = 0; j < count; j++) {
            const uint8_t *entry = entries + j * BRP_DUMP_RELOC_SIZE;
            uint64_t offset = load_u64(entry + BRP_DR(reloc_offset));
            uint64_t target = load_u64(entry + BRP_DR(reloc_target));
            // The checksum does not cover the table: an entry outside the image is damage.
            if (offset > size - 8 || target >= size)
                return -1;
            store_u64(dest + offset, (uint64_t)base + target);
        }
    }
    // The region's own size must be the image's, or the allocator would walk past it.
    // Checked last: a relocation entry may overwrite the field.
    if (brp_rh_region_size(dest) != size)
        return -1;
    return 0;
}

// A buffer for a region of size bytes, released with free. Large ones are aligned to 2 MiB
// and offered huge pages: faulting in fresh memory 4 KiB at a time costs more than reading,
// unscrambling and summing it. Not zeroed: the loader writes every byte.
static uint8_t *alloc_region_buffer(uint64_t size)
{
    const uint64_t huge = (uint64_t)2 << 20;
    if (size < 2 * huge)
        return (uint8_t *)malloc((size_t)size);
    uint64_t rounded = (size + huge - 1) & ~(huge - 1);
    uint8_t *buffer = (uint8_t *)aligned_alloc((size_t)huge, (size_t)rounded);
    // Only a hint: where huge pages are off or scarce the buffer keeps small pages.
    if (buffer)
        madvise(buffer, (size_t)rounded, MADV_HUGEPAGE);
    return buffer;
}

ZARN_API void *brp_restore_dump(const char *path, unsigned char key)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    brp_dump_info info;
    if (brp_dump_read_header(fd, &info) != 0) {
        close(fd);
        return nullptr;
    }
    uint8_t *buffer = alloc_region_buffer(info.image_size);
    if (!buffer) {
        close(fd);
        return nullptr;
    }
    if (brp_dump_load_image(fd, &info, buffer, (uintptr_t)buffer, key) != 0) {
        close(fd);
        free(buffer);
        return nullptr;
    }
    close(fd);
    return buffer;
}
