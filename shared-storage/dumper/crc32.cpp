#include "shared-storage/dumper/crc32.h"

namespace {

struct crc_table {
    uint32_t t[256];
};

constexpr crc_table make_table()
{
    crc_table table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table.t[i] = r;
    }
    return table;
}

constexpr crc_table table = make_table();

}  // namespace

uint32_t brp_dump_crc32(const uint8_t *data, uint64_t n)
{
    uint32_t r = 0;
    for (uint64_t i = 0; i < n; i++)
        r = (r << 8) ^ table.t[(r >> 24) ^ data[i]];
    return r;
}
