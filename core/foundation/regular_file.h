// Opening files the library reads as configuration: only regular files are read.
#pragma once

// Opens path read-only and close-on-exec, and keeps it only when it is a regular file.
// The open itself does not wait: a FIFO planted at the path would otherwise block until a
// writer comes, and a device such as /dev/zero never ends a line. Returns the descriptor,
// or -1 (errno set; EINVAL for a file of another kind).
int zarn_open_regular(const char *path);
