// Compiles the combined exclusion pattern and stores PCRE's compiled form in a file.
//
// The file holds exactly the PCRE_INFO_SIZE bytes of the compiled pattern, in this host's
// byte order, with no header, no study data and no tables: PCRE's own saved-pattern form,
// which the exclude list hands to pcre_exec as it is.

#include "zarn/filter.h"

#include "core/foundation/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char *test_text = nullptr;

[[noreturn]] __attribute__((format(printf, 1, 2))) static void fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    exit(255);
}

// Stores size bytes at path through a temporary file in the same directory, renamed onto
// path once it is complete and has its mode (exactly 0644, whatever the caller's umask).
// Returns 0, or -1 with nothing left behind.
static int store_file(const char *path, const unsigned char *data, size_t size)
{
    return zarn_replace_file(path, data, size, 0644, 1, nullptr);
}

ZARN_API void zarn_compile_abs_regex(const char *pattern_text, const char *path, int anchored)
{
    const char *error = nullptr;
    int error_offset = 0;
    pcre *re = pcre_compile(pattern_text, 0, &error, &error_offset, nullptr);
    if (!re)
        fail("Can't compile %s regex\n", path);

    size_t size = 0;
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0)
        fail("Can't get info for %s regex\n", path);

    unsigned char *copy = (unsigned char *)calloc(1, size);
    if (!copy)
        fail("Can't allocate data for %s regex\n", path);
    memcpy(copy, re, size);

    if (store_file(path, copy, size) != 0)
        fail("Can't write data for %s regex\n", path);

    if (test_text) {
        int ovector[30];
        int options = PCRE_NO_START_OPTIMIZE | (anchored ? PCRE_ANCHORED : 0);
        int rc = pcre_exec(re, nullptr, test_text, (int)strlen(test_text), 0, options, ovector, 30);
        // 0 means "matched, but the vector was too small": a match, as the exclude list takes it.
        printf(rc >= 0 ? "%s match\n" : "%s no match\n", test_text);
    }

    pcre_free(re);
    free(copy);
}
