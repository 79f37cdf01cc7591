// File fingerprints and the danger-mark test.
//
// A danger mark is any entry of the marks directory named by the fingerprint of a file's
// path; another component writes them, this one only tests for them. The test runs on
// parameters of hooked calls, so it is bounded: fixed stack buffers, no allocation, at most
// two fingerprints, two fstatat, one lstat and one readlink. Only one level of symbolic link
// is followed and paths are never canonicalised through the file system.
#include "core/foundation/danger_marks.h"

// The digest is computed through SHA256_Init/Update/Final with a context on the stack: the
// one-shot SHA256() of OpenSSL 3 fetches a digest object from the heap on every call, and
// the mark test runs inside hooked calls, which must not allocate. OpenSSL 3 marks the
// low-level calls deprecated; they remain part of its interface and give the same digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <libgen.h>
#include <openssl/sha.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/paths.h"

const char *malware_directory = nullptr;
int malware_directory_fd = -1;

static void fingerprint(const void *data, uint64_t len, char out[ZARN_FINGERPRINT_LEN])
{
    static const char digits[] = "0123456789abcdef";
    static const unsigned char none = 0;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, len ? static_cast<const unsigned char *>(data) : &none, len);
    SHA256_Final(digest, &ctx);
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0xF];
    }
}

ZARN_API void zarn_make_sha256_ex(const void *data, uint64_t len, char *out)
{
    if (!out || (!data && len))
        return;
    fingerprint(data, len, out);
}

// 1 when the marks directory holds an entry (followed if it is a link) named by the
// fingerprint of path.
static int has_mark(int marks_fd, const char *path)
{
    char name[ZARN_FINGERPRINT_LEN + 1];
    fingerprint(path, strlen(path), name);
    name[ZARN_FINGERPRINT_LEN] = '\0';
    struct stat st;
    return fstatat(marks_fd, name, &st, 0) == 0 ? 1 : 0;
}

ZARN_API int zarn_check_if_file_marked_as_danger(const char *path, const char *cur_script, int marks_fd)
{
    if (marks_fd < 0 || !path || !cur_script)
        return 0;

    // The directory of the running script, against which relative paths are taken.
    char script_dir[ZARN_PATH_MAX];
    memset(script_dir, 0, sizeof script_dir);
    strncpy(script_dir, cur_script, ZARN_PATH_MAX - 1);
    const char *dir = dirname(script_dir);
    uintptr_t at = reinterpret_cast<uintptr_t>(dir), buf = reinterpret_cast<uintptr_t>(script_dir);
    if (at < buf || at >= buf + ZARN_PATH_MAX) {
        // dirname answered with a text of its own (for example "." for a bare name).
        size_t n = strnlen(dir, ZARN_PATH_MAX - 1);
        memmove(script_dir, dir, n);
        script_dir[n] = '\0';
    } else if (dir != script_dir) {
        memmove(script_dir, dir, strlen(dir) + 1);
    }

    char resolved[ZARN_PATH_MAX];
    if (!zarn_realpath_local(path, script_dir, resolved, ZARN_PATH_MAX))
        return 0;
    if (has_mark(marks_fd, resolved))
        return 1;

    struct stat st;
    if (lstat(resolved, &st) != 0 || !S_ISLNK(st.st_mode))
        return 0;
    char target[ZARN_PATH_MAX];
    ssize_t n = readlink(resolved, target, ZARN_PATH_MAX - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';

    // An absolute target is fingerprinted exactly as the link holds it.
    if (target[0] == '/')
        return has_mark(marks_fd, target);

    // A relative target is taken from the directory that holds the link.
    char link_dir[ZARN_PATH_MAX];
    const char *slash = strrchr(resolved, '/');
    if (slash) {
        size_t len = static_cast<size_t>(slash - resolved) + 1;
        memcpy(link_dir, resolved, len);
        link_dir[len] = '\0';
    } else {
        link_dir[0] = '/';
        link_dir[1] = '\0';
    }
    char target_path[ZARN_PATH_MAX];
    if (!zarn_realpath_local(target, link_dir, target_path, ZARN_PATH_MAX))
        return 0;
    return has_mark(marks_fd, target_path);
}
