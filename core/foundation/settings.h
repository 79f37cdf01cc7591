// Fixed paths of the library, redirected through the root of zarn_set_root.
#pragma once

#include "core/foundation/fixed_paths.h"
#include "zarn/settings.h"

// Size of every path buffer of the library: at most 4095 characters and a NUL.
#define ZARN_PATH_MAX 4096

// Writes the root in force followed by the fixed path into out (ZARN_PATH_MAX bytes).
// Returns the length, or -1 when it does not fit.
int zarn_settings_path(const char *fixed, char out[ZARN_PATH_MAX]);
