// The exclude list: the compiled-pattern file the filter compiler writes, loaded whole into
// a heap buffer and used in place as a PCRE compiled pattern. The test of the current call's
// paths against it belongs to detection (core/detect/exclude_check.cpp).
//
// The file is PCRE's own saved form of a compiled pattern (8-bit library, this host's byte
// order) and nothing else: no header of ours, no length, no checksum. pcre_exec trusts the
// header of what it is given and follows the offsets in it, so a load checks, once, what the
// header lets it check cheaply; beyond that the producer (our filter compiler) is trusted,
// since PCRE does not verify compiled code.
//
// PCRE 8's compiled pattern header (8-bit library, host byte order):
//   OFFSET WIDTH MEANING
//   0      4     magic "PCRE" (0x50435245); byte-swapped in a pattern of the other order
//   4      4     size of the whole compiled pattern (PCRE_INFO_SIZE)
//   34     2     name table offset (PCRE_INFO_NAMETABLE is the pattern's address plus it)
//   48     8     character tables address, null for PCRE's default tables
//   64           end of the header; the name table, then the code follow
// The size, the name table and the magic are read through pcre_fullinfo; only the tables
// address, which no pcre_fullinfo query reports, is read from the header itself.
#include <errno.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/loadstore.h"
#include "core/foundation/paths.h"
#include "core/foundation/regular_file.h"
#include "core/foundation/settings.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/params.h"

#define EXCL_PCRE_OFF_TABLES 48u
#define EXCL_PCRE_HEADER_SIZE 64u

uint8_t *exclude_pattern = nullptr;
zarn_file_time exclude_mtime = {0, 0};
int32_t exclude_list_opt = 1;

namespace {

// Size of the smallest compiled pattern of this PCRE build (that of the empty pattern: the
// header and the least code), measured once; 0 until measured or when measuring failed.
size_t excl_min_pattern;

size_t excl_measure_min_pattern(void)
{
    if (excl_min_pattern)
        return excl_min_pattern;
    const char *err = nullptr;
    int erroff = 0;
    pcre *empty = pcre_compile("", 0, &err, &erroff, nullptr);
    if (!empty)
        return 0;
    size_t size = 0;
    if (pcre_fullinfo(empty, nullptr, PCRE_INFO_SIZE, &size) == 0 && size >= EXCL_PCRE_HEADER_SIZE)
        excl_min_pattern = size;
    pcre_free(empty);
    return excl_min_pattern;
}

// Seconds x 1e9 + nanoseconds, in a width where no time of a file overflows.
__int128 excl_time_ns(int64_t sec, int64_t nsec)
{
    return (__int128)sec * 1000000000 + nsec;
}

// True when the len bytes at buf are a compiled pattern of this PCRE build that pcre_exec
// can be given: long enough for the header pcre_fullinfo reads, the right magic, byte order
// and mode, a recorded size equal to len, the default character tables (a stored address
// would be followed), and a name table that ends inside the pattern (the code starts after
// it).
bool excl_pattern_usable(const uint8_t *buf, size_t len)
{
    size_t min = excl_measure_min_pattern();
    if (min == 0 || len < min)
        return false;
    const pcre *re = reinterpret_cast<const pcre *>(buf);
    size_t size = 0;
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0 || size != len)
        return false;
    if (load_u64(buf + EXCL_PCRE_OFF_TABLES) != 0)
        return false;
    const uint8_t *names = nullptr;
    int count = 0, entry = 0;
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_NAMETABLE, &names) != 0 ||
        pcre_fullinfo(re, nullptr, PCRE_INFO_NAMECOUNT, &count) != 0 ||
        pcre_fullinfo(re, nullptr, PCRE_INFO_NAMEENTRYSIZE, &entry) != 0 || count < 0 || entry < 0)
        return false;
    uintptr_t at = (uintptr_t)names - (uintptr_t)buf;
    uint64_t code = (uint64_t)at + (uint64_t)count * (uint64_t)entry;
    return at >= EXCL_PCRE_HEADER_SIZE && code < len;
}

// Reads the whole file at path into a new heap buffer, as many bytes as fstat of the open
// descriptor reports and never more. Null when it cannot be opened, is empty or arrives
// short.
uint8_t *excl_read_file(const char *path, size_t *len)
{
    // Only a regular file: a FIFO at the path would block the open until a writer came.
    int fd = zarn_open_regular(path);
    if (fd < 0)
        return nullptr;
    struct stat st;
    uint8_t *buf = nullptr;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        size_t size = (size_t)st.st_size;
        buf = (uint8_t *)calloc(size, 1);
        size_t got = 0;
        while (buf && got < size) {
            ssize_t n = read(fd, buf + got, size - got);
            // A signal that arrives during the read is no reason to drop the pattern until
            // the file's time moves again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        if (buf && got < size) {
            free(buf);
            buf = nullptr;
        }
        *len = size;
    }
    close(fd);
    return buf;
}

}  // namespace

ZARN_API void zarn_load_exclude_list(const char *text)
{
    (void)text;
    char path[ZARN_PATH_MAX];
    if (zarn_settings_path(ZARN_PATH_PD_COMBINED_COMPILED, path) < 0)
        return;
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size <= 0)
        return;
    if (excl_time_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) <= excl_time_ns(exclude_mtime.sec, exclude_mtime.nsec))
        return;
    // Stored before the read: a file that fails to load is tried again only once it changes.
    exclude_mtime.sec = st.st_mtim.tv_sec;
    exclude_mtime.nsec = st.st_mtim.tv_nsec;

    free(exclude_pattern);
    exclude_pattern = nullptr;
    size_t len = 0;
    uint8_t *buf = excl_read_file(path, &len);
    if (buf && !excl_pattern_usable(buf, len)) {
        free(buf);
        buf = nullptr;
    }
    exclude_pattern = buf;
}

ZARN_API void zarn_free_exclude_list(void)
{
    free(exclude_pattern);
    exclude_pattern = nullptr;
    // Forgotten with the pattern, so that the next load reads the file again even when it
    // has not changed since.
    exclude_mtime.sec = 0;
    exclude_mtime.nsec = 0;
}

ZARN_API void zarn_set_exclude_list_opt(int32_t value)
{
    exclude_list_opt = value;
}
