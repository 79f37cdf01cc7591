#include "shared-storage/dumper/scramble.h"

#include "core/foundation/loadstore.h"

void brp_unscramble_begin(brp_unscrambler *u, uint8_t key)
{
    u->done = 0;
    u->last = 0;
    u->key = key;
}

// Forwards, keeping the stored bytes before the current one aside: the same result as
// undoing from the last byte to the first, in one cache-friendly pass. Byte i needs only
// stored bytes, so eight bytes are undone at once: in a little-endian word of stored bytes
// S, (S << 8) holds each byte's predecessor and (S << 16) the one before that, with the
// bytes that shift in taken from the previous word.
void brp_unscramble_next(brp_unscrambler *u, uint8_t *data, uint64_t n)
{
    uint8_t key = u->key;
    uint64_t last = u->last;
    uint64_t i = 0;
    // The first two bytes of the image have no predecessors to fold in.
    for (; i < n && u->done + i < 2; i++) {
        uint8_t s = data[i];
        data[i] = (uint8_t)(s ^ key);
        last = (last >> 8) | ((uint64_t)s << 56);
    }
    const uint64_t keys = 0x0101010101010101ull * key;
    for (; i + 32 <= n; i += 32) {
        uint64_t s0 = load_u64(data + i), s1 = load_u64(data + i + 8);
        uint64_t s2 = load_u64(data + i + 16), s3 = load_u64(data + i + 24);
        store_u64(data + i, s0 ^ (s0 << 8 | last >> 56) ^ (s0 << 16 | last >> 48) ^ keys);
        store_u64(data + i + 8, s1 ^ (s1 << 8 | s0 >> 56) ^ (s1 << 16 | s0 >> 48) ^ keys);
        store_u64(data + i + 16, s2 ^ (s2 << 8 | s1 >> 56) ^ (s2 << 16 | s1 >> 48) ^ keys);
        store_u64(data + i + 24, s3 ^ (s3 << 8 | s2 >> 56) ^ (s3 << 16 | s2 >> 48) ^ keys);
        last = s3;
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t s = load_u64(data + i);
        store_u64(data + i, s ^ (s << 8 | last >> 56) ^ (s << 16 | last >> 48) ^ keys);
        last = s;
    }
    for (; i < n; i++) {
        uint8_t s = data[i];
        data[i] = (uint8_t)(s ^ (last >> 56) ^ (last >> 48) ^ key);
        last = (last >> 8) | ((uint64_t)s << 56);
    }
    u->last = last;
    u->done += n;
}

void brp_dump_unscramble(uint8_t *data, uint64_t n, uint8_t key)
{
    brp_unscrambler u;
    brp_unscramble_begin(&u, key);
    brp_unscramble_next(&u, data, n);
}
