#include "shared-storage/dumper/crc32.h"

#include "core/foundation/loadstore.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t crc_poly = 0x04C11DB7u;

// T[k][b]: the register after feeding byte b followed by k zero bytes into a zero
// register. T[0] is the usual byte table; the others let sixteen bytes be fed at once,
// each byte looked up in the table of its distance from the end of the step.
struct crc_tables {
    uint32_t t[16][256];
};

constexpr crc_tables make_tables()
{
    crc_tables tables{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 0x80000000u) ? (r << 1) ^ crc_poly : r << 1;
        tables.t[0][i] = r;
    }
    for (int k = 1; k < 16; k++)
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t r = tables.t[k - 1][i];
            tables.t[k][i] = (r << 8) ^ tables.t[0][r >> 24];
        }
    return tables;
}

constexpr crc_tables tables = make_tables();

uint32_t crc_bytes(uint32_t r, const uint8_t *p, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        r = (r << 8) ^ tables.t[0][(r >> 24) ^ p[i]];
    return r;
}

// Sixteen bytes per step: the register is folded into the first four bytes (most
// significant first, as the bytes enter it), then every byte is looked up by its distance
// from the end of the step.
uint32_t crc_sliced(uint32_t r, const uint8_t *p, uint64_t n)
{
    const auto &t = tables.t;
    for (; n >= 16; p += 16, n -= 16) {
        uint32_t a = __builtin_bswap32(load_u32(p)) ^ r;
        uint32_t b = __builtin_bswap32(load_u32(p + 4));
        uint32_t c = __builtin_bswap32(load_u32(p + 8));
        uint32_t d = __builtin_bswap32(load_u32(p + 12));
        r = t[15][a >> 24] ^ t[14][(a >> 16) & 0xFF] ^ t[13][(a >> 8) & 0xFF] ^ t[12][a & 0xFF] ^
            t[11][b >> 24] ^ t[10][(b >> 16) & 0xFF] ^ t[9][(b >> 8) & 0xFF] ^ t[8][b & 0xFF] ^
            t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^
            t[3][d >> 24] ^ t[2][(d >> 16) & 0xFF] ^ t[1][(d >> 8) & 0xFF] ^ t[0][d & 0xFF];
    }
    return crc_bytes(r, p, n);
}

#if defined(__x86_64__)

// x^k mod P, as a polynomial of degree below 32 (bit i the coefficient of x^i).
constexpr uint64_t xpow_mod(unsigned k)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < k; i++) {
        r <<= 1;
        if (r & ((uint64_t)1 << 32))
            r ^= ((uint64_t)1 << 32) | crc_poly;
    }
    return r;
}

#define ZARN_CLMUL __attribute__((target("pclmul,ssse3")))

// A 16-byte block as a polynomial: the first byte's top bit is the coefficient of x^127.
ZARN_CLMUL static inline __m128i load_block(__m128i reverse, const uint8_t *q)
{
    return _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)q), reverse);
}

// x moved along by the distance whose constants k holds, plus the block next.
ZARN_CLMUL static inline __m128i fold_block(__m128i x, __m128i k, __m128i next)
{
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11), lo = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Folding with carry-less multiplication. A 16-byte block, read most significant byte
// first, is a polynomial of degree below 128; the checksum of a message M is
// M(x) * x^32 mod P, and with no initial value or final XOR it is linear, so any
// polynomial congruent to M modulo P gives the same checksum. Four accumulators each take
// every fourth block: moving one 64 bytes further along is a multiplication by x^512, done
// as hi * (x^576 mod P) + lo * (x^512 mod P), which fits 128 bits again. At the end the
// accumulators are folded into one, whose 16 bytes are fed to the table form with the
// register at 0 (that computes exactly X(x) * x^32 mod P), and the register then goes on
// over the bytes that were left.
ZARN_CLMUL uint32_t crc_clmul(uint32_t r, const uint8_t *p, uint64_t n)
{
    // Only whole 64-byte steps; the caller runs the rest through the tables.
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k512 = _mm_set_epi64x((long long)xpow_mod(576), (long long)xpow_mod(512));
    const __m128i k128 = _mm_set_epi64x((long long)xpow_mod(192), (long long)xpow_mod(128));
    __m128i x0 = load_block(reverse, p), x1 = load_block(reverse, p + 16);
    __m128i x2 = load_block(reverse, p + 32), x3 = load_block(reverse, p + 48);
    // The register so far is the start of the message: it enters the first block's top
    // 32 bits (M * x^32 mod P + the next bits is congruent to feeding them after it).
    x0 = _mm_xor_si128(x0, _mm_set_epi32((int)r, 0, 0, 0));
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x0 = fold_block(x0, k512, load_block(reverse, p));
        x1 = fold_block(x1, k512, load_block(reverse, p + 16));
        x2 = fold_block(x2, k512, load_block(reverse, p + 32));
        x3 = fold_block(x3, k512, load_block(reverse, p + 48));
    }
    __m128i x = fold_block(x0, k128, x1);
    x = fold_block(x, k128, x2);
    x = fold_block(x, k128, x3);
    uint8_t block[16];
    _mm_storeu_si128((__m128i *)block, _mm_shuffle_epi8(x, reverse));
    return crc_bytes(0, block, 16);
}

