// Reading dump files: the steps shared by brp_restore_dump and brp_create_mmap_dump.
#pragma once

#include <stdint.h>
#include <stdio.h>

struct brp_dump_info {
    uint64_t image_size;
    uint32_t image_crc;
    uint64_t reloc_count;
};

// Reads and checks the header of the dump file f (at its start) and leaves f at the image.
// Refuses (-1) a short header, a tag other than 28, a zero image_size or image_crc, an
// image_size that cannot be a region, and a relocation table longer than the file.
int brp_dump_read_header(FILE *f, brp_dump_info *info);

// Reads the image into dest (image_size bytes, zero-filled by the caller), unscrambles it
// with key, verifies the checksum and the region's own size field, and rebases every
// relocated word to base (the address at which dest will be used). Refuses (-1) an empty
// image, a checksum mismatch, and any relocation entry outside the image; dest then holds
// partial data that the caller discards.
int brp_dump_load_image(FILE *f, const brp_dump_info *info, uint8_t *dest, uintptr_t base, uint8_t key);
