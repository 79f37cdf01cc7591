// Running a compiled pattern stored in a rule region.
#pragma once

#include <pcre.h>
#include <string.h>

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
    return pcre_exec((const pcre *)code, use, text, len, 0, options, ovector, 30) > 0;
}
