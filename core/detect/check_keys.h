// The checks of the check chain under a list of group keys (check_chain.cpp), for the call
// path. Each clears *result and fills it as the single-key check asked under keys[0],
// keys[1], ... in turn would, stopping at the first verdict, and returns the position of the
// key that gave the hit, or -1. A null list or a count of 0 is the single key 0. With log
// non-zero, a log result is given only when no key gave a hit.
#pragma once

#include <stdint.h>

#include "zarn/detect.h"

// The pd database check of one hooked call over its function record (scanned once).
int chain_pd_check_keys(check_result *result, const uint8_t *record, char *subject, uint64_t subject_len, int log,
                        int level, const int32_t *keys, int32_t key_count);

// The rules-file check of one hooked call.
int chain_check_keys(check_result *result, int log, const char *func_name, char *subject, uint64_t subject_len,
                     int level, const int32_t *keys, int32_t key_count);

// The request-start check (the pd database when one is mapped, else the rules file).
int chain_rinit_keys(check_result *result, int log, int level, const int32_t *keys, int32_t key_count,
                     const char *script_name);
