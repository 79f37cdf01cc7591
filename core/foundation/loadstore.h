// Unaligned little-endian loads and stores.
//
// Regions, dump files and the pd database are packed byte streams with no alignment at all:
// every multi-byte field is read and written through these helpers, never through a cast.
#pragma once

#include <stdint.h>
#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored data is little-endian; only such hosts are supported");

static inline uint16_t load_u16(const uint8_t *p) { uint16_t v; memcpy(&v, p, sizeof v); return v; }
static inline uint32_t load_u32(const uint8_t *p) { uint32_t v; memcpy(&v, p, sizeof v); return v; }
static inline uint64_t load_u64(const uint8_t *p) { uint64_t v; memcpy(&v, p, sizeof v); return v; }
static inline int32_t load_i32(const uint8_t *p) { return (int32_t)load_u32(p); }
static inline int64_t load_i64(const uint8_t *p) { return (int64_t)load_u64(p); }
static inline void *load_ptr(const uint8_t *p) { return (void *)(uintptr_t)load_u64(p); }

static inline void store_u16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof v); }
static inline void store_u32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }
static inline void store_u64(uint8_t *p, uint64_t v) { memcpy(p, &v, sizeof v); }
static inline void store_ptr(uint8_t *p, const void *v) { store_u64(p, (uint64_t)(uintptr_t)v); }
