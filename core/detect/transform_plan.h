// Transformed texts of one call, each made once: a rule set asks for many chains over the
// same few texts (urlDecodeUni, then urlDecodeUni with cmdLine, then with cmdLine and
// normalizePath ...), and most values have none of the bytes most steps act on. A plan
// remembers every intermediate text it made, keyed by the text it came from and the steps
// that changed it, so a chain sharing a prefix with one before it starts where that one got
// to, and a step that cannot change its input (a urlDecode of a text without '%' or '+', a
// lowercase of one without capitals) is not run at all.
//
// The answers are exactly zarn_transform_chain's: a skipped step is one whose output would
// be its input byte for byte. Two chains whose changing steps are the same give the same text,
// which the plan reports through the text's key.
//
// Nothing is allocated: the plan's texts live in an arena of the caller's (on the stack); a
// text the arena has no room for is made in the caller's two scratch buffers as before and
// not remembered.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/detect/transform.h"

// Byte classes of a text as the transformations see them: which kinds of bytes occur, and a
// few pairs that matter ("  ", " /", "/*" ...). A transformation keeps a text when the text
// has none of the classes it acts on.
uint32_t zarn_transform_classes(const char *text, size_t len);

// Whether transformation id gives back exactly a text with these classes (false for an
// unknown id).
bool zarn_transform_keeps(int id, uint32_t classes);

#define ZARN_TPLAN_TEXTS 48
#define ZARN_TPLAN_NO_KEY UINT64_MAX

// One remembered text: the source it was made from, the changing steps (one byte each, in
// order, in the low bytes first), the text and its classes.
struct zarn_tplan_text {
    uint32_t source;
    uint64_t key;
    const char *text;
    size_t len;
    uint32_t classes;
};

struct zarn_tplan {
    char *arena;
    size_t arena_cap;
    size_t arena_used;
    uint32_t count;
    zarn_tplan_text texts[ZARN_TPLAN_TEXTS];
};

// A plan over arena[0..arena_cap): nothing remembered yet.
void zarn_tplan_init(zarn_tplan *plan, char *arena, size_t arena_cap);

// chain[0..n) over the text of source (a number the caller gives each distinct text of the
// call: parameter i, the script name ...), as zarn_transform_chain(chain, n, in, len, a, b,
// cap, out_len) answers: null exactly when it gives null. A source number given with another
// text than before gets the plain chain's answer and shares nothing. *key_out, when not null, is the
// key of the result: two results of the same source with the same key are the same text,
// except ZARN_TPLAN_NO_KEY (a chain longer than ZARN_TRANSFORM_CHAIN_MAX, a null text, or a
// source number reused for another text), equal to nothing.
const char *zarn_tplan_chain(zarn_tplan *plan, uint32_t source, const uint8_t *chain, size_t n, const char *in,
                             size_t len, char *a, char *b, size_t cap, size_t *out_len, uint64_t *key_out);
