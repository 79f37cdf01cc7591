// Replacing a file whole: write a temporary file beside it, then rename it into place, so
// that a reader (or a process that has the old file mapped) sees the old file or the
// complete new one, never a partial one.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Creates a new file beside path (same directory, name path + ".tmp.<pid>.<n>") with
// O_CREAT | O_EXCL | O_RDWR and mode (the umask applies). Its name goes to tmp (cap bytes).
// Returns the descriptor, or -1 with errno set.
int brp_temp_open_beside(const char *path, mode_t mode, char *tmp, size_t cap);
