// Path normalisation and joining on text alone, and canonicalisation through realpath.
//
// Every path lives in a 4096-byte buffer (at most 4095 characters and a NUL). The joining
// functions use stack buffers and never allocate, because they run on hooked calls.
#include "core/foundation/paths.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static_assert(ZARN_PATH_MAX == 4096, "path buffers are 4096 bytes");

ZARN_API char *zarn_resolve_path(const char *path, char out[ZARN_PATH_MAX])
{
    if (!path || !out)
        return nullptr;
    size_t free_bytes = ZARN_PATH_MAX;
    size_t o = 0;
    size_t i = 0;
    while (path[i]) {
        char c = path[i];
        if (c == '/') {
            if (path[i + 1] == '/') {  // runs of slashes collapse to one
                i++;
                continue;
            }
            if (path[i + 1] == '\0' && o > 0) {  // a final slash goes, unless it is all there is
                i++;
                continue;
            }
            if (path[i + 1] == '.' && path[i + 2] == '/') {  // "/./": skip the slash and the dot
                i += 2;
                continue;
            }
            if (path[i + 1] == '.' && path[i + 2] == '.' && path[i + 3] == '/') {
                // "/../": drop the last component written, never going above the start.
                size_t cut = o;
                while (cut > 0 && out[cut - 1] != '/')
                    cut--;
                cut = cut > 0 ? cut - 1 : 0;
                free_bytes += o - cut;
                o = cut;
                i += 3;
                continue;
            }
        }
        out[o++] = c;
        free_bytes--;
        i++;
        // Checked on the length reached so far, before a later "/../" could shorten it.
        if (path[i] && free_bytes == 0)
            return nullptr;
    }
    if (free_bytes == 0)
        return nullptr;
    out[o] = '\0';
    return out;
}

// Copies src into out (out_size > 0 bytes): at most out_size - 1 characters, terminated.
static void copy_bounded(char *out, int out_size, const char *src)
{
    size_t n = strlen(src);
    size_t cap = static_cast<size_t>(out_size) - 1;
    if (n > cap)
        n = cap;
    memmove(out, src, n);
    out[n] = '\0';
}

// Joins a relative path to base_dir and normalises the result into out (a path buffer).
static bool join_relative(const char *path, const char *base_dir, char out[ZARN_PATH_MAX])
{
    char joined[ZARN_PATH_MAX];
    if (!zarn_resolve_path(base_dir, joined))
        return false;
    size_t used = strlen(joined);
    const char *sep = used ? "/" : "";
    int n = snprintf(joined + used, ZARN_PATH_MAX - used, "%s%s", sep, path);
    if (n < 0 || static_cast<size_t>(n) >= ZARN_PATH_MAX - used)
        return false;
    return zarn_resolve_path(joined, out) != nullptr;
}

// The path to use for path: an absolute one normalised (or as given when it is too long to
// normalise), a relative one joined to base_dir and normalised into norm; null when the
// join fails.
static const char *join_and_normalise(const char *path, const char *base_dir, char norm[ZARN_PATH_MAX])
{
    if (path[0] == '/')
        return zarn_resolve_path(path, norm) ? norm : path;
    if (!base_dir || !join_relative(path, base_dir, norm))
        return nullptr;
    return norm;
}

ZARN_API char *zarn_realpath_local(const char *path, const char *base_dir, char *out, int out_size)
{
    if (!path || !out || out_size <= 0)
        return nullptr;
    char norm[ZARN_PATH_MAX];
    const char *joined = join_and_normalise(path, base_dir, norm);
    if (!joined)
        return nullptr;
    copy_bounded(out, out_size, joined);
    return out;
}

ZARN_API int zarn_translate_to_real_path(const char *path, const char *base_dir, char *out, int out_size)
{
    if (!path || !out || out_size <= 0)
        return 1;
    char norm[ZARN_PATH_MAX];
    const char *joined = join_and_normalise(path, base_dir, norm);
    if (!joined)
        return 1;
    copy_bounded(out, out_size, joined);
    char canonical[ZARN_PATH_MAX];
    static_assert(PATH_MAX <= ZARN_PATH_MAX, "realpath writes up to PATH_MAX bytes");
    if (!realpath(joined, canonical))
        return 1;
    copy_bounded(out, out_size, canonical);
    return 0;
}
