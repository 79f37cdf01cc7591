// The pieces of the server environment snapshot, for the tests and the fuzzer: the reader
// of an environment file and the walks that fill a value list.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "zarn/environment.h"

// The file the snapshot reads when the process has no environment array.
#define ZARN_PATH_SELF_ENVIRON "/proc/self/environ"

// Reads the rest of f into one heap buffer that starts at 4096 bytes and doubles each time a
// read fills it. On success *data (to free) and *len hold what was read and 0 is returned;
// on a failed allocation or a read error, -1 with *data null and *len 0. f stays open.
int zarn_env_read_stream(FILE *f, char **data, size_t *len);

// Appends to list every entry of the array (ended by a null pointer) whose name is saved.
void zarn_env_snapshot_array(func_params *list, char *const *env);
// The same over len bytes of NUL-separated entries; text after the last NUL is one more
// entry. Reads nothing outside data[0, len).
void zarn_env_snapshot_data(func_params *list, const char *data, size_t len);
// The same over the whole file at path; nothing is appended when it cannot be opened or read.
void zarn_env_snapshot_file(func_params *list, const char *path);
