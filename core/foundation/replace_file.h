// Replacing a file whole: write a temporary file beside it, then rename it into place, so
// that a reader (or a process that has the old file mapped) sees the old file or the
// complete new one, never a partial one. Used by every writer of the files the library reads
// (the dump writers, the pack builder, the filter compiler, the updater).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "core/foundation/settings.h"

// Writes all size bytes of data to fd, again after a short write or EINTR: 0, or -1 with
// errno set (EIO when write made no progress).
int zarn_write_all(int fd, const void *data, size_t size);

// Creates a new file beside path (same directory, name path + ".tmp.<pid>.<n>") with
// O_CREAT | O_EXCL | O_RDWR and mode (the umask applies). Its name goes to tmp (cap bytes).
// Returns the descriptor, or -1 with errno set.
int brp_temp_open_beside(const char *path, mode_t mode, char *tmp, size_t cap);

// A replacement under way: the temporary file's descriptor (-1 once closed) and name.
struct zarn_replace {
    int fd;
    char tmp[ZARN_PATH_MAX + 48];
};

// The step of a replacement that failed, for messages ("write", "rename onto", ...).
extern const char *const zarn_replace_steps[];

// Opens the temporary file for path with mode (the umask applies): 0, or -1 with errno set.
int zarn_replace_begin(struct zarn_replace *r, const char *path, mode_t mode);
// Gives the file exactly mode (when exact_mode), syncs and closes it: 0, or -1 with errno set
// and the temporary file removed.
int zarn_replace_finish(struct zarn_replace *r, mode_t mode, int exact_mode);
// Renames the finished temporary file onto path: 0, or -1 with errno set and the temporary
// file removed.
int zarn_replace_rename(struct zarn_replace *r, const char *path);
// Closes (when still open) and removes the temporary file; errno is kept.
void zarn_replace_abort(struct zarn_replace *r);

// The whole replacement of path by size bytes of data, with mode (exactly mode, whatever the
// umask, when exact_mode): 0, or -1 with errno set, nothing left behind and, when step is
// given, the failed step's name in *step ("create a temporary file beside", "write", "set the
// mode of", "sync", "rename onto").
int zarn_replace_file(const char *path, const void *data, size_t size, mode_t mode, int exact_mode,
                      const char **step);
