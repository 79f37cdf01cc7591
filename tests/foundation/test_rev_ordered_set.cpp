// The reverse-ordered string set: signed byte order of the reversed entries, exact and
// suffix lookups that read the text backwards within its length, and the search-path
// behaviour of the suffix lookup.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/foundation/rev_ordered_set.h"

namespace {

constexpr uint32_t none = 0xFFFFFFFFu;

struct HeapSet {
    rev_ordered_set s{};
    explicit HeapSet(uint32_t capacity) { zarn_initialize_rev_ordered_set(&s, capacity, nullptr); }
    ~HeapSet() { zarn_deallocated_rev_ordered_set(&s); }
    uint32_t insert(const std::string &t) { return zarn_rev_ordered_set_insert(&s, t.data(), static_cast<uint32_t>(t.size())); }
    uint32_t find(const std::string &t) const { return zarn_rev_ordered_find(&s, t.data(), static_cast<uint32_t>(t.size())); }
    uint32_t suffix(const std::string &t) const
    {
        return zarn_rev_ordered_find_partial(&s, t.data(), static_cast<uint32_t>(t.size()));
    }
    std::vector<std::string> stored() const
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < ros_count(&s); i++)
            out.push_back(ros_entry(&s, i));
        return out;
    }
};

std::string reversed(std::string t)
{
    std::reverse(t.begin(), t.end());
    return t;
}

TEST(RevOrderedSet, CreationAndFields)
{
    HeapSet h(5);
    EXPECT_NE(ros_entries(&h.s), nullptr);
    EXPECT_EQ(ros_count(&h.s), 0u);
    EXPECT_EQ(ros_capacity(&h.s), 5u);
    EXPECT_EQ(ros_region(&h.s), nullptr);
    EXPECT_EQ(h.find("x"), none);
    EXPECT_EQ(h.suffix("x"), none);
}

TEST(RevOrderedSet, SuffixAndExactQueries)
{
    HeapSet h(4);
    ASSERT_NE(h.insert("x.php"), none);
    uint32_t y = h.insert("y.php");
    ASSERT_NE(y, none);
    EXPECT_EQ(h.suffix("/var/www/y.php"), y);
    EXPECT_EQ(h.find("y.php"), y);
    EXPECT_EQ(h.find("www/y.php"), none);
    EXPECT_EQ(h.find(".php"), none);
    EXPECT_EQ(h.suffix(".php"), none);
    EXPECT_EQ(h.suffix("/var/www/z.php"), none);
    EXPECT_EQ(h.stored(), (std::vector<std::string>{"php.x", "php.y"}));
}

TEST(RevOrderedSet, TextIsReadOnlyWithinItsLength)
{
    HeapSet h(2);
    const char text[] = "y.phpTRAILING";
    ASSERT_EQ(zarn_rev_ordered_set_insert(&h.s, text, 5), 0u);
    EXPECT_EQ(h.stored(), std::vector<std::string>{"php.y"});
    EXPECT_EQ(zarn_rev_ordered_find(&h.s, text, 5), 0u);
    EXPECT_EQ(zarn_rev_ordered_find_partial(&h.s, "/a/y.phpZZ", 8), 0u);
    EXPECT_EQ(zarn_rev_ordered_find_partial(&h.s, "/a/y.phpZZ", 7), none);
}

TEST(RevOrderedSet, DuplicatesAndCapacity)
{
    HeapSet h(2);
    uint32_t a = h.insert("one");
    EXPECT_EQ(h.insert("one"), a);
    EXPECT_EQ(ros_count(&h.s), 1u);
    EXPECT_NE(h.insert("two"), none);
    EXPECT_EQ(h.insert("three"), none);
    EXPECT_EQ(h.insert("one"), h.find("one"));  // a full set still answers for what it holds
    EXPECT_EQ(ros_count(&h.s), 2u);
    EXPECT_EQ(h.find("three"), none);
}

