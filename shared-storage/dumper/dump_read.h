// Reading dump files: the steps shared by brp_restore_dump and brp_create_mmap_dump.
#pragma once

#include <stdint.h>

struct brp_dump_info {
    uint64_t image_size;
    uint32_t image_crc;
    uint64_t reloc_count;
    uint64_t image_offset;  // where the image starts in the file, after the table
};

// Reads up to n bytes at offset with pread, continuing after short and interrupted reads;
// the count read (short only at the end of the file or on an error).
uint64_t brp_dump_read_at(int fd, uint8_t *buf, uint64_t n, uint64_t offset);

// Reads and checks the header of the dump file open at fd (read with pread, so the file
// position does not matter). Refuses (-1) a short header, a tag other than 28, a zero
// image_size or image_crc, an image_size that cannot be a region, and a relocation table
// longer than the file.
int brp_dump_read_header(int fd, brp_dump_info *info);

// Reads the image into dest (image_size bytes, of any contents), unscrambles it
// with key, verifies the checksum and the region's own size field, and rebases every
// relocated word to base (the address at which dest will be used). An image cut short is
// left to the checksum: the missing bytes are set to stored zeros. Refuses (-1) an image of
// which not a byte can be read, a checksum mismatch, a relocation table that cannot be
// read whole, and any relocation entry outside the image; dest then holds partial data
// that the caller discards.
int brp_dump_load_image(int fd, const brp_dump_info *info, uint8_t *dest, uintptr_t base, uint8_t key);
