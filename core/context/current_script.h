// The directory of the script now being run, against which relative paths of its calls are
// resolved.
#pragma once

#include "core/foundation/settings.h"

// Writes cur_php_fname (read within its 4096 bytes) cut at its last "/" into out. A name
// without "/" gives "/", and so does a script directly under "/": an empty directory would
// resolve relative paths against the process's working directory.
void zarn_cur_script_dir(char out[ZARN_PATH_MAX]);
