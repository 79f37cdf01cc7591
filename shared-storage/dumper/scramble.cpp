#include "shared-storage/dumper/scramble.h"

void brp_dump_unscramble(uint8_t *data, uint64_t n, uint8_t key)
{
    // Forwards, keeping the two previous stored bytes aside: the same result as undoing
    // from the last byte to the first, in one cache-friendly pass.
    uint8_t s1 = 0, s2 = 0;
    for (uint64_t i = 0; i < n; i++) {
        uint8_t s = data[i];
        data[i] = i < 2 ? (uint8_t)(s ^ key) : (uint8_t)(s ^ s1 ^ s2 ^ key);
        s2 = s1;
        s1 = s;
    }
}
