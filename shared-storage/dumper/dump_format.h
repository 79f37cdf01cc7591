// The two stored forms of a brp region. All integers are little-endian, fields follow each
// other without padding; they are read and written through core/foundation/loadstore.h.
//
// Dump file:
//   OFFSET          WIDTH           FIELD         MEANING
//   0               1               tag           28
//   1               8               image_size    size of the region (its region_size); never 0
//   9               4               image_crc     CRC-32 of the region before scrambling; never 0
//   13              8               reloc_count   number of relocation entries
//   21              16 x count      relocations   entries below, by increasing reloc_offset
//   21 + 16 x count image_size      image         the region, scrambled
//
// Relocation entry:
//   0               8               reloc_offset  offset of an 8-byte word holding an address
//                                                 into the region; reloc_offset + 8 <= image_size
//   8               8               reloc_target  that address minus the region's base;
//                                                 below image_size
//
// Mmap dump file (length 32 + region size):
//   0               4               tag           28
//   4               4               reserved      zero; ignored
//   8               8               mmap_ptr      address the file was prepared for; never null
//   16              8               data_offset   32
//   24              8               data_size     size of the region
//   32              data_size       data          the region, unscrambled, its addresses valid
//                                                 when data lies at mmap_ptr + 32
#pragma once

#include <stddef.h>
#include <stdint.h>

struct brp_dump_header {
    uint8_t tag;
    uint8_t image_size[8];
    uint8_t image_crc[4];
    uint8_t reloc_count[8];
};

struct brp_dump_reloc {
    uint8_t reloc_offset[8];
    uint8_t reloc_target[8];
};

struct brp_mmap_header {
    uint8_t tag[4];
    uint8_t reserved[4];
    uint8_t mmap_ptr[8];
    uint8_t data_offset[8];
    uint8_t data_size[8];
};

static_assert(sizeof(brp_dump_header) == 21, "dump header is 21 bytes");
static_assert(offsetof(brp_dump_header, tag) == 0, "tag at 0");
static_assert(offsetof(brp_dump_header, image_size) == 1, "image_size at 1");
static_assert(offsetof(brp_dump_header, image_crc) == 9, "image_crc at 9");
static_assert(offsetof(brp_dump_header, reloc_count) == 13, "reloc_count at 13");

static_assert(sizeof(brp_dump_reloc) == 16, "relocation entry is 16 bytes");
static_assert(offsetof(brp_dump_reloc, reloc_offset) == 0, "reloc_offset at 0");
static_assert(offsetof(brp_dump_reloc, reloc_target) == 8, "reloc_target at 8");

static_assert(sizeof(brp_mmap_header) == 32, "mmap dump header is 32 bytes");
static_assert(offsetof(brp_mmap_header, tag) == 0, "tag at 0");
static_assert(offsetof(brp_mmap_header, reserved) == 4, "reserved at 4");
static_assert(offsetof(brp_mmap_header, mmap_ptr) == 8, "mmap_ptr at 8");
static_assert(offsetof(brp_mmap_header, data_offset) == 16, "data_offset at 16");
static_assert(offsetof(brp_mmap_header, data_size) == 24, "data_size at 24");

enum : uint64_t {
    BRP_DUMP_TAG = 28,
    BRP_DUMP_HEADER_SIZE = sizeof(brp_dump_header),
    BRP_DUMP_RELOC_SIZE = sizeof(brp_dump_reloc),
    BRP_MMAP_HEADER_SIZE = sizeof(brp_mmap_header),
    // The unscrambling and checksum passes count in 32 bits: regions stay below 2^31 bytes.
    BRP_DUMP_MAX_IMAGE = 0x7FFFFFFF,
};

#define BRP_DH(field) offsetof(brp_dump_header, field)
#define BRP_DR(field) offsetof(brp_dump_reloc, field)
#define BRP_MH(field) offsetof(brp_mmap_header, field)
