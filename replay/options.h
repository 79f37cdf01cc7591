// zarn-replay's command line: the options, their defaults and the usage text.
#pragma once

#include <string>
#include <vector>

namespace replay {

enum class Source { automatic, pd, rules };

struct Options {
    std::string root;
    Source source = Source::automatic;
    std::string app;
    std::string json_path;
    bool quiet = false;
    bool explain = false;
    bool count = false;
    std::string debug_log;
    long repeat = 1;
    double duration = 0;
    long reload_every = 0;
    long workers = 0;
    std::string summary_json;
    int level = 0, log = 0, action = 1;
    // The group key of requests that name none; -1 (the default, as in the PHP extension):
    // every group of the loaded rule set.
    int key = -1;
    std::string marks;
    bool marks_given = false;
    std::string config;
    // --jit: the rules file's tagged patterns compiled with PCRE's JIT at load (zarn.jit=1).
    bool jit = false;
    std::vector<std::string> traces;
    // --compare: the second root, and its marks directory (ROOT2/marks unless --marks).
    std::string compare_root;
    std::string compare_marks;
};

// Reads the command line; a bad one prints the usage and exits with status 2, --help prints
// it and exits with 0. A relative root is made absolute, and the marks directory defaults
// to ROOT/marks.
Options parse_options(int argc, char **argv);

}  // namespace replay
