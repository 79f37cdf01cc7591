// zarn-replay: drives the core library the way the PHP extension does, over recorded traces
// of requests and hooked calls, and reports what the library decided for each of them.
//
// Process start loads the rule set, the exclude list, the internal configuration and the
// marks directory and enumerates the hooked functions; each request record starts a request
// (server variables, current file, request-start check); each call record captures the
// parameters, keeps the letter queue, runs the parameter check and the check of the rule
// source in use, and asks for the action. The trace is parsed before anything runs, so the
// replay loop itself allocates nothing but its output.
//
// The program's parts: options.cpp (command line), trace.cpp (the trace reader), driver.cpp
// (loading and the replay steps), explain.cpp (--explain), report.cpp (table, JSON lines,
// summaries), json_out.cpp, memory.cpp (figures from /proc), workers.cpp (--workers) and
// compare.cpp (--compare).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "replay/compare.h"
#include "replay/driver.h"
#include "replay/options.h"
#include "replay/trace.h"
#include "replay/workers.h"
#include "zarn/context.h"

using namespace replay;

int main(int argc, char **argv)
{
    Options o = parse_options(argc, argv);

    Trace trace;
    std::string error;
    for (const std::string &path : o.traces) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "zarn-replay: cannot read %s\n", path.c_str());
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        if (!replay::parse_trace(ss.str(), path, trace, error))
            break;
    }

    if (o.json_path == "-")
        set_report_stream(stderr);
    if (!o.compare_root.empty())
        return run_compare(o, trace, error);
    if (error.empty() && o.workers > 0)
        return run_workers(o, trace);
    return run_single(o, trace, error);
}

namespace replay {

int run_single(const Options &o, const Trace &trace, const std::string &error)
{
    process_start(o);
    Driver d(o, trace);
    d.table = !o.quiet && o.json_path != "-";
    if (!o.json_path.empty())
        d.json = open_output(o.json_path);
    d.debug_base = o.debug_log;
    if (!d.load()) {
        const LoadFailure &f = d.failures.back();
        std::string files = describe_rule_files();
        int status = load_failure_status(o);
        if (status == 3)
            fprintf(stderr, "zarn-replay: the pd database could not be loaded: %s\n", files.c_str());
        else if (status == 4)
            fprintf(stderr, "zarn-replay: no rule set loaded (code %d: %s): %s\n", f.code, f.reason.c_str(),
                    files.c_str());
        else
            fprintf(stderr, "zarn-replay: no rule set loaded yet (code %d: %s): %s; reloads try again\n", f.code,
                    f.reason.c_str(), files.c_str());
        if (status) {
            d.release();
            zarn_set_malware_directory_config(nullptr);
            zarn_free_internal_config();
            return status;
        }
    }
    if (d.table)
        Driver::table_header();
    // A bad trace line ends the trace there: what came before it is replayed once and its
    // results written before the error is reported.
    replay_all(d, o, trace.records.size(), !error.empty(), [] {});
    if (d.json && d.json != stdout)
        fclose(d.json);
    d.json = nullptr;
    print_summary(d, o);
    write_summaries(o.summary_json, {d.summary_json()});
    d.release();
    zarn_set_malware_directory_config(nullptr);
    zarn_free_internal_config();
    if (!error.empty()) {
        fflush(stdout);
        fprintf(stderr, "%s\n", error.c_str());
        print_throughput(d.calls, d.seconds);
        return 1;
    }
    print_throughput(d.calls, d.seconds);
    return 0;
}

}  // namespace replay
