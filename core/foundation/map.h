// The string-keyed hash map: field access for the library's own code and the forms that
// build a map inside a brp region.
//
// A map and its nodes may lie at any address inside a region, so every field is read and
// written through the unaligned helpers, never through a cast to a field struct.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/foundation/loadstore.h"
#include "zarn/foundation.h"

// map record (little-endian, unaligned).
enum {
    MAP_OFF_BUCKET_TABLE = 0,
    MAP_OFF_BUCKET_COUNT = 8,
    MAP_OFF_NODE_COUNT = 12,
    MAP_OFF_FOUND = 16,
    MAP_OFF_STAGED = 24,
    MAP_SIZE = 32,
};

// map_node (little-endian, unaligned).
enum {
    MAP_NODE_OFF_KEY_HASH = 0,
    MAP_NODE_OFF_RESERVED = 4,
    MAP_NODE_OFF_VALUE_AT = 8,
    MAP_NODE_OFF_NEXT = 16,
    MAP_NODE_OFF_KEY = 24,
};

static_assert(sizeof(map) == MAP_SIZE, "map is a 32-byte stored record");
static_assert(alignof(map) == 1, "map may lie at any address");
static_assert(offsetof(map_iter, bucket_index) == 0 && offsetof(map_iter, node) == 8, "map_iter layout");

static inline void *map_bucket_table(const map *m) { return load_ptr(m->bytes + MAP_OFF_BUCKET_TABLE); }
static inline uint32_t map_bucket_count(const map *m) { return load_u32(m->bytes + MAP_OFF_BUCKET_COUNT); }
static inline uint32_t map_node_count(const map *m) { return load_u32(m->bytes + MAP_OFF_NODE_COUNT); }
static inline void *map_found(const map *m) { return load_ptr(m->bytes + MAP_OFF_FOUND); }
static inline void map_set_found(map *m, const void *v) { store_ptr(m->bytes + MAP_OFF_FOUND, v); }
static inline uint64_t map_staged(const map *m) { return load_u64(m->bytes + MAP_OFF_STAGED); }
static inline void map_set_staged(map *m, uint64_t v) { store_u64(m->bytes + MAP_OFF_STAGED, v); }
// Address of the staged word, for passing to map_set_ with size 8.
static inline const void *map_staged_at(const map *m) { return m->bytes + MAP_OFF_STAGED; }

// The key hash: djb2 with XOR over at most the first 16 bytes, each byte taken as signed.
uint32_t map_key_hash(const char *key);

// The one insertion routine behind map_set_: region is the brp region that supplies the
// node and bucket table memory, or null for the heap. A map must take all its memory from
// one place; building one inside a region is for region builders (rule packs), whose maps
// are afterwards only read.
int map_set_in_(void *region, map *m, const char *key, const void *value, int32_t size);
int map_increment_int_in_(void *region, map *m, const char *key, int32_t size);
void map_remove_in_(void *region, map *m, const char *key);
void map_deinit_in_(void *region, map *m);
