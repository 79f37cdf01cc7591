// Compiles the combined exclusion pattern and stores PCRE's compiled form in a file.
//
// The file holds exactly the PCRE_INFO_SIZE bytes of the compiled pattern, in this host's
// byte order, with no header, no study data and no tables: PCRE's own saved-pattern form,
// which the exclude list hands to pcre_exec as it is.

#include "zarn/filter.h"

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

static int write_all(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

// Stores size bytes at path through a temporary file in the same directory, renamed onto
// path once it is complete and has its mode. Returns 0, or -1 with nothing left behind.
static int store_file(const char *path, const unsigned char *data, size_t size)
{
    size_t len = strlen(path);
    char *tmp = (char *)malloc(len + sizeof ".XXXXXX");
    if (!tmp)
        return -1;
    memcpy(tmp, path, len);
    memcpy(tmp + len, ".XXXXXX", sizeof ".XXXXXX");
    int fd = mkstemp(tmp);
    if (fd < 0) {
        free(tmp);
        return -1;
    }
    // fchmod is not subject to the umask, so the mode is 0644 whatever the caller's mask.
    int ok = write_all(fd, data, size) == 0 && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmp, path) == 0;
    if (!ok)
        unlink(tmp);
    free(tmp);
    return ok ? 0 : -1;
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
        // 0 means "matched, but the vector was too small": reported as no match.
        printf(rc >= 1 ? "%s match\n" : "%s no match\n", test_text);
    }

    pcre_free(re);
    free(copy);
}
