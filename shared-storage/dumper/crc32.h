// The checksum of dump images: CRC-32 with polynomial 0x04C11DB7, most significant bit
// first, register starting at 0, no final XOR. "abc" gives 0x2C17398C, "123456789"
// 0x89A1897F.
#pragma once

#include <stdint.h>

uint32_t brp_dump_crc32(const uint8_t *data, uint64_t n);
