// Reverse-ordered string set: texts stored reversed in one sorted array, so that "does this
// text end with one of the strings" becomes a prefix question answered by a binary search
// that reads the text backwards in place.
//
// Order: byte by byte, each byte as a signed 8-bit value (0x80..0xFF sort before ASCII); a
// proper prefix sorts first. Sets inside regions were sorted this way by their builder.
#include "core/foundation/rev_ordered_set.h"

#include <string.h>

#include "core/foundation/region_mem.h"

static uint8_t *entries_of(const rev_ordered_set *s) { return static_cast<uint8_t *>(ros_entries(s)); }
static void set_count(rev_ordered_set *s, uint32_t n) { store_u32(s->bytes + ROS_OFF_COUNT, n); }

// Compares a stored entry with the text (n bytes) read from its end. <0, 0 or >0 as the
// entry sorts before, equal to or after the reversed text.
static int compare_exact(const char *entry, const char *text, uint32_t n)
{
    for (uint32_t i = 0;; i++) {
        bool entry_end = entry[i] == '\0';
        bool text_end = i == n;
        if (entry_end)
            return text_end ? 0 : -1;
        if (text_end)
            return 1;
        signed char a = static_cast<signed char>(entry[i]);
        signed char b = static_cast<signed char>(text[n - 1 - i]);
        if (a != b)
            return a < b ? -1 : 1;
    }
}

// Like compare_exact, but an entry that ends with all its bytes equal to the reversed
// text's first bytes is a match (0): its text is a suffix of the given one.
static int compare_suffix(const char *entry, const char *text, uint32_t n)
{
    for (uint32_t i = 0;; i++) {
        if (entry[i] == '\0')
            return 0;
        if (i == n)
            return 1;
        signed char a = static_cast<signed char>(entry[i]);
        signed char b = static_cast<signed char>(text[n - 1 - i]);
        if (a != b)
            return a < b ? -1 : 1;
    }
}

// Binary search with the given comparison. Returns the matching index, or ZARN_ROS_NONE with
// the insertion point in *insert_at.
static uint32_t search(const rev_ordered_set *s, const char *text, uint32_t n,
                       int (*cmp)(const char *, const char *, uint32_t), uint32_t *insert_at)
{
    const uint8_t *entries = entries_of(s);
    uint32_t lo = 0, hi = ros_count(s);
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const char *entry = static_cast<const char *>(load_ptr(entries + 8 * static_cast<uint64_t>(mid)));
        int c = cmp(entry, text, n);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (insert_at)
        *insert_at = lo;
    return ZARN_ROS_NONE;
}

ZARN_API void zarn_initialize_rev_ordered_set(rev_ordered_set *set, uint32_t capacity, void *region)
{
    if (!set)
        return;
    // The array size is formed in 64 bits: a 32-bit product would wrap for large capacities
    // and leave an array smaller than the capacity that insertions trust.
    uint64_t bytes = 8 * static_cast<uint64_t>(capacity);
    void *entries = capacity ? region_mem_zalloc(region, bytes) : nullptr;
    if (!entries)
        capacity = 0;  // nothing to store into: every insertion reports a full set
    store_ptr(set->bytes + ROS_OFF_ENTRIES, entries);
    store_u32(set->bytes + ROS_OFF_COUNT, 0);
    store_u32(set->bytes + ROS_OFF_CAPACITY, capacity);
    store_ptr(set->bytes + ROS_OFF_REGION, region);
}

ZARN_API void zarn_deallocated_rev_ordered_set(rev_ordered_set *set)
{
    if (!set)
        return;
    void *region = ros_region(set);
    uint8_t *entries = entries_of(set);
    if (entries) {
        for (uint32_t n = ros_count(set); n > 0; n--) {
            region_mem_free(region, load_ptr(entries + 8 * static_cast<uint64_t>(n - 1)));
            set_count(set, n - 1);
        }
        region_mem_free(region, entries);
    }
    set_count(set, 0);
    // No dangling array is left behind: a second release or a stray insertion finds an
    // empty set of capacity 0 instead of freed memory.
    store_ptr(set->bytes + ROS_OFF_ENTRIES, nullptr);
    store_u32(set->bytes + ROS_OFF_CAPACITY, 0);
}

ZARN_API uint32_t zarn_rev_ordered_set_insert(rev_ordered_set *set, const char *text, uint32_t len)
{
    if (!set || (!text && len))
        return ZARN_ROS_NONE;
    uint32_t lo = 0;
    uint32_t found = search(set, text, len, compare_exact, &lo);
    if (found != ZARN_ROS_NONE)
        return found;
    uint32_t count = ros_count(set);
    if (count >= ros_capacity(set))
        return ZARN_ROS_NONE;
    char *copy = static_cast<char *>(region_mem_alloc(ros_region(set), static_cast<size_t>(len) + 1));
    if (!copy)
        return ZARN_ROS_NONE;
    for (uint32_t i = 0; i < len; i++)
        copy[i] = text[len - 1 - i];
    copy[len] = '\0';
    uint8_t *entries = entries_of(set);
    memmove(entries + 8 * (static_cast<uint64_t>(lo) + 1), entries + 8 * static_cast<uint64_t>(lo),
            8 * static_cast<uint64_t>(count - lo));
    store_ptr(entries + 8 * static_cast<uint64_t>(lo), copy);
    set_count(set, count + 1);
    return lo;
}

ZARN_API uint32_t zarn_rev_ordered_find(const rev_ordered_set *set, const char *text, uint32_t len)
{
    if (!set || (!text && len))
        return ZARN_ROS_NONE;
    return search(set, text, len, compare_exact, nullptr);
}

ZARN_API uint32_t zarn_rev_ordered_find_partial(const rev_ordered_set *set, const char *text, uint32_t len)
{
    if (!set || (!text && len))
        return ZARN_ROS_NONE;
    return search(set, text, len, compare_suffix, nullptr);
}
