// JSON string writing for the records the library writes (event log, recorded traces).
#pragma once

#include <stddef.h>
#include <stdint.h>

// A fixed output buffer; writes past its end are dropped and counted in over.
struct json_out {
    char *buf;
    size_t cap, len;
    int over;
};

void json_raw(struct json_out *o, const char *text);
void json_u64(struct json_out *o, uint64_t v);
void json_i64(struct json_out *o, int64_t v);
// Writes a quoted JSON string of the first len bytes of s (or fewer: see max). Valid UTF-8
// goes through as it is; quote, backslash and control characters are escaped; a byte that
// is not part of a valid UTF-8 sequence is written as \u00XX (its Latin-1 reading). At most
// max input bytes are taken, cut before a UTF-8 sequence that would not fit whole; returns
// 1 when the text was cut, else 0.
int json_string(struct json_out *o, const char *s, size_t len, size_t max);
// 1 when the len bytes at s are valid UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
int json_valid_utf8(const char *s, size_t len);
// Writes the len bytes at s as a quoted base64 text (standard alphabet, padded).
void json_base64(struct json_out *o, const uint8_t *s, size_t len);
// The most bytes json_string writes for max input bytes, quotes included.
size_t json_string_bound(size_t max);
