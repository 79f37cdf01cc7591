// Running a compiled pattern stored in a rule region, and the builder's start-up tag.
#pragma once

#include <pcre.h>
#include <string.h>

#include <stddef.h>
#include <stdint.h>

// Matches text (len bytes) from offset 0 with the given options and an output vector of 30
// ints; 1 or more from PCRE is a match, anything else (errors included) is none.
// stored_extra is the pattern's pcre_extra as it lies in the region, unaligned, or null: PCRE
// gets an aligned copy of it, whose study data still points into the region.
static inline int zarn_stored_pattern_matches(const uint8_t *code, const uint8_t *stored_extra, const char *text,
                                              int len, int options)
{
    pcre_extra extra;
    const pcre_extra *use = nullptr;
    if (stored_extra) {
        memcpy(&extra, stored_extra, sizeof extra);
        use = &extra;
    }
    int ovector[30];
    // 0 is a match whose groups did not all fit the vector (a pattern of ten or more
    // capturing groups): still a match.
    return pcre_exec((const pcre *)code, use, text, len, 0, options, ovector, 30) >= 0;
}

// The size of the study block pcre_study makes (PCRE_INFO_STUDYSIZE of PCRE 8.x): size,
// flags, 32 bytes of start bits, minimum length.
#define ZARN_PCRE_STUDY_SIZE 44u

// The start-up tag of a compiled pattern.
//
// PCRE's start-up optimisations (searching for the first or a required character, the start
// bitmap and the minimum length of study data) are switched off by PCRE_NO_START_OPTIMIZE,
// because they can change a result when a pattern holds a backtracking-control verb such as
// (*COMMIT) or (*PRUNE), or a callout. Without either they only skip start positions at
// which no match can begin. Our builder checks each pattern's source for both and, where
// there is neither, stores this tag in the word at 0x10 of the compiled_regex. The tag is a
// hash of the code and of its study block (null when the pattern has none), so a tag only
// counts beside the very bytes it was made for: a word another producer left there, or a tag
// beside a changed (for instance byte-swapped) pattern, is no tag, and the pattern runs with
// the start-up optimisations off.
static inline uint64_t zarn_pattern_start_tag(const uint8_t *code, size_t code_len, const uint8_t *study)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < code_len; i++)
        h = (h ^ code[i]) * 0x100000001b3ull;
    // A separator, so that code bytes cannot pose as study bytes.
    h = (h ^ (study ? 0x5au : 0xa5u)) * 0x100000001b3ull;
    for (size_t i = 0; study && i < ZARN_PCRE_STUDY_SIZE; i++)
        h = (h ^ study[i]) * 0x100000001b3ull;
    h ^= 0x7a61726e53544152ull;
    return h ? h : 1;
}

// The stored pcre_extra's study block, or null (the extra's flags and pointer were checked
// when the region was loaded).
static inline const uint8_t *zarn_stored_extra_study(const uint8_t *stored_extra)
{
    if (!stored_extra)
        return nullptr;
    pcre_extra extra;
    memcpy(&extra, stored_extra, sizeof extra);
    if (!(extra.flags & PCRE_EXTRA_STUDY_DATA))
        return nullptr;
    return (const uint8_t *)extra.study_data;
}
