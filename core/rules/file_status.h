// The status of every file a load of the rule set looks at, taken before it reads them, so
// that a later look can tell whether a load now would choose or find other files.
//
// A load chooses its files by their status alone (existence and modification times) and
// then reads them; so when none of the files it looked at has a different status (device,
// inode, size, modification and change times, to the nanosecond), a new load would choose
// and read exactly the same files. The list errs on the side of "changed": it includes
// candidates that lost the choice, and a file that changed while it was being read leaves the
// status taken before the read, so the next look sees the change.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "core/foundation/settings.h"
#include "zarn/rules.h"

enum { FILE_STATUS_MAX_FILES = 10 };

struct file_status_entry {
    char path[ZARN_PATH_MAX];
    int present;  // 1 when stat succeeded; the fields below are then set
    uint64_t dev, ino, size;
    int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
};

struct file_status_set {
    int count;
    struct file_status_entry files[FILE_STATUS_MAX_FILES];
};

// Fills *out with the status of every file that a load with args looks at: the named rules
// file, or the two pd database candidates and the four standard rules files; then the
// whitelist the arguments select and the two script index files.
void file_status_take(const global_copy_args *args, struct file_status_set *out);
// 1 when a and b differ in any path or status, else 0.
int file_status_differ(const struct file_status_set *a, const struct file_status_set *b);
