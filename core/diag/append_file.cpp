// Append-only files of whole records (see append_file.h).
#include "core/diag/append_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int append_fail(struct append_file *f, const char *what, int err)
{
    f->lost++;
    snprintf(f->error, sizeof f->error, "%s: %s: %s", f->path, what, strerror(err));
    if (f->failing)
        return -1;
    f->failing = 1;
    return 1;
}

// Opens the file for appending; 0, or the errno of the failure (EPERM for a file that is
// not this user's regular file).
int append_open(struct append_file *f)
{
    int fd = open(f->path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return EPERM;
    }
    f->fd = fd;
    return 0;
}

}  // namespace

int append_file_init(struct append_file *f, const char *path)
{
    memset(f, 0, sizeof *f);
    f->fd = -1;
    size_t n = strlen(path);
    if (n >= sizeof f->path)
        return -1;
    memcpy(f->path, path, n + 1);
    return 0;
}

int append_file_write(struct append_file *f, const char *data, size_t len)
{
    if (f->fd < 0) {
        int err = append_open(f);
        if (err)
            return append_fail(f, err == EPERM ? "not this user's regular file" : "cannot open", err);
    }
    if (f->torn) {
        // Ends the torn record; lost with the record when it does not get through.
        if (write(f->fd, "\n", 1) != 1)
            return append_fail(f, "cannot write", errno ? errno : EIO);
        f->torn = 0;
    }
    ssize_t n;
    do {
        n = write(f->fd, data, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return append_fail(f, "cannot write", errno);
    if ((size_t)n != len) {
        // A short write (the disk filled up): the rest is not sent on its own, since another
        // process's record may already follow the part that went out.
        f->torn = n > 0;
        return append_fail(f, "cannot write", ENOSPC);
    }
    f->failing = 0;
    return 0;
}

void append_file_close(struct append_file *f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}
