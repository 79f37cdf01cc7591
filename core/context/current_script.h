// The directory of the script now being run, against which relative paths of its calls are
// resolved.
#pragma once

#include "core/foundation/settings.h"

// Writes cur_php_fname (read within its 4096 bytes) cut at its last "/" into out. A script
// directly under "/" gives "/" (cut at the slash it would be empty, and an empty directory
// resolves relative paths against the process's working directory). A name without any "/"
// gives "/" too, unless empty_without_slash asks for the empty directory.
void zarn_cur_script_dir(char out[ZARN_PATH_MAX], int empty_without_slash);
