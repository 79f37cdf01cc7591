#include "replay/memory.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace replay {

// A field (in kB) of /proc/PID/smaps_rollup, or -1.
long long rollup_kb(pid_t pid, const char *field)
{
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/smaps_rollup" : std::string("/proc/self/smaps_rollup"));
    std::string line;
    size_t n = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return atoll(line.c_str() + n + 1);
    return -1;
}

// Rss and Pss (kB) of the mappings of pid whose file is path or path + "dump".
void mapping_kb(pid_t pid, const std::string &path, long long *rss, long long *pss)
{
    *rss = *pss = 0;
    if (path.empty())
        return;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
            line.find(':') > line.find(' ')) {
            size_t slash = line.find('/');
            // The file itself, or its mmap dump beside it (the rules file's name + "dump").
            inside = slash != std::string::npos && (line.compare(slash, std::string::npos, path) == 0 ||
                                                    line.compare(slash, std::string::npos, path + "dump") == 0);
            continue;
        }
        if (!inside)
            continue;
        if (line.compare(0, 4, "Rss:") == 0)
            *rss += atoll(line.c_str() + 4);
        else if (line.compare(0, 4, "Pss:") == 0)
            *pss += atoll(line.c_str() + 4);
    }
}

}  // namespace replay
