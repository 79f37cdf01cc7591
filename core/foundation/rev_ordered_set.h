// The reverse-ordered string set: field access for the library's own code.
//
// A set may lie at any address inside a region, and so may its entry array, so every field
// and entry is read and written through the unaligned helpers.
#pragma once

#include <stdint.h>

#include "core/foundation/loadstore.h"
#include "zarn/foundation.h"

// rev_ordered_set record (little-endian, unaligned).
enum {
    ROS_OFF_ENTRIES = 0,
    ROS_OFF_COUNT = 8,
    ROS_OFF_CAPACITY = 12,
    ROS_OFF_REGION = 16,
    ROS_SIZE = 24,
};

#define ZARN_ROS_NONE 0xFFFFFFFFu

static_assert(sizeof(rev_ordered_set) == ROS_SIZE, "rev_ordered_set is a 24-byte stored record");
static_assert(alignof(rev_ordered_set) == 1, "rev_ordered_set may lie at any address");

static inline void *ros_entries(const rev_ordered_set *s) { return load_ptr(s->bytes + ROS_OFF_ENTRIES); }
static inline uint32_t ros_count(const rev_ordered_set *s) { return load_u32(s->bytes + ROS_OFF_COUNT); }
static inline uint32_t ros_capacity(const rev_ordered_set *s) { return load_u32(s->bytes + ROS_OFF_CAPACITY); }
static inline void *ros_region(const rev_ordered_set *s) { return load_ptr(s->bytes + ROS_OFF_REGION); }
// The stored (reversed) text of entry i; i below ros_count.
static inline const char *ros_entry(const rev_ordered_set *s, uint32_t i)
{
    return static_cast<const char *>(load_ptr(static_cast<const uint8_t *>(ros_entries(s)) + 8 * static_cast<uint64_t>(i)));
}
