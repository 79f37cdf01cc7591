// Reading a dump file into a heap buffer.
#include "shared-storage/dumper/dump_read.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "core/foundation/loadstore.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region_layout.h"
#include "zarn/brp.h"

int brp_dump_read_header(FILE *f, brp_dump_info *info)
{
    uint8_t header[BRP_DUMP_HEADER_SIZE];
    if (fread(header, 1, sizeof header, f) != sizeof header)
        return -1;
    info->image_size = load_u64(header + BRP_DH(image_size));
    info->image_crc = load_u32(header + BRP_DH(image_crc));
    info->reloc_count = load_u64(header + BRP_DH(reloc_count));
    if (header[BRP_DH(tag)] != BRP_DUMP_TAG || info->image_size == 0 || info->image_crc == 0)
        return -1;
    // Every region is at least a header, a block header and a byte, and below 2^31 bytes.
    if (info->image_size < BRP_MIN_REGION_SIZE || info->image_size > BRP_DUMP_MAX_IMAGE)
        return -1;
    // The table must lie in the file; this also keeps the seek below from overflowing.
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < (off_t)BRP_DUMP_HEADER_SIZE)
        return -1;
    uint64_t room = (uint64_t)st.st_size - BRP_DUMP_HEADER_SIZE;
    if (info->reloc_count > room / BRP_DUMP_RELOC_SIZE)
        return -1;
    if (fseeko(f, (off_t)(info->reloc_count * BRP_DUMP_RELOC_SIZE), SEEK_CUR) != 0)
        return -1;
    return 0;
}

int brp_dump_load_image(FILE *f, const brp_dump_info *info, uint8_t *dest, uintptr_t base, uint8_t key)
{
    uint64_t size = info->image_size;
    // A short image is left to the checksum: the missing bytes stay zero.
    if (fread(dest, 1, size, f) == 0)
        return -1;
    if (fseeko(f, (off_t)BRP_DUMP_HEADER_SIZE, SEEK_SET) != 0)
        return -1;
    brp_dump_unscramble(dest, size, key);
    if (brp_dump_crc32(dest, size) != info->image_crc)
        return -1;
    for (uint64_t i = 0; i < info->reloc_count; i++) {
        uint8_t entry[BRP_DUMP_RELOC_SIZE];
        if (fread(entry, 1, sizeof entry, f) != sizeof entry)
            return -1;
        uint64_t offset = load_u64(entry + BRP_DR(reloc_offset));
        uint64_t target = load_u64(entry + BRP_DR(reloc_target));
        // The checksum does not cover the table: an entry outside the image is damage.
        if (offset > size - 8 || target >= size)
            return -1;
        store_u64(dest + offset, (uint64_t)base + target);
    }
    // The region's own size must be the image's, or the allocator would walk past it.
    // Checked last: a relocation entry may overwrite the field.
    if (brp_rh_region_size(dest) != size)
        return -1;
    return 0;
}

ZARN_API void *brp_restore_dump(const char *path, unsigned char key)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    brp_dump_info info;
    if (brp_dump_read_header(f, &info) != 0) {
        fclose(f);
        return nullptr;
    }
    uint8_t *buffer = (uint8_t *)calloc(1, info.image_size);
    if (!buffer) {
        fclose(f);
        return nullptr;
    }
    if (brp_dump_load_image(f, &info, buffer, (uintptr_t)buffer, key) != 0) {
        fclose(f);
        free(buffer);
        return nullptr;
    }
    fclose(f);
    return buffer;
}
