/* The filter compiler's pattern compiler: compiles one expression with PCRE and stores the
 * compiled pattern in a file that the exclude list loads without compiling again. */
#ifndef ZARN_FILTER_H
#define ZARN_FILTER_H

#include "zarn/api.h"

/* Text to test-match against the pattern that zarn_compile_abs_regex compiles, or null for
 * none. Not copied: it must live until the call returns. */
#ifdef __cplusplus
extern "C" {
#endif
extern __attribute__((visibility("default"))) const char *test_text;
#ifdef __cplusplus
}
#endif

/* Compiles pattern_text (PCRE, no options, default tables) and stores the compiled pattern,
 * byte for byte as PCRE built it, at path with mode 0644. The file is written under a
 * temporary name in the same directory and renamed onto path when complete, so a reader
 * sees the old file, no file, or the whole new one.
 *
 * When test_text is set, matches it against the pattern (anchored at its start when
 * anchored is non-zero) and prints "<text> match" or "<text> no match" on standard output.
 *
 * Returns only on success. Every failure prints its message, naming path, on standard error
 * and ends the process with status 255; no file is then left at path. */
ZARN_API void zarn_compile_abs_regex(const char *pattern_text, const char *path, int anchored);

#endif
