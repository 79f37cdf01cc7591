// --workers N: forked workers that each load the rule set and replay, measured while they
// all hold it, and their combined figures.
#pragma once

#include "replay/options.h"
#include "replay/trace.h"

namespace replay {

// Runs o.workers workers over trace and prints their memory figures and throughput; the
// exit status of the run (a worker's own failure status when one failed).
int run_workers(const Options &o, const Trace &trace);

}  // namespace replay
