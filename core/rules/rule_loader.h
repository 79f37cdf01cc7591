// What other modules of the rule store need from the loader.
#pragma once

#include "core/foundation/settings.h"
#include "zarn/rules.h"

// The whitelist file a load with args reads: the application's own for a usable name that
// does not begin with "-1", else the server-wide one. Returns false when the path cannot be
// built.
bool loader_whitelist_path(const global_copy_args *args, char out[ZARN_PATH_MAX]);
