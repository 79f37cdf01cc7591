// Copies of texts and bytes into a region, through the checked brp_calloc.
#include <stdint.h>
#include <string.h>

#include "zarn/brp.h"

// The byte counts go to brp_calloc as signed 32-bit values; a copy that would not fit one
// is refused.
static void *zeroed_block(void *region, uint64_t n)
{
    if (n > (uint64_t)INT32_MAX)
        return nullptr;
    return brp_calloc(region, 1, (int32_t)n);
}

ZARN_API char *brp_strdup(void *region, const char *text)
{
    size_t n = strlen(text);
    char *copy = (char *)zeroed_block(region, (uint64_t)n + 1);
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

ZARN_API char *brp_strndup(void *region, const char *text, uint64_t n)
{
    // strnlen: the text need not be terminated within its first n bytes.
    size_t m = strnlen(text, n > SIZE_MAX ? SIZE_MAX : (size_t)n);
    char *copy = (char *)zeroed_block(region, (uint64_t)m + 1);
    if (copy)
        memcpy(copy, text, m);
    return copy;
}

ZARN_API void *brp_dup(void *region, const void *src, uint64_t n)
{
    void *copy = zeroed_block(region, n);
    if (copy && n)
        memcpy(copy, src, n);
    return copy;
}