TEST(RevOrderedSet, EmptyEntryIsASuffixOfEverything)
{
    HeapSet h(3);
    EXPECT_EQ(h.insert(""), 0u);
    for (const char *t : {"", "a", "/var/www/x.php"})
        EXPECT_EQ(h.suffix(t), 0u) << t;
    EXPECT_EQ(h.find(""), 0u);
    EXPECT_EQ(h.find("a"), none);
}

TEST(RevOrderedSet, OrderedByReversedBytes)
{
    HeapSet h(3);
    h.insert("ba");
    h.insert("ca");
    h.insert("b");
    EXPECT_EQ(h.stored(), (std::vector<std::string>{"ab", "ac", "b"}));
    EXPECT_EQ(h.find("ba"), 0u);
    EXPECT_EQ(h.find("ca"), 1u);
    EXPECT_EQ(h.find("b"), 2u);
}

// Bytes 0x80..0xFF are negative as signed bytes and sort before every ASCII byte.
TEST(RevOrderedSet, HighBytesSortFirst)
{
    HeapSet h(6);
    for (const char *t : {"a", "z", "\xFF", "\x80", "x\xE9", "\x01"})
        ASSERT_NE(h.insert(t), none) << t;
    EXPECT_EQ(h.stored(), (std::vector<std::string>{"\x80", "\xE9x", "\xFF", "\x01", "a", "z"}));
    EXPECT_EQ(h.find("\x80"), 0u);
    EXPECT_EQ(h.find("x\xE9"), 1u);
    EXPECT_EQ(h.suffix("/dir/\xFF"), 2u);
    EXPECT_EQ(h.suffix("caf\xE9"), none);
    EXPECT_EQ(h.suffix("/p/x\xE9"), 1u);
}

// The suffix lookup only looks at entries on its search path.
TEST(RevOrderedSet, SuffixSearchFollowsItsPath)
{
    struct {
        const char *name;
        std::vector<std::string> texts;
        std::string query;
        uint32_t want;  // index into the stored order
    } cases[] = {
        // Stored: "a", "ab". The path meets "ab", compares 'c' with 'b', goes right and ends,
        // although "a" would have matched.
        {"longer entry hides shorter", {"a", "ba"}, "ca", none},
        {"shorter entry found after the text runs out", {"a", "ba"}, "a", 0},
        {"longer entry matches itself", {"a", "ba"}, "xba", 1},
        // Stored: "a", "ab", "ac". mid is 1 ("ab"): 'x' > 'b' goes right to "ac", 'x' > 'c'.
        {"three entries, path misses", {"a", "ba", "ca"}, "xa", none},
        {"first match on the path wins", {"p", "hp", "php"}, "x.php", 1},
    };
    for (const auto &c : cases) {
        HeapSet h(static_cast<uint32_t>(c.texts.size()));
        for (const auto &t : c.texts)
            ASSERT_NE(h.insert(t), none);
        EXPECT_EQ(h.suffix(c.query), c.want) << c.name;
    }
}

