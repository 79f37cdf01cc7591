// Request context: internal configuration, environment lookup, malware directory, the current
// PHP file name and the test mode.
#include "zarn/context.h"

char cur_php_fname[4096];
uint64_t cur_php_fname_len = 0;
const char *cur_php_fname_source = nullptr;
