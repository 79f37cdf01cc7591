// The string-keyed hash map: its fixed hash, node layout, growth and iteration order (which
// maps built elsewhere and stored in regions depend on), and the heap operations.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/map.h"

namespace {

// Exercises a chained hash map both through its calls and through raw loads from the bucket table
// and nodes, so a change of layout fails even when the calls still agree with one another. A
// HeapMap starts zeroed, which is a valid empty map, and releases its storage when the scope ends,
// also after a failed assertion. Most tests store 4-byte integers with set_int and read them back
// with get_int. Where order or placement matters, the bucket is recomputed as hash & (bucket count
// - 1), which relies on the count being a power of two.
struct HeapMap {
    map m{};
    ~HeapMap() { map_deinit_(&m); }
};

int32_t get_int(const map *m, const char *key)
{
    void *v = map_get_(m, key);
    EXPECT_NE(v, nullptr) << key;
    // A failed expectation does not stop the function, so a missing key yields INT32_MIN instead
    // of a read through null.
    return v ? load_i32(static_cast<uint8_t *>(v)) : INT32_MIN;
}

// Passes the address of a parameter that dies on return, so the map has to copy the bytes.
int set_int(map *m, const char *key, int32_t v) { return map_set_(m, key, &v, sizeof v); }

// The nodes of bucket b, from the chain head.
std::vector<const uint8_t *> chain(const map *m, uint32_t b)
{
    std::vector<const uint8_t *> out;
    const uint8_t *table = static_cast<const uint8_t *>(map_bucket_table(m));
    // The table holds one 8-byte head pointer per bucket, so b must be below the bucket count. A
    // null head or next pointer ends the chain.
    for (auto *n = static_cast<const uint8_t *>(load_ptr(table + 8 * b)); n;
         n = static_cast<const uint8_t *>(load_ptr(n + MAP_NODE_OFF_NEXT)))
        out.push_back(n);
    return out;
}

TEST(MapHash, FixedValues)
{
    // The values fit h = (h * 33) ^ byte, starting from 5381. For "a", 5381 * 33 = 177573, and
    // 177573 ^ 97 = 177604. Byte 0xE9 is widened as -23, which flips the upper bits too and gives
    // 4294789708; taken as unsigned it would give 177484.
    struct {
        const char *name;
        std::string key;
        uint32_t hash;
    } cases[] = {
        {"empty", "", 5381u},
        {"a", "a", 177604u},
        {"abc", "abc", 193409669u},
        {"high byte counts as signed", "\xE9", 4294789708u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(map_key_hash(c.key.c_str()), c.hash) << c.name;
}

TEST(MapHash, OnlyTheFirstSixteenBytesCount)
{
    const char *base = "0123456789abcdef";
    uint32_t h = map_key_hash(base);
    EXPECT_EQ(map_key_hash("0123456789abcdefX"), h);
    EXPECT_EQ(map_key_hash("0123456789abcdefYYYYYYYY"), h);
    // This key differs in the sixteenth byte, the last one that is hashed.
    EXPECT_NE(map_key_hash("0123456789abcdeX"), h);
}

TEST(Map, ZeroMapIsEmptyAndValid)
{
    map m{};
    EXPECT_EQ(map_get_(&m, "x"), nullptr);
    map_iter it = map_iter_();
    // All ones is one before bucket 0 in unsigned arithmetic: adding 1 wraps to 0.
    EXPECT_EQ(it.bucket_index, 0xFFFFFFFFu);
    EXPECT_EQ(it.node, nullptr);
    EXPECT_EQ(map_next_(&m, &it), nullptr);
    EXPECT_EQ(map_value_(&it), nullptr);
    map_remove_(&m, "x");
    map_deinit_(&m);
    // Lookup, iteration, removal of an absent key and deinit must all leave an empty record's
    // bytes untouched.
    for (unsigned char b : m.bytes)
        EXPECT_EQ(b, 0);
}

TEST(Map, BucketsDoubleWhenKeysReachBuckets)
{
    HeapMap h;
    // Growth is decided before the new key is added. Key 3 finds 2 nodes in 2 buckets and doubles
    // to 4; key 4 finds 3 in 4 and fits; key 9 finds 8 in 8 and doubles to 16.
    const uint32_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; i++) {
        ASSERT_EQ(set_int(&h.m, ("k" + std::to_string(i)).c_str(), i), 0);
        EXPECT_EQ(map_bucket_count(&h.m), expected[i]) << "after key " << i + 1;
        EXPECT_EQ(map_node_count(&h.m), static_cast<uint32_t>(i + 1));
    }
    // Earlier keys must survive the four doublings with their values.
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(get_int(&h.m, ("k" + std::to_string(i)).c_str()), i);
}

TEST(Map, NodeLayout)
{
    const char *keys[] = {"", "1234567", "12345678", "a"};
    for (const char *k : keys) {
        HeapMap one;
        uint64_t v = 0x1122334455667788ull;
        ASSERT_EQ(map_set_(&one.m, k, &v, 8), 0);
        // A first insertion creates a single bucket, so the node has to be in chain 0.
        const uint8_t *node = chain(&one.m, 0).at(0);
        // Key plus terminator is rounded up to a multiple of 8: "1234567" takes 8 bytes,
        // "12345678" needs 9 and takes 16. The value then starts at offset 32 or 40, after the
        // 24-byte header.
        size_t kpad = (strlen(k) + 1 + 7) / 8 * 8;
        EXPECT_EQ(load_u32(node + MAP_NODE_OFF_KEY_HASH), map_key_hash(k)) << k;
        EXPECT_EQ(load_ptr(node + MAP_NODE_OFF_VALUE_AT), node + 24 + kpad) << k;
        EXPECT_EQ(load_ptr(node + MAP_NODE_OFF_NEXT), nullptr);
        EXPECT_STREQ(reinterpret_cast<const char *>(node + 24), k);
        EXPECT_EQ(map_get_(&one.m, k), node + 24 + kpad);
        EXPECT_EQ(load_u64(node + 24 + kpad), v);
        map_iter it = map_iter_();
        // The reported key points into the node itself, not to a copy.
        EXPECT_EQ(map_next_(&one.m, &it), reinterpret_cast<const char *>(node + 24));
    }
}

TEST(Map, KeysSharingSixteenBytesLiveInOneBucket)
{
    HeapMap h;
    const char *k1 = "/var/www/html/site/a.php";
    const char *k2 = "/var/www/html/site/b.php";
    // Both paths begin with the 16 bytes "/var/www/html/si", so they share a bucket at every table
    // size.
    ASSERT_EQ(map_key_hash(k1), map_key_hash(k2));
    ASSERT_EQ(set_int(&h.m, k1, 1), 0);
    ASSERT_EQ(set_int(&h.m, k2, 2), 0);
    ASSERT_EQ(set_int(&h.m, "other", 3), 0);
    EXPECT_EQ(get_int(&h.m, k1), 1);
    EXPECT_EQ(get_int(&h.m, k2), 2);
    EXPECT_EQ(map_get_(&h.m, "/var/www/html/site/c.php"), nullptr);
    // This key is exactly the shared prefix and has the same hash, so a lookup that compared
    // hashes alone would wrongly find a node.
    EXPECT_EQ(map_get_(&h.m, "/var/www/html/si"), nullptr);
    uint32_t b = map_key_hash(k1) & (map_bucket_count(&h.m) - 1);
    auto nodes = chain(&h.m, b);
    std::set<std::string> in_bucket;
    for (auto *n : nodes)
        in_bucket.insert(reinterpret_cast<const char *>(n + 24));
    EXPECT_TRUE(in_bucket.count(k1) && in_bucket.count(k2));

    // Removing either one, head of the chain or further down, keeps the other reachable.
    for (const char *gone : {k1, k2}) {
        HeapMap two;
        ASSERT_EQ(set_int(&two.m, k1, 1), 0);
        // The later insertion heads the chain, so removing k2 unlinks the head and removing k1
        // unlinks the node behind it.
        ASSERT_EQ(set_int(&two.m, k2, 2), 0);
        map_remove_(&two.m, gone);
        EXPECT_EQ(map_node_count(&two.m), 1u);
        EXPECT_EQ(map_get_(&two.m, gone), nullptr);
        const char *kept = gone == k1 ? k2 : k1;
        EXPECT_EQ(get_int(&two.m, kept), gone == k1 ? 2 : 1);
    }
}

TEST(Map, SetReplacesInPlace)
{
    HeapMap h;
    ASSERT_EQ(set_int(&h.m, "key", 7), 0);
    void *before = map_get_(&h.m, "key");
    ASSERT_EQ(set_int(&h.m, "key", 9), 0);
    // An equal address shows that replacing a value allocates no new node, so value pointers held
    // by callers stay valid.
    EXPECT_EQ(map_get_(&h.m, "key"), before);
    EXPECT_EQ(get_int(&h.m, "key"), 9);
    EXPECT_EQ(map_node_count(&h.m), 1u);
    // A shorter replacement overwrites only its own bytes.
    uint8_t one = 0xAB;
    ASSERT_EQ(map_set_(&h.m, "key", &one, 1), 0);
    // The old value 9 is stored as 09 00 00 00 in little-endian order. Replacing the first byte
    // gives AB 00 00 00; the other three bytes are left over from the old value.
    EXPECT_EQ(load_u32(static_cast<uint8_t *>(before)), 0x000000ABu);
}

TEST(Map, StagedValueAndFoundAreForCallers)
{
    HeapMap h;
    map_set_staged(&h.m, 0xDEADBEEFCAFEull);
    // The staged slot lies within the map record, and its address serves as the source of the
    // 8-byte value.
    ASSERT_EQ(map_set_(&h.m, "fn", map_staged_at(&h.m), 8), 0);
    map_set_found(&h.m, map_get_(&h.m, "fn"));
    EXPECT_EQ(load_u64(static_cast<uint8_t *>(map_found(&h.m))), 0xDEADBEEFCAFEull);
    map_deinit_(&h.m);
    // Deinit resets the table and both counts but not the two caller slots. The found pointer
    // outlives its node, so it is compared with null and not read through.
    EXPECT_EQ(map_staged(&h.m), 0xDEADBEEFCAFEull);
    EXPECT_NE(map_found(&h.m), nullptr);  // left as it was
    EXPECT_EQ(map_bucket_table(&h.m), nullptr);
    EXPECT_EQ(map_bucket_count(&h.m), 0u);
    EXPECT_EQ(map_node_count(&h.m), 0u);
}

TEST(Map, IncrementInt)
{
    HeapMap h;
    // An absent key is created with the count 1; a present one is raised in place, as 41 to 42
    // below.
    ASSERT_EQ(map_increment_int_(&h.m, "n", 4), 0);
    EXPECT_EQ(get_int(&h.m, "n"), 1);
    ASSERT_EQ(map_increment_int_(&h.m, "n", 4), 0);
    EXPECT_EQ(get_int(&h.m, "n"), 2);
    ASSERT_EQ(set_int(&h.m, "m", 41), 0);
    ASSERT_EQ(map_increment_int_(&h.m, "m", 4), 0);
    EXPECT_EQ(get_int(&h.m, "m"), 42);
    // A smaller size still gets a whole counter to count in.
    ASSERT_EQ(map_increment_int_(&h.m, "small", 1), 0);
    ASSERT_EQ(map_increment_int_(&h.m, "small", 1), 0);
    // get_int loads four bytes, so the value must be four bytes wide although size 1 was asked
    // for.
    EXPECT_EQ(get_int(&h.m, "small"), 2);
    EXPECT_EQ(map_node_count(&h.m), 3u);
}

TEST(Map, RemoveAndDeinit)
{
    HeapMap h;
    // Key 17 finds 16 nodes in 16 buckets and doubles the table to 32, the count expected below.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(set_int(&h.m, ("key" + std::to_string(i)).c_str(), i), 0);
    map_remove_(&h.m, "key7");
    EXPECT_EQ(map_get_(&h.m, "key7"), nullptr);
    EXPECT_EQ(map_node_count(&h.m), 19u);
    // Removing a key that is already gone must not lower the node count again.
    map_remove_(&h.m, "key7");
    map_remove_(&h.m, "absent");
    EXPECT_EQ(map_node_count(&h.m), 19u);
    EXPECT_EQ(map_bucket_count(&h.m), 32u);  // never shrinks
    for (int i = 0; i < 20; i++)
        if (i != 7) {
            EXPECT_EQ(get_int(&h.m, ("key" + std::to_string(i)).c_str()), i);
        }

    map_deinit_(&h.m);
    EXPECT_EQ(map_get_(&h.m, "key1"), nullptr);
    // A map can be used again after deinit and starts over with one bucket.
    ASSERT_EQ(set_int(&h.m, "again", 5), 0);
    EXPECT_EQ(map_bucket_count(&h.m), 1u);
    EXPECT_EQ(get_int(&h.m, "again"), 5);
}

TEST(Map, IterationReportsEveryKeyOnceWithItsValue)
{
    HeapMap h;
    std::map<std::string, int32_t> want = {{"alpha", 1}, {"beta", 2}, {"gamma", 3}};
    for (auto &[k, v] : want)
        ASSERT_EQ(set_int(&h.m, k.c_str(), v), 0);
    std::map<std::string, int32_t> got;
    map_iter it = map_iter_();
    while (const char *k = map_next_(&h.m, &it)) {
        void *v = map_value_(&it);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v, map_get_(&h.m, k));
        // emplace reports false for a key already collected, which exposes a node visited twice.
        EXPECT_TRUE(got.emplace(k, load_i32(static_cast<uint8_t *>(v))).second) << "twice: " << k;
    }
    EXPECT_EQ(got, want);
    // Once iteration has ended the iterator has no current node. Further calls keep returning
    // null, and the index rests at the bucket count.
    EXPECT_EQ(map_value_(&it), nullptr);
    EXPECT_EQ(map_next_(&h.m, &it), nullptr);
    EXPECT_EQ(map_next_(&h.m, &it), nullptr);
    EXPECT_EQ(it.bucket_index, map_bucket_count(&h.m));
}

TEST(Map, EmptyingKeyByKeyWithFreshIterations)
{
    HeapMap h;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(set_int(&h.m, ("k" + std::to_string(i)).c_str(), i), 0);
    int removed = 0;
    for (;;) {
        // Each round starts over because the previous iterator refers to the node just removed.
        map_iter it = map_iter_();
        const char *k = map_next_(&h.m, &it);
        if (!k)
            break;
        // The key text lives in the node, so it is copied before the removal destroys it.
        std::string key = k;
        map_remove_(&h.m, key.c_str());
        removed++;
    }
    EXPECT_EQ(removed, 10);
    EXPECT_EQ(map_node_count(&h.m), 0u);
}

// The order keys are reported in follows from the growth procedure: buckets in index order,
// and within a bucket the keys that hash there, latest insertion first. Region maps built
// elsewhere are iterated the same way, so the order is fixed.
TEST(Map, IterationOrderFollowsBucketsAndInsertion)
{
    // A fixed seed repeats the same keys on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 5; round++) {
        HeapMap h;
        std::vector<std::string> keys;
        int n = 1 + static_cast<int>(rng() % 300);
        for (int i = 0; i < n; i++) {
            std::string k;
            int len = static_cast<int>(rng() % 24);
            // Bytes run from 1 to 255: a NUL would cut the key short, while high bytes exercise
            // the signed hashing. Lengths of 0 to 23 fall on both sides of the 16-byte hash limit.
            for (int j = 0; j < len; j++)
                k += static_cast<char>(1 + rng() % 255);
            // Setting an existing key keeps its node in place, so a duplicate listed as a new
            // insertion would spoil the expected order.
            if (std::find(keys.begin(), keys.end(), k) != keys.end())
                continue;
            keys.push_back(k);
            ASSERT_EQ(set_int(&h.m, k.c_str(), i), 0);
        }
        uint32_t mask = map_bucket_count(&h.m) - 1;
        std::vector<std::string> want;
        // Walking the keys backwards puts the latest first. The table has doubled along the way,
        // so growth must keep this order among nodes that end up in the same bucket.
        for (uint32_t b = 0; b <= mask; b++)
            for (auto it = keys.rbegin(); it != keys.rend(); ++it)
                if ((map_key_hash(it->c_str()) & mask) == b)
                    want.push_back(*it);
        std::vector<std::string> got;
        map_iter it = map_iter_();
        while (const char *k = map_next_(&h.m, &it))
            got.push_back(k);
        EXPECT_EQ(got, want) << "round " << round;
    }
}

