// JSON string writing (see json_text.h).
#include "core/diag/json_text.h"

#include <stdio.h>
#include <string.h>

namespace {

// Builds JSON text in a caller's fixed buffer from raw pieces, integers, quoted strings and
// base64. Each writer sends its bytes through put, which appends a piece whole or drops it and
// sets over. The position and that flag live in json_out and carry on between calls, so calls must
// come in output order. utf8_seq settles what valid UTF-8 is for both json_valid_utf8 and
// json_string.
void put(struct json_out *o, const char *s, size_t n)
{
    // Nothing here clears over, and a short piece may still fit after a longer one was dropped, so
    // the text is complete only while over is 0.
    if (o->len + n > o->cap) {
        o->over = 1;
        return;
    }
    memcpy(o->buf + o->len, s, n);
    o->len += n;
}

// Length of the valid UTF-8 sequence at s (at most n bytes available), or 0.
size_t utf8_seq(const uint8_t *s, size_t n)
{
    uint8_t c = s[0];
    if (c < 0x80)
        return 1;
    size_t need;
    uint32_t min, cp;
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so none of
    // them is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < need)
        return 0;
    for (size_t i = 1; i < need; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // E0 80 AF decodes to 0x2F, below the three-byte minimum of 0x800, so it is refused as
    // overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return need;
}

void put_u00(struct json_out *o, uint8_t c)
{
    static const char hex[] = "0123456789abcdef";
    char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
    put(o, e, 6);
}

}  // namespace

void json_raw(struct json_out *o, const char *text)
{
    put(o, text, strlen(text));
}

void json_u64(struct json_out *o, uint64_t v)
{
    char b[24];
    int n = snprintf(b, sizeof b, "%llu", (unsigned long long)v);
    put(o, b, (size_t)n);
}

void json_i64(struct json_out *o, int64_t v)
{
    char b[24];
    int n = snprintf(b, sizeof b, "%lld", (long long)v);
    put(o, b, (size_t)n);
}

int json_valid_utf8(const char *s, size_t len)
{
    const uint8_t *p = (const uint8_t *)s;
    for (size_t i = 0; i < len;) {
        size_t k = utf8_seq(p + i, len - i);
        if (!k)
            return 0;
        i += k;
    }
    return 1;
}

int json_string(struct json_out *o, const char *s, size_t len, size_t max)
{
    const uint8_t *p = (const uint8_t *)s;
    int cut = 0;
    size_t whole = len;
    if (len > max) {
        len = max;
        cut = 1;
    }
    put(o, "\"", 1);
    for (size_t i = 0; i < len;) {
        uint8_t c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '"': put(o, "\\\"", 2); break;
            case '\\': put(o, "\\\\", 2); break;
            case '\n': put(o, "\\n", 2); break;
            case '\r': put(o, "\\r", 2); break;
            case '\t': put(o, "\\t", 2); break;
            default:
                if (c < 0x20 || c == 0x7F)
                    put_u00(o, c);
                else
                    put(o, (const char *)&c, 1);
            }
            i++;
            continue;
        }
        // A sequence cut by max is judged on all the bytes there are, so that it is dropped
        // whole rather than written as single bytes.
        size_t k = utf8_seq(p + i, whole - i);
        // With max 2, the bytes 61 C3 A9 give "a": at i = 1 the pair would end at 3.
        if (k && i + k > len)
            break;  // a valid sequence that does not fit: the cut goes before it
        if (k) {
            put(o, s + i, k);
            i += k;
        } else {
            // Only one byte is consumed, because the next one may start a valid sequence.
            put_u00(o, c);
            i++;
        }
    }
    put(o, "\"", 1);
    return cut;
}

void json_base64(struct json_out *o, const uint8_t *s, size_t len)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    put(o, "\"", 1);
    for (size_t i = 0; i < len; i += 3) {
        // Absent bytes count as zero: a lone 4D gives indices 19 and 16, then padding, so TQ==.
        uint32_t v = (uint32_t)s[i] << 16;
        if (i + 1 < len)
            v |= (uint32_t)s[i + 1] << 8;
        if (i + 2 < len)
            v |= s[i + 2];
        char q[4] = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], i + 1 < len ? alphabet[(v >> 6) & 63] : '=',
                     i + 2 < len ? alphabet[v & 63] : '='};
        put(o, q, 4);
    }
    put(o, "\"", 1);
}

size_t json_string_bound(size_t max)
{
    return 6 * max + 2;
}
