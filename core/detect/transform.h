// Text transformations applied to a value before a scan: the normalisations web application
// firewall rules name with t:NAME (decoding URL and HTML escapes, folding case, removing
// the quoting tricks of shells, collapsing path segments).
//
// Pure functions over caller-supplied buffers: nothing is allocated, nothing global is read
// or written, so they run on the per-call path. The transformations' numbers are stored in
// pd database files (core/rules/transform_ids.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/rules/transform_ids.h"

// The longest chain a scan may name.
#define ZARN_TRANSFORM_CHAIN_MAX 8

// The transformation a rule names (as t:NAME, without "t:"; the British spelling
// normalisePath is taken too), or ZARN_T_NONE when the name is not one of them. "none" is
// not a transformation: it empties a rule's chain, which is the rule reader's business.
int zarn_transform_from_name(const char *name);

// The canonical name of a transformation, or null for a number outside 1 .. ZARN_T_COUNT-1.
const char *zarn_transform_name(int id);

// The most bytes transformation id writes for an input of len bytes (utf8toUnicode writes up
// to three times its input, every other one at most its input); 0 for an unknown id.
size_t zarn_transform_out_max(int id, size_t len);

// Writes transformation id of in[0..len) to out, which holds zarn_transform_out_max(id, len)
// bytes and does not overlap in; returns the bytes written (nothing is terminated). An
// unknown id copies the input.
size_t zarn_transform_apply(int id, const char *in, size_t len, char *out);

// Applies chain[0..n) in order to in[0..len), each step writing into the one of the buffers
// a and b (cap bytes each) that the step before did not. Returns the result (in itself when
// n is 0) and its length in *out_len, or null when some step could write more than cap
// bytes or names an unknown transformation; the input is never written.
const char *zarn_transform_chain(const uint8_t *chain, size_t n, const char *in, size_t len, char *a, char *b,
                                 size_t cap, size_t *out_len);