// A map laid out by another producer inside a region: nothing aligned, nodes and table
// anywhere. Lookups and iteration must read it as stored.
TEST(Map, ReadsMapsLaidOutByAnotherProducer)
{
    // The non-zero filler makes a read of any byte not set below stand out.
    std::vector<uint8_t> area(4096, 0xEE);
    uint8_t *base = area.data() + 3;  // odd address for everything
    uint8_t *rec = base;              // the map record
    uint8_t *table = base + 37;       // 2 buckets
    uint8_t *at = base + 101;
    std::vector<std::pair<std::string, uint64_t>> entries = {
        {"fopen", 11}, {"system", 22}, {"exec", 33}, {"shell_exec", 44}};
    store_ptr(table, nullptr);
    store_ptr(table + 8, nullptr);
    std::vector<std::string> order[2];
    for (auto &[k, v] : entries) {
        uint8_t *node = at;
        // Follows the node layout above: "fopen" needs 6 bytes and gets 8, "shell_exec" needs 11
        // and gets 16.
        size_t kpad = (k.size() + 1 + 7) / 8 * 8;
        uint32_t h = map_key_hash(k.c_str());
        store_u32(node, h);
        store_u32(node + 4, 0x5A5A5A5A);  // reserved: anything
        memcpy(node + 24, k.c_str(), k.size() + 1);
        store_ptr(node + 8, node + 24 + kpad);
        store_u64(node + 24 + kpad, v);
        uint32_t b = h & 1;
        // The new node must take over the old head before the table entry is overwritten, or the
        // rest of the chain would be lost.
        store_ptr(node + 16, load_ptr(table + 8 * b));
        store_ptr(table + 8 * b, node);
        // Mirrors the insertion at the head, so order[b] lists the keys as the chain is walked.
        order[b].insert(order[b].begin(), k);
        // Five spare bytes shift the alignment from node to node: the first three steps are 45
        // bytes.
        at += 24 + kpad + 8 + 5;
    }
    // Only the table pointer, bucket count and node count are filled in; the rest of the record
    // keeps its filler, so reading must not depend on it.
    store_ptr(rec + 0, table);
    store_u32(rec + 8, 2);
    store_u32(rec + 12, 4);
    const map *m = reinterpret_cast<const map *>(rec);

    for (auto &[k, v] : entries) {
        void *p = map_get_(m, k.c_str());
        ASSERT_NE(p, nullptr) << k;
        EXPECT_EQ(load_u64(static_cast<uint8_t *>(p)), v) << k;
    }
    EXPECT_EQ(map_get_(m, "popen"), nullptr);
    // Iteration finishes bucket 0 before it enters bucket 1.
    std::vector<std::string> want = order[0];
    want.insert(want.end(), order[1].begin(), order[1].end());
    std::vector<std::string> got;
    map_iter it = map_iter_();
    while (const char *k = map_next_(m, &it))
        got.push_back(k);
    EXPECT_EQ(got, want);
}

TEST(Map, RefusesNegativeSizes)
{
    HeapMap h;
    int32_t v = 1;
    // A negative size is refused with -1 before any node is added.
    EXPECT_EQ(map_set_(&h.m, "k", &v, -1), -1);
    EXPECT_EQ(map_node_count(&h.m), 0u);
    EXPECT_EQ(map_set_(&h.m, "empty", nullptr, 0), 0);
    // A value of size 0 may come from a null pointer, yet its key has a non-null value address, so
    // it can be told apart from an absent key.
    EXPECT_NE(map_get_(&h.m, "empty"), nullptr);
}

}  // namespace
