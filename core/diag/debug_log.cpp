// The debug log, the dictionary listings and the RCE logger mode.
#include "zarn/debug_log.h"

thread_local int32_t rce_log_mode = 0;
