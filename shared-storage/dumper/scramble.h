// Scrambling of dump images. With K the key, the stored bytes are
//   s[0] = r[0] ^ K, s[1] = r[1] ^ K, s[i] = r[i] ^ s[i-1] ^ s[i-2] ^ K,
// so every byte depends on the two stored bytes before it.
#pragma once

#include <stdint.h>

// The stored form of byte i of the region, given the stored forms of the two before it
// (ignored for i below 2).
static inline uint8_t brp_scramble_byte(uint64_t i, uint8_t r, uint8_t s1, uint8_t s2, uint8_t key)
{
    return i < 2 ? (uint8_t)(r ^ key) : (uint8_t)(r ^ s1 ^ s2 ^ key);
}

// Undoing the scrambling piece by piece, in place, for an image that arrives in parts.
// Undoing byte i needs the stored forms of bytes i-1 and i-2, which the previous part has
// already overwritten; the record keeps them.
struct brp_unscrambler {
    uint64_t done;  // bytes undone so far
    uint64_t last;  // the stored forms of the 8 bytes before the next, the latest on top
    uint8_t key;
};

void brp_unscramble_begin(brp_unscrambler *u, uint8_t key);
// Turns the next n stored bytes of the image back into the region's bytes, in place.
void brp_unscramble_next(brp_unscrambler *u, uint8_t *data, uint64_t n);

// Turns n stored bytes back into the region's bytes, in place.
void brp_dump_unscramble(uint8_t *data, uint64_t n, uint8_t key);
