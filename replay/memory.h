// Memory figures from /proc: what a process holds, and what its mappings of one file cost.
#pragma once

#include <sys/types.h>

#include <string>

namespace replay {

// A field (in kB) of /proc/PID/smaps_rollup, or -1.
long long rollup_kb(pid_t pid, const char *field);

// Rss and Pss (kB) of the mappings of pid whose file is path or path + "dump".
void mapping_kb(pid_t pid, const std::string &path, long long *rss, long long *pss);

}  // namespace replay
