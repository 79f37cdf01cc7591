// The numbers of the text transformations (core/detect/transform.h) as pd database files
// store them in their transformed scans (pd_format.h). They never change meaning; a new
// transformation takes a new number, and a loader refuses numbers it does not know.
#pragma once

enum zarn_transform {
    ZARN_T_NONE = 0,
    ZARN_T_LOWERCASE = 1,            // A-Z to a-z
    ZARN_T_URL_DECODE = 2,           // %HH and '+'
    ZARN_T_URL_DECODE_UNI = 3,       // %HH, '+' and %uHHHH
    ZARN_T_CMD_LINE = 4,             // the shell-quoting normalisation
    ZARN_T_COMPRESS_WHITESPACE = 5,  // runs of white space to one space
    ZARN_T_REMOVE_NULLS = 6,         // NUL bytes removed
    ZARN_T_REMOVE_WHITESPACE = 7,    // white space removed
    ZARN_T_HTML_ENTITY_DECODE = 8,   // &#xHH; &#DDD; &quot; &amp; &lt; &gt; &nbsp;
    ZARN_T_NORMALIZE_PATH = 9,       // "//", "/./" and "seg/../" collapsed
    ZARN_T_NORMALIZE_PATH_WIN = 10,  // the same after '\' becomes '/'
    ZARN_T_UTF8_TO_UNICODE = 11,     // multi-byte UTF-8 sequences to %uHHHH
    ZARN_T_REPLACE_COMMENTS = 12,    // C comments to one space each
    ZARN_T_ESCAPE_SEQ_DECODE = 13,   // C escape sequences
    ZARN_T_REPLACE_NULLS = 14,       // NUL bytes to spaces
    ZARN_T_COUNT = 15
};