#define ZARN_VPCLMUL __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3")))

// The same folding, four blocks per vector where the CPU multiplies four pairs at once:
// sixteen accumulated blocks, each moved 256 bytes along per step, then folded into one
// 16-byte block in message order.
ZARN_VPCLMUL uint32_t crc_vpclmul(uint32_t r, const uint8_t *p, uint64_t n)
{
    // Only whole 256-byte steps. The constant vectors are built from scalars, and the
    // blocks taken out through memory: GCC 12 warns about the broadcast and extract
    // intrinsics.
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i reverse4 = _mm512_set_epi64(0x0001020304050607ll, 0x08090A0B0C0D0E0Fll, 0x0001020304050607ll,
                                              0x08090A0B0C0D0E0Fll, 0x0001020304050607ll, 0x08090A0B0C0D0E0Fll,
                                              0x0001020304050607ll, 0x08090A0B0C0D0E0Fll);
    const long long hi = (long long)xpow_mod(2048 + 64), lo = (long long)xpow_mod(2048);
    const __m512i k2048 = _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
    const __m128i k128 = _mm_set_epi64x((long long)xpow_mod(192), (long long)xpow_mod(128));
    __m512i acc[4];
    for (int j = 0; j < 4; j++)
        acc[j] = _mm512_shuffle_epi8(_mm512_loadu_si512((const void *)(p + 64 * j)), reverse4);
    acc[0] = _mm512_xor_si512(acc[0], _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (int)r, 0, 0, 0));
    p += 256;
    n -= 256;
    for (; n >= 256; p += 256, n -= 256)
        for (int j = 0; j < 4; j++) {
            __m512i next = _mm512_shuffle_epi8(_mm512_loadu_si512((const void *)(p + 64 * j)), reverse4);
            acc[j] = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc[j], k2048, 0x11),
                                               _mm512_clmulepi64_epi128(acc[j], k2048, 0x00), next, 0x96);
        }
    // The sixteen blocks in message order: vector j holds blocks 4j to 4j + 3.
    uint8_t lanes[256];
    for (int j = 0; j < 4; j++)
        _mm512_storeu_si512((void *)(lanes + 64 * j), acc[j]);
    __m128i blocks[16];
    for (int j = 0; j < 16; j++)
        blocks[j] = _mm_loadu_si128((const __m128i *)(lanes + 16 * j));
    __m128i x = blocks[0];
    for (int j = 1; j < 16; j++)
        x = fold_block(x, k128, blocks[j]);
    uint8_t block[16];
    _mm_storeu_si128((__m128i *)block, _mm_shuffle_epi8(x, reverse));
    return crc_bytes(0, block, 16);
}

bool have_vpclmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul");
}

bool have_clmul()
{
    // Cheap after the first call; needed before the library's constructors have run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

#endif

}  // namespace

uint32_t brp_dump_crc32_update(uint32_t crc, const uint8_t *data, uint64_t n)
{
#if defined(__x86_64__)
    if (n >= 1024 && have_vpclmul()) {
        uint64_t whole = n & ~(uint64_t)255;
        crc = crc_vpclmul(crc, data, whole);
        data += whole;
        n -= whole;
    }
    if (n >= 128 && have_clmul()) {
        uint64_t whole = n & ~(uint64_t)63;
        crc = crc_clmul(crc, data, whole);
        data += whole;
        n -= whole;
    }
#endif
    return crc_sliced(crc, data, n);
}

uint32_t brp_dump_crc32_sliced(uint32_t crc, const uint8_t *data, uint64_t n)
{
    return crc_sliced(crc, data, n);
}

uint32_t brp_dump_crc32(const uint8_t *data, uint64_t n)
{
    return brp_dump_crc32_update(0, data, n);
}
