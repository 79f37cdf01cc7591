// File fingerprints and danger marks (the functions are declared publicly in
// zarn/foundation.h).
#pragma once

#include "zarn/foundation.h"

// Length of a fingerprint: SHA-256 as lowercase hexadecimal, without a terminator.
#define ZARN_FINGERPRINT_LEN 64

// The marks directory in force for the process (malware_directory, malware_directory_fd) is
// declared in zarn/foundation.h; the request context sets it and the checks pass
// malware_directory_fd to zarn_check_if_file_marked_as_danger.
