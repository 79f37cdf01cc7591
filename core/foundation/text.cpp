// Small text and number helpers: trimming, number formatting, bounded appends, prefix and
// case-folded substring tests, and the host part of URL-like texts.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "zarn/foundation.h"

ZARN_API char *zarn_my_strtrim(const char *text)
{
    if (!text)
        return nullptr;
    // isspace over unsigned char gives the locale's answer for every byte; the table the
    // C library keeps for negative (signed char) indexes mirrors the upper half.
    size_t start = 0;
    while (text[start] && isspace(static_cast<unsigned char>(text[start])))
        start++;
    size_t end = start + strlen(text + start);
    while (end > start && isspace(static_cast<unsigned char>(text[end - 1])))
        end--;
    size_t n = end - start;
    char *copy = static_cast<char *>(malloc(n + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, text + start, n);
    copy[n] = '\0';
    return copy;
}

// Writes a positive value in base (>= 2), most significant digit first, and terminates it.
// Digits above 35 continue past 'z' unguarded, as callers of bases above 36 get.
static int format_positive(uint64_t value, char *out, uint64_t base)
{
    int n = 0;
    while (value > 0) {
        uint64_t r = value % base;
        out[n++] = static_cast<char>(r < 10 ? '0' + r : 'a' + (r - 10));
        value /= base;
    }
    out[n] = '\0';
    for (int i = 0, j = n - 1; i < j; i++, j--) {
        char t = out[i];
        out[i] = out[j];
        out[j] = t;
    }
    return n;
}

// One algorithm for the three widths: a base below 2 would divide by zero (0) or never
// reach zero (1) while writing past the buffer, so it is refused with an empty text.
static int format_signed(int64_t value, char *out, int64_t base)
{
    if (base < 2) {
        out[0] = '\0';
        return 0;
    }
    if (value <= 0) {  // no minus sign is ever written
        out[0] = '0';
        out[1] = '\0';
        return 1;
    }
    return format_positive(static_cast<uint64_t>(value), out, static_cast<uint64_t>(base));
}

ZARN_API int zarn_itoa(int32_t value, char *out, int base)
{
    return format_signed(value, out, base);
}

ZARN_API int zarn_ltoa(int64_t value, char *out, int64_t base)
{
    return format_signed(value, out, base);
}

ZARN_API int zarn_lltoa(int64_t value, char *out, int64_t base)
{
    return format_signed(value, out, base);
}

ZARN_API int zarn_hex(uint64_t value, char *out)
{
    static const char digits[] = "0123456789abcdef";
    int n = 0;
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned d = static_cast<unsigned>(value >> shift) & 0xF;
        if (d || n)
            out[n++] = digits[d];
    }
    out[n] = '\0';
    return n;
}

ZARN_API void zarn_strnadd(char *buf, const char *src, uint64_t src_len, uint64_t capacity, uint64_t *room)
{
    uint64_t n = src_len < *room ? src_len : *room;
    char *at = buf + (capacity - *room);
    if (n)
        memcpy(at, src, n);
    *room -= n;
    // A buffer filled exactly gets no NUL here: the caller's extra zero byte ends the text.
    if (*room > 0)
        at[n] = '\0';
}

ZARN_API int zarn_has_prefix(const char *text, const char *prefix)
{
    if (!text || !prefix)
        return -1;
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

static char fold_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

ZARN_API int zarn_name_has_ci(const char *text, const char *fragment)
{
    if (!text || !fragment || !*text || !*fragment)
        return 0;
    for (const char *p = text; *p; p++) {
        size_t i = 0;
        while (fragment[i] && p[i] && fold_ascii(p[i]) == fold_ascii(fragment[i]))
            i++;
        if (!fragment[i])
            return 1;
        if (!p[i])
            return 0;  // the rest of the text is shorter than the fragment
    }
    return 0;
}

// Copies at most 255 characters of src (n bytes available) into out and terminates it.
static void copy_name(char out[256], const char *src, size_t n)
{
    if (n > 255)
        n = 255;
    memcpy(out, src, n);
    out[n] = '\0';
}

ZARN_API void zarn_extract_domain_name(const char *text, char out[256])
{
    if (!out)
        return;
    if (!text) {
        out[0] = '\0';
        return;
    }
    size_t n = strlen(text);
    if (n <= 3) {
        copy_name(out, text, n);
        return;
    }
    const char *scheme = strstr(text, "://");
    const char *start = scheme ? scheme + 3 : text;
    size_t rest = n - static_cast<size_t>(start - text);
    if (rest <= 3) {
        copy_name(out, start, rest);
        return;
    }
    if (start[0] == 'w' && start[1] == 'w' && start[2] == 'w' && start[3] == '.')
        start += 4;
    copy_name(out, start, strcspn(start, ":/"));
}