// Every answer of the two lookups is right, over random sets with high bytes; every stored
// text is found exactly, and its suffix query finds some entry that is one of its suffixes.
TEST(RevOrderedSet, RandomSetsAgreeWithDirectComparison)
{
    std::mt19937 rng(11);
    const char alphabet[] = {'a', 'b', '/', '.', '\x80', '\xE9', '\xFF', '\x7F'};
    auto random_text = [&](int maxlen) {
        std::string t;
        int len = static_cast<int>(rng() % (maxlen + 1));
        for (int i = 0; i < len; i++)
            t += alphabet[rng() % sizeof alphabet];
        return t;
    };
    auto is_suffix = [](const std::string &s, const std::string &t) {
        return s.size() <= t.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
    };
    for (int round = 0; round < 40; round++) {
        HeapSet h(64);
        std::vector<std::string> texts;
        for (int i = 0; i < 40; i++) {
            std::string t = random_text(5);
            ASSERT_NE(h.insert(t), none);
            if (std::find(texts.begin(), texts.end(), t) == texts.end())
                texts.push_back(t);
        }
        std::vector<std::string> stored = h.stored();
        ASSERT_EQ(stored.size(), texts.size());
        for (size_t i = 1; i < stored.size(); i++) {
            // std::string compares as unsigned char; the set compares signed bytes.
            std::vector<signed char> a(stored[i - 1].begin(), stored[i - 1].end());
            std::vector<signed char> b(stored[i].begin(), stored[i].end());
            ASSERT_TRUE(a < b) << "round " << round << " at " << i;
        }
        for (const auto &t : texts) {
            uint32_t i = h.find(t);
            ASSERT_NE(i, none);
            EXPECT_EQ(stored[i], reversed(t));
            uint32_t j = h.suffix(t);
            ASSERT_NE(j, none);
            EXPECT_TRUE(is_suffix(reversed(stored[j]), t));
        }
        for (int q = 0; q < 100; q++) {
            std::string t = random_text(7);
            uint32_t i = h.find(t);
            bool present = std::find(texts.begin(), texts.end(), t) != texts.end();
            EXPECT_EQ(i != none, present);
            uint32_t j = h.suffix(t);
            if (j != none) {
                EXPECT_TRUE(is_suffix(reversed(stored[j]), t));
            }
        }
    }
}

TEST(RevOrderedSet, ReleaseLeavesASafeEmptySet)
{
    rev_ordered_set s{};
    zarn_initialize_rev_ordered_set(&s, 4, nullptr);
    zarn_rev_ordered_set_insert(&s, "a", 1);
    zarn_rev_ordered_set_insert(&s, "b", 1);
    zarn_deallocated_rev_ordered_set(&s);
    EXPECT_EQ(ros_count(&s), 0u);
    EXPECT_EQ(zarn_rev_ordered_find(&s, "a", 1), none);
    EXPECT_EQ(zarn_rev_ordered_set_insert(&s, "c", 1), none);
    zarn_deallocated_rev_ordered_set(&s);  // a second release does nothing

    zarn_initialize_rev_ordered_set(&s, 1, nullptr);
    EXPECT_EQ(zarn_rev_ordered_set_insert(&s, "c", 1), 0u);
    zarn_deallocated_rev_ordered_set(&s);
}

TEST(RevOrderedSet, CapacityZero)
{
    HeapSet h(0);
    EXPECT_EQ(h.insert("a"), none);
    EXPECT_EQ(h.suffix("a"), none);
}

// A set laid out by another producer inside a region: record and array at odd addresses.
TEST(RevOrderedSet, ReadsSetsLaidOutByAnotherProducer)
{
    std::vector<uint8_t> area(512, 0xEE);
    uint8_t *rec = area.data() + 1;
    uint8_t *array = area.data() + 29;
    uint8_t *strings = area.data() + 101;
    const char *entries[] = {"php.a", "php.b/", "txt."};  // ascending
    uint8_t *at = strings;
    for (int i = 0; i < 3; i++) {
        size_t n = strlen(entries[i]) + 1;
        memcpy(at, entries[i], n);
        store_ptr(array + 8 * i, at);
        at += n;
    }
    store_ptr(rec + ROS_OFF_ENTRIES, array);
    store_u32(rec + ROS_OFF_COUNT, 3);
    store_u32(rec + ROS_OFF_CAPACITY, 3);
    store_ptr(rec + ROS_OFF_REGION, nullptr);
    const rev_ordered_set *s = reinterpret_cast<const rev_ordered_set *>(rec);
    EXPECT_EQ(zarn_rev_ordered_find(s, "a.php", 5), 0u);
    EXPECT_EQ(zarn_rev_ordered_find_partial(s, "/www/b.php", 10), 1u);
    EXPECT_EQ(zarn_rev_ordered_find_partial(s, "notes.txt", 9), 2u);
    EXPECT_EQ(zarn_rev_ordered_find_partial(s, "c.php", 5), none);
}

}  // namespace
