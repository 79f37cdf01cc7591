// String-keyed hash map: a chained hash table whose bucket count is a power of two and
// doubles as keys are added; each key and its value live in one allocation.
//
// Maps inside brp regions were built by other processes with this same hash, node layout and
// growth procedure, so all three are fixed: a lookup must land in the bucket the builder
// chose, and iteration order follows from the growth procedure.
#include "core/foundation/map.h"

#include <stdlib.h>
#include <string.h>

#include "core/foundation/region_mem.h"

// Growing beyond this many buckets would overflow the 32-bit count.
static constexpr uint32_t max_buckets = 0x80000000u;

static void set_table(map *m, void *table, uint32_t count)
{
    store_ptr(m->bytes + MAP_OFF_BUCKET_TABLE, table);
    store_u32(m->bytes + MAP_OFF_BUCKET_COUNT, count);
}

static void set_node_count(map *m, uint32_t n) { store_u32(m->bytes + MAP_OFF_NODE_COUNT, n); }

static uint8_t *head_at(const uint8_t *table, uint32_t i) { return static_cast<uint8_t *>(load_ptr(table + 8 * (size_t)i)); }
static void set_head(uint8_t *table, uint32_t i, const void *node) { store_ptr(table + 8 * (size_t)i, node); }

static uint32_t node_hash(const uint8_t *node) { return load_u32(node + MAP_NODE_OFF_KEY_HASH); }
static uint8_t *node_next(const uint8_t *node) { return static_cast<uint8_t *>(load_ptr(node + MAP_NODE_OFF_NEXT)); }
static void set_node_next(uint8_t *node, const void *next) { store_ptr(node + MAP_NODE_OFF_NEXT, next); }
static uint8_t *node_value(const uint8_t *node) { return static_cast<uint8_t *>(load_ptr(node + MAP_NODE_OFF_VALUE_AT)); }
static const char *node_key(const uint8_t *node) { return reinterpret_cast<const char *>(node + MAP_NODE_OFF_KEY); }

// The node holding key (whose hash is h), or null.
static uint8_t *find_node(const map *m, const char *key, uint32_t h)
{
    uint32_t count = map_bucket_count(m);
    if (count == 0)
        return nullptr;
    const uint8_t *table = static_cast<const uint8_t *>(map_bucket_table(m));
    if (!table)
        return nullptr;
    for (uint8_t *node = head_at(table, h & (count - 1)); node; node = node_next(node)) {
        if (node_hash(node) == h && strcmp(node_key(node), key) == 0)
            return node;
    }
    return nullptr;
}

// A new unlinked node for key with value_size bytes of value area. The first copy_size bytes
// of the area come from value (copy_size <= value_size), the rest is zero.
static uint8_t *new_node(void *region, const char *key, uint32_t h, const void *value, size_t copy_size,
                  size_t value_size)
{
    size_t k = (strlen(key) + 1 + 7) & ~static_cast<size_t>(7);
    uint8_t *node = static_cast<uint8_t *>(region_mem_alloc(region, MAP_NODE_OFF_KEY + k + value_size));
    if (!node)
        return nullptr;
    memset(node, 0, MAP_NODE_OFF_KEY + k + value_size);
    store_u32(node + MAP_NODE_OFF_KEY_HASH, h);
    store_ptr(node + MAP_NODE_OFF_VALUE_AT, node + MAP_NODE_OFF_KEY + k);
    store_ptr(node + MAP_NODE_OFF_NEXT, nullptr);
    memcpy(node + MAP_NODE_OFF_KEY, key, strlen(key) + 1);
    if (copy_size)
        memcpy(node + MAP_NODE_OFF_KEY + k, value, copy_size);
    return node;
}

// Rehashes into n buckets. All nodes are first gathered into one list (buckets from the last
// down to the first, each chain from its head, each node pushed onto the front), then the
// table is resized and every node is pushed onto the head of its bucket from the front of
// that list. When the resize fails the nodes go back into the old table, which stays valid.
static int grow(void *region, map *m, uint32_t n)
{
    uint8_t *table = static_cast<uint8_t *>(map_bucket_table(m));
    uint32_t count = map_bucket_count(m);
    uint8_t *list = nullptr;
    if (table) {
        for (uint32_t i = count; i-- > 0;) {
            uint8_t *node = head_at(table, i);
            while (node) {
                uint8_t *next = node_next(node);
                set_node_next(node, list);
                list = node;
                node = next;
            }
        }
    }

    uint8_t *resized = static_cast<uint8_t *>(region_mem_realloc(region, table, 8 * static_cast<size_t>(n)));
    if (resized) {
        table = resized;
        count = n;
        set_table(m, table, count);
    }
    if (table) {
        memset(table, 0, 8 * static_cast<size_t>(count));
        while (list) {
            uint8_t *next = node_next(list);
            uint32_t b = node_hash(list) & (count - 1);
            set_node_next(list, head_at(table, b));
            set_head(table, b, list);
            list = next;
        }
    }
    return resized ? 0 : -1;
}

