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

// Turns n stored bytes back into the region's bytes, in place.
void brp_dump_unscramble(uint8_t *data, uint64_t n, uint8_t key);
