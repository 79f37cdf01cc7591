// File fingerprints and danger marks (the functions are declared publicly in
// zarn/foundation.h).
#pragma once

#include "zarn/foundation.h"

// Length of a fingerprint: SHA-256 as lowercase hexadecimal, without a terminator.
#define ZARN_FINGERPRINT_LEN 64

// The marks directory in force for the process: its path as configured (not copied; null
// when none) and an open directory descriptor of it (-1 when none). The request context
// sets them; the checks pass malware_directory_fd to zarn_check_if_file_marked_as_danger.
extern "C" {
extern const char *malware_directory;
extern int malware_directory_fd;
}
