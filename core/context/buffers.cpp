// The prepared buffer and the letter queue: two fixed, process-wide buffers the extension
// fills while a request runs and reads back as plain text. Nothing here allocates.
#include <ctype.h>
#include <string.h>

#include "zarn/context.h"

// ---- Prepared buffer --------------------------------------------------------------------

enum {
    PREPARED_SLOTS = 100,
    PREPARED_REQ_SLOTS = 80,
    PREPARED_SLOT_SIZE = 4096,
};

static char prepared_slots[PREPARED_SLOTS][PREPARED_SLOT_SIZE];
static int prepared_length;
static int prepared_fixed_length;

ZARN_API void zarn_clear_prepared_buffer(void)
{
    memset(prepared_slots, 0, sizeof prepared_slots);
    prepared_length = 0;
    prepared_fixed_length = 0;
}

// Copies text into the next slot unless limit slots are in use. strncpy fills the rest of
// the slot's first 4095 bytes with NULs; the last byte is never written and stays 0.
static int prepared_add(const char *text, int limit)
{
    if (!text)
        return 0;
    if (prepared_length >= limit)
        return -1;
    strncpy(prepared_slots[prepared_length], text, PREPARED_SLOT_SIZE - 1);
    prepared_length++;
    return 1;
}

ZARN_API int zarn_add_prepared_buffer_req_data(const char *text)
{
    return prepared_add(text, PREPARED_REQ_SLOTS);
}

ZARN_API int zarn_fix_prepared_buffer(void)
{
    prepared_fixed_length = prepared_length;
    return prepared_fixed_length;
}

ZARN_API int zarn_add_prepared_buffer_dyn_data(const char *text)
{
    return prepared_add(text, PREPARED_SLOTS);
}

ZARN_API int zarn_restore_buffer_for_dynamic(void)
{
    prepared_length = prepared_fixed_length;
    return prepared_length;
}

ZARN_API int zarn_is_prepared_buffer_fixed(void)
{
    return prepared_fixed_length;
}

ZARN_API int zarn_prepared_buffer_length(void)
{
    return prepared_length;
}

ZARN_API const char *zarn_prepared_buffer_get(int index)
{
    if (index < 0 || index >= prepared_length)
        return nullptr;
    return prepared_slots[index];
}

// ---- Letter queue -----------------------------------------------------------------------
//
// The text is kept right-aligned in the area and grows towards its start: a new letter and
// its '|' are written in front, so an add is two stores. Only when fewer than two bytes are
// left in front is the text (at most 1025 bytes) moved back to the end of the area, once
// every ~1500 adds. Dropping the oldest entry moves the NUL two places towards the start.

enum {
    QUEUE_AREA_SIZE = 4048,
    QUEUE_MAX_ENTRIES = 512,
};

static char queue_area[QUEUE_AREA_SIZE];
// Statically the state an init with gap 0 leaves (the area is zero, so its last byte is the
// NUL of an empty text): a queue that was never initialised reads as empty and takes adds.
static char *queue_start = queue_area + QUEUE_AREA_SIZE - 1;
static uint64_t queue_len = 1;  // including the NUL
static uint64_t queue_entries;
static uint64_t queue_op_count;
static uint64_t queue_repeat_gap;

ZARN_API void zarn_queue_buffer_init(uint64_t repeat_gap)
{
    queue_repeat_gap = repeat_gap;
    queue_start = queue_area + QUEUE_AREA_SIZE - 1;
    *queue_start = '\0';
    queue_len = 1;
    queue_entries = 0;
    queue_op_count = 0;
}

ZARN_API void zarn_queue_buffer_add(int letter)
{
    char c = static_cast<char>(letter & 0xff);
    if (c == queue_start[0] && queue_op_count < queue_repeat_gap) {
        queue_op_count = 0;
        return;
    }
    if (queue_entries >= QUEUE_MAX_ENTRIES) {
        queue_len -= 2;
        queue_start[queue_len - 1] = '\0';
    } else {
        queue_entries++;
    }
    if (queue_start - queue_area < 2) {
        char *end_start = queue_area + QUEUE_AREA_SIZE - queue_len;
        memmove(end_start, queue_start, queue_len);
        queue_start = end_start;
    }
    queue_op_count = 0;
    queue_start -= 2;
    queue_start[0] = c;
    queue_start[1] = '|';
    queue_len += 2;
}

ZARN_API void zarn_queue_buffer_anyop(void)
{
    queue_op_count++;
}

ZARN_API const char *zarn_queue_buffer_string(void)
{
    return queue_start;
}

ZARN_API uint64_t zarn_queue_buffer_string_len(void)
{
    return queue_len - 1;
}

ZARN_API void zarn_queue_buffer_uppercase_last(void)
{
    // glibc's table answers for signed-char indexes too, mirroring the upper half.
    queue_start[0] = static_cast<char>(toupper(static_cast<signed char>(queue_start[0])));
}
