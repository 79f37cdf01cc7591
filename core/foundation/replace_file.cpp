/*
 * Writes new contents to a temporary file in the target's directory, syncs it and renames it over
 * the target. The steps run in the order begin, write to r->fd, finish, rename; zarn_replace_file
 * does them all for one buffer. The fd and tmp fields record what is still to be undone. Finish
 * and rename call abort themselves when they fail, so after begin only a failed write needs an
 * explicit abort.
 */
#include "core/foundation/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

int zarn_write_all(int fd, const void *data, size_t size)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

int brp_temp_open_beside(const char *path, mode_t mode, char *tmp, size_t cap)
{
    // O_EXCL rather than mkstemp: the file gets the mode a plain open would give it, so
    // the renamed file carries the permissions readers expect.
    static std::atomic<unsigned> counter;
    for (int attempt = 0; attempt < 100; attempt++) {
        // The pid separates processes and the atomic counter separates threads; a name already
        // taken, say by a leftover file, moves on to the next number.
        int n = snprintf(tmp, cap, "%s.tmp.%ld.%u", path, (long)getpid(), counter++);
        if (n < 0 || (size_t)n >= cap) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(tmp, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

const char *const zarn_replace_steps[] = {"create a temporary file beside", "write", "set the mode of", "sync",
                                          "rename onto"};

int zarn_replace_begin(struct zarn_replace *r, const char *path, mode_t mode)
{
    r->tmp[0] = '\0';
    r->fd = brp_temp_open_beside(path, mode, r->tmp, sizeof r->tmp);
    return r->fd < 0 ? -1 : 0;
}

void zarn_replace_abort(struct zarn_replace *r)
{
    // close and unlink may change errno, so the error that led here is saved first and put back
    // last.
    int e = errno;
    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
    if (r->tmp[0] != '\0')
        unlink(r->tmp);
    r->tmp[0] = '\0';
    errno = e;
}

int zarn_replace_finish(struct zarn_replace *r, mode_t mode, int exact_mode)
{
    // fchmod is not subject to the umask.
    if ((exact_mode && fchmod(r->fd, mode) != 0) || fsync(r->fd) != 0) {
        zarn_replace_abort(r);
        return -1;
    }
    int rc = close(r->fd);
    // Cleared even when close fails: the descriptor may already be released, and a second close in
    // abort could hit one that another thread has just opened.
    r->fd = -1;
    if (rc != 0) {
        zarn_replace_abort(r);
        return -1;
    }
    return 0;
}

int zarn_replace_rename(struct zarn_replace *r, const char *path)
{
    if (rename(r->tmp, path) != 0) {
        zarn_replace_abort(r);
        return -1;
    }
    // The temporary name is gone after the rename; emptying it keeps a later abort from unlinking
    // anything.
    r->tmp[0] = '\0';
    return 0;
}

int zarn_replace_file(const char *path, const void *data, size_t size, mode_t mode, int exact_mode,
                      const char **step)
{
    struct zarn_replace r;
    const char *failed = nullptr;
    if (zarn_replace_begin(&r, path, mode) != 0) {
        failed = zarn_replace_steps[0];
    } else if (zarn_write_all(r.fd, data, size) != 0) {
        failed = zarn_replace_steps[1];
        zarn_replace_abort(&r);
    } else if (zarn_replace_finish(&r, mode, exact_mode) != 0) {
        failed = exact_mode ? zarn_replace_steps[2] : zarn_replace_steps[3];
    } else if (zarn_replace_rename(&r, path) != 0) {
        failed = zarn_replace_steps[4];
    }
    if (step)
        *step = failed;
    return failed ? -1 : 0;
}
