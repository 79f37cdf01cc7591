// An append-only file that several processes write whole records into: the event log and
// the trace recorder.
//
// The file is often in a directory that other users can write to and its records carry
// what the application's users sent, so it is created 0600, a symlink at its name is never
// followed, and only a regular file of this user is appended to (never another user's file,
// a FIFO or a device). The descriptor is close-on-exec, so a program the application starts
// does not inherit it. Each record goes out in one write() on an O_APPEND descriptor, so the
// records of processes sharing the file never interleave. A failure (a missing directory, a
// full disk) loses that record and nothing else; it is reported once, until a record gets
// through again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/foundation/settings.h"

struct append_file {
    char path[ZARN_PATH_MAX];
    int fd;               // -1 until opened
    int failing;          // 1 from a failure until the next record written whole
    int torn;             // 1 when the last write stopped inside a record
    uint64_t lost;        // records lost since the file was set up
    char error[ZARN_PATH_MAX + 128];  // the last failure, as a message naming the file
};

// Sets f up for path (nothing is opened yet). Returns 0, or -1 when path does not fit.
int append_file_init(struct append_file *f, const char *path);
// Writes len bytes as one record, opening the file first when it is not open. A record
// that follows a write that stopped short starts on a new line, so a torn record spoils
// only itself. Returns 0 when written whole; 1 when it failed and this is the first failure
// since the last success (f->error says what; the caller reports it); -1 when it failed
// again.
int append_file_write(struct append_file *f, const char *data, size_t len);
// Closes the descriptor; the record stays set up and reopens on the next write.
void append_file_close(struct append_file *f);
