/* Request context: the internal configuration, the environment lookup, the malware
 * directory, the current PHP file name, the test mode, and the prepared and queue buffers. */
#ifndef ZARN_CONTEXT_H
#define ZARN_CONTEXT_H
#include "zarn/api.h"

/* The current PHP file name after clean-up (at most 4095 characters), its length, and the
 * caller's own pointer to the name it last set (compared by identity; null when none). */
ZARN_VAR char cur_php_fname[4096];
ZARN_VAR uint64_t cur_php_fname_len;
ZARN_VAR const char *cur_php_fname_source;

#endif
