// The detection benchmarks' scratch directory: made once per process under /tmp, named after
// the benchmark, and removed when the process exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

inline std::string bench_temp_dir(const char *name)
{
    static std::string dir = [name] {
        std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
        const char *d = mkdtemp(tmpl.data());
        if (!d)
            abort();
        static std::string removed_at_exit = d;
        atexit([] { std::filesystem::remove_all(removed_at_exit); });
        return std::string(d);
    }();
    return dir;
}
