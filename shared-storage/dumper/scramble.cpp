#include "shared-storage/dumper/scramble.h"

#include "core/foundation/loadstore.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__x86_64__)
#define ZARN_AVX2 __attribute__((target("avx2")))

// Thirty-two bytes at a time where the CPU has AVX2, as undo16 below does sixteen. The
// byte shifts work within 16-byte lanes, so the bytes that shift into each lane come from
// a vector of the lane before: the previous vector's upper lane, and the current vector's
// lower lane.
ZARN_AVX2 static __m256i undo32(__m256i v, __m256i before, __m256i keyv)
{
    __m256i lanes_before = _mm256_permute2x128_si256(before, v, 0x21);
    __m256i s1 = _mm256_alignr_epi8(v, lanes_before, 15);
    __m256i s2 = _mm256_alignr_epi8(v, lanes_before, 14);
    return _mm256_xor_si256(_mm256_xor_si256(v, keyv), _mm256_xor_si256(s1, s2));
}

// Undoes whole 128-byte steps from data; the stored word before data is *last, and is
// the last stored word of the steps on return. Returns the bytes undone.
ZARN_AVX2 static uint64_t unscramble_avx2(uint8_t *data, uint64_t n, uint64_t *last, uint8_t key)
{
    const __m256i keyv = _mm256_set1_epi8((char)key);
    __m256i prev = _mm256_set_epi64x((long long)*last, 0, 0, 0);
    uint64_t i = 0;
    for (; i + 128 <= n; i += 128) {
        __m256i *q = (__m256i *)(data + i);
        __m256i v0 = _mm256_loadu_si256(q), v1 = _mm256_loadu_si256(q + 1);
        __m256i v2 = _mm256_loadu_si256(q + 2), v3 = _mm256_loadu_si256(q + 3);
        _mm256_storeu_si256(q, undo32(v0, prev, keyv));
        _mm256_storeu_si256(q + 1, undo32(v1, v0, keyv));
        _mm256_storeu_si256(q + 2, undo32(v2, v1, keyv));
        _mm256_storeu_si256(q + 3, undo32(v3, v2, keyv));
        prev = v3;
    }
    *last = (uint64_t)_mm256_extract_epi64(prev, 3);
    return i;
}

static bool have_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

#if defined(__SSE2__)
// Sixteen stored bytes v undone, before the vector of the sixteen stored bytes before them.
static inline __m128i undo16(__m128i v, __m128i before, __m128i keyv)
{
    __m128i s1 = _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(before, 15));
    __m128i s2 = _mm_or_si128(_mm_slli_si128(v, 2), _mm_srli_si128(before, 14));
    return _mm_xor_si128(_mm_xor_si128(v, keyv), _mm_xor_si128(s1, s2));
}
#endif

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
#if defined(__x86_64__)
    if (n - i >= 256 && have_avx2())
        i += unscramble_avx2(data + i, n - i, &last, key);
#endif
#if defined(__SSE2__)
    // The same sixteen bytes at a time: byte shifts of the stored vector, with the bytes
    // that shift in taken from the previous one.
    if (i + 64 <= n) {
        const __m128i keyv = _mm_set1_epi8((char)key);
        __m128i prev = _mm_set_epi64x((long long)last, 0);
        for (; i + 64 <= n; i += 64) {
            __m128i *q = (__m128i *)(data + i);
            __m128i v0 = _mm_loadu_si128(q), v1 = _mm_loadu_si128(q + 1);
            __m128i v2 = _mm_loadu_si128(q + 2), v3 = _mm_loadu_si128(q + 3);
            _mm_storeu_si128(q, undo16(v0, prev, keyv));
            _mm_storeu_si128(q + 1, undo16(v1, v0, keyv));
            _mm_storeu_si128(q + 2, undo16(v2, v1, keyv));
            _mm_storeu_si128(q + 3, undo16(v3, v2, keyv));
            prev = v3;
        }
        last = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(prev, prev));
    }
#endif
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
