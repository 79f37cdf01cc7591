// The checksum of dump images: CRC-32 with polynomial 0x04C11DB7, most significant bit
// first, register starting at 0, no final XOR. "abc" gives 0x2C17398C, "123456789"
// 0x89A1897F.
//
// The value is the one of the byte-at-a-time table form
//   r = (r << 8) ^ T[(r >> 24) ^ byte];
// computed sixteen bytes per step through tables, or by carry-less multiplication where
// the CPU has it.
#pragma once

#include <stdint.h>

uint32_t brp_dump_crc32(const uint8_t *data, uint64_t n);

// Continues a checksum: brp_dump_crc32_update(brp_dump_crc32(a, n), b, m) is the checksum
// of the n bytes at a followed by the m bytes at b.
uint32_t brp_dump_crc32_update(uint32_t crc, const uint8_t *data, uint64_t n);

// The table form alone, sixteen bytes per step: what brp_dump_crc32_update uses on CPUs
// without carry-less multiplication (and for short data).
uint32_t brp_dump_crc32_sliced(uint32_t crc, const uint8_t *data, uint64_t n);
