// Replaying once in this process, and --compare: the same traces against two roots.
#pragma once

#include <string>

#include "replay/options.h"
#include "replay/trace.h"

namespace replay {

// Loads, replays and reports in this process as the options ask; error is the trace
// reader's message for a bad line ("" when every line was good). Returns the exit status.
int run_single(const Options &o, const Trace &trace, const std::string &error);

// Replays the traces once against o.root and once against o.compare_root, each in a child
// process of its own (the library holds one rule set per process), and prints the results
// whose verdict, rule or action differ, then the differences counted by rule. With --json,
// one JSON object per difference. Returns 0; 1 after a bad trace line (the records before
// it are compared); a side's own status 3 or 4 when it could not load as asked, else 2 when
// a side could not run (the message names its root).
int run_compare(const Options &o, const Trace &trace, const std::string &error);

}  // namespace replay