// Steps shared by map_set_in_ and map_increment_int_in_ for a key that is not present:
// make room if needed, then link the node at the head of its bucket.
static int insert_node(void *region, map *m, uint8_t *node)
{
    uint32_t count = map_bucket_count(m);
    if (map_node_count(m) >= count) {
        if (count >= max_buckets || grow(region, m, count ? count * 2 : 1) != 0) {
            region_mem_free(region, node);
            return -1;
        }
        count = map_bucket_count(m);
    }
    uint8_t *table = static_cast<uint8_t *>(map_bucket_table(m));
    uint32_t b = node_hash(node) & (count - 1);
    set_node_next(node, head_at(table, b));
    set_head(table, b, node);
    set_node_count(m, map_node_count(m) + 1);
    return 0;
}

uint32_t map_key_hash(const char *key)
{
    uint32_t h = 5381;
    for (int i = 0; i < 16 && key[i]; i++)
        h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    return h;
}

int map_set_in_(void *region, map *m, const char *key, const void *value, int32_t size)
{
    if (!m || !key || size < 0 || (size > 0 && !value))
        return -1;
    uint32_t h = map_key_hash(key);
    uint8_t *node = find_node(m, key, h);
    if (node) {
        if (size)
            memcpy(node_value(node), value, static_cast<size_t>(size));
        return 0;
    }
    node = new_node(region, key, h, value, static_cast<size_t>(size), static_cast<size_t>(size));
    if (!node)
        return -1;
    return insert_node(region, m, node);
}

int map_increment_int_in_(void *region, map *m, const char *key, int32_t size)
{
    if (!m || !key)
        return -1;
    uint32_t h = map_key_hash(key);
    uint8_t *node = find_node(m, key, h);
    if (node) {
        uint8_t *v = node_value(node);
        // Wraps instead of overflowing; a counter never gets near that in practice.
        store_u32(v, load_u32(v) + 1u);
        return 0;
    }
    // The value area always holds the 4-byte counter, whatever size the caller passed.
    int32_t one = 1;
    size_t area = size > 4 ? static_cast<size_t>(size) : 4;
    node = new_node(region, key, h, &one, sizeof one, area);
    if (!node)
        return -1;
    return insert_node(region, m, node);
}

void map_remove_in_(void *region, map *m, const char *key)
{
    if (!m || !key)
        return;
    uint32_t count = map_bucket_count(m);
    uint8_t *table = static_cast<uint8_t *>(map_bucket_table(m));
    if (count == 0 || !table)
        return;
    uint32_t h = map_key_hash(key);
    uint8_t *link = table + 8 * static_cast<size_t>(h & (count - 1));
    for (uint8_t *node = static_cast<uint8_t *>(load_ptr(link)); node; node = node_next(node)) {
        if (node_hash(node) == h && strcmp(node_key(node), key) == 0) {
            store_ptr(link, node_next(node));
            region_mem_free(region, node);
            set_node_count(m, map_node_count(m) - 1);
            return;
        }
        link = node + MAP_NODE_OFF_NEXT;
    }
}

void map_deinit_in_(void *region, map *m)
{
    if (!m)
        return;
    uint8_t *table = static_cast<uint8_t *>(map_bucket_table(m));
    uint32_t count = map_bucket_count(m);
    if (table) {
        for (uint32_t i = 0; i < count; i++) {
            uint8_t *node = head_at(table, i);
            while (node) {
                uint8_t *next = node_next(node);
                region_mem_free(region, node);
                node = next;
            }
        }
        region_mem_free(region, table);
    }
    set_table(m, nullptr, 0);
    set_node_count(m, 0);
}

ZARN_API void *map_get_(const map *m, const char *key)
{
    if (!m || !key)
        return nullptr;
    uint8_t *node = find_node(m, key, map_key_hash(key));
    return node ? node_value(node) : nullptr;
}

ZARN_API int map_set_(map *m, const char *key, const void *value, int32_t size)
{
    return map_set_in_(nullptr, m, key, value, size);
}

ZARN_API int map_increment_int_(map *m, const char *key, int32_t size)
{
    return map_increment_int_in_(nullptr, m, key, size);
}

ZARN_API void map_remove_(map *m, const char *key)
{
    map_remove_in_(nullptr, m, key);
}

ZARN_API void map_deinit_(map *m)
{
    map_deinit_in_(nullptr, m);
}

ZARN_API map_iter map_iter_(void)
{
    map_iter it;
    it.bucket_index = 0xFFFFFFFFu;
    it.node = nullptr;
    return it;
}

ZARN_API const char *map_next_(const map *m, map_iter *it)
{
    if (!m || !it)
        return nullptr;
    if (it->node) {
        uint8_t *next = node_next(static_cast<uint8_t *>(it->node));
        if (next) {
            it->node = next;
            return node_key(next);
        }
    }
    uint32_t count = map_bucket_count(m);
    const uint8_t *table = static_cast<const uint8_t *>(map_bucket_table(m));
    uint32_t i = it->bucket_index;
    for (;;) {
        i++;  // from 0xFFFFFFFF this gives 0
        if (i >= count || !table) {
            it->bucket_index = count;
            it->node = nullptr;
            return nullptr;
        }
        uint8_t *head = head_at(table, i);
        if (head) {
            it->bucket_index = i;
            it->node = head;
            return node_key(head);
        }
    }
}

ZARN_API void *map_value_(map_iter *it)
{
    if (!it || !it->node)
        return nullptr;
    return node_value(static_cast<uint8_t *>(it->node));
}
