// The driver's state and its steps: loading the rule set as the extension does at process
// start, replaying request starts, script switches and hooked calls, explaining and
// reporting what the library decided.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "replay/options.h"
#include "replay/trace.h"
#include "zarn/detect.h"

namespace replay {

// What the extension keeps of each hooked function after enumerating them.
struct FuncSlot {
    bool hooked = false;
    char info[3] = {0, 0, 0};
    const uint8_t *record = nullptr;  // pd function record, or null with a rules file
    std::string name;                 // the name the rule set gives it, which calls carry
};

struct Explain {
    bool have_bits = false;
    uint64_t bits = 0;
    long long group = -1;
    const char *decided_by = nullptr;
    const char *note = nullptr;  // a veto seen on the way that may or may not have mattered
    int hidden_rule = 0;  // the rule that would have fired without what decided
};

struct LoadFailure {
    int code;
    std::string reason;
};

struct Driver {
    const Options &opt;
    const Trace &trace;
    int worker = 0;
    bool table = true;
    int last_file = -1;
    FILE *json = nullptr;
    std::string debug_base;
    std::string line_buf;

    std::vector<FuncSlot> slots;
    // The trace's functions by name in lower case, as PHP looks functions and methods up:
    // every spelling of a name is the same hooked function.
    std::unordered_map<std::string, std::vector<int>> name_index;
    Source in_use = Source::automatic;  // what is loaded: pd, rules, or automatic for none

    // Request settings.
    int level = 0, key = 0, log = 0;
    std::vector<int32_t> keys;  // the group keys of the request, in order (key alone by default)
    std::vector<int32_t> every_group;  // every group of the loaded rule set (the default keys)
    const Record *request = nullptr;
    const char *running = nullptr;  // the running file as the last request or script record named it

    // Totals.
    uint64_t calls = 0, requests = 0, reloads = 0, hits = 0, hooked_calls = 0;
    long requests_since_load = 0;
    std::vector<LoadFailure> failures;
    std::unordered_map<int, uint64_t> hits_by_rule;
    double seconds = 0;

    Driver(const Options &o, const Trace &t);

    // ---- Loading (driver.cpp) ----

    // Loads the rule set and the exclude list and enumerates the hooked functions. Returns
    // false when the asked-for source did not load (recorded in failures).
    bool load();
    void release();
    const char *source_name() const;

    // ---- Replay (driver.cpp) ----

    void start_request(long pass, const Record &rec);
    void call(long pass, const Record &rec);
    void run_pass(long pass, size_t upto);

    // ---- Explaining (explain.cpp) ----

    // Asks the library again with one of its parts switched off, to tell which one decided
    // a call that nothing fired for. Counting is paused so the probes do not count.
    int probe(const FuncSlot &s, const char *name, const char *subject, uint64_t len);
    void explain_call(const FuncSlot &s, const char *name, const char *subject, uint64_t len, const check_result &r,
                      Explain &e);

    // ---- Output (report.cpp) ----

    void report(long pass, const Record &rec, bool hooked, const check_result &r, int action, const Explain *e);
    static void table_header();
    void table_row(const Record &rec, const char *fn, bool hooked, const check_result &r, int action,
                   const Explain *e);
    std::string summary_json() const;

    static Driver *enumerating;
    static void on_function(const char *name, const void *value, int a, int b, const void *record);
    static const char *reason_of(int code);
    static std::string fit(const char *s, size_t width, bool keep_tail);
};

double now_seconds();

// Sets the root, the rule source's candidate paths, the internal configuration, the marks
// directory and counting, as the extension does at process start; a root too long exits 2.
void process_start(const Options &o);

// stdout for "-", else the file opened for writing (a failure exits 2).
FILE *open_output(const std::string &path);
// path with ".W" appended for worker W ("" and "-" stay).
std::string with_worker(const std::string &path, long w);

// Replays the traces in this process: one pass when stop_after_first, else every pass asked
// for. Between the first pass and the rest, barrier() runs (the workers' meeting point).
template <typename Barrier>
void replay_all(Driver &d, const Options &o, size_t upto, bool only_one, Barrier barrier)
{
    d.run_pass(1, upto);
    barrier();
    if (only_one)
        return;
    long pass = 2;
    if (o.duration > 0) {
        while (d.seconds < o.duration)
            d.run_pass(pass++, upto);
    } else {
        for (; pass <= o.repeat; ++pass)
            d.run_pass(pass, upto);
    }
}

// Where the summary and the throughput line go: standard output, or standard error while
// the JSON results use standard output (--json -), so that it holds JSON only.
void set_report_stream(FILE *f);
FILE *report_out();

// The library's account of the files a load of the rule set tried (root, each file, what
// is there), for the message of a failed load.
std::string describe_rule_files();

// The exit status of a failed first load: 3 when --source pd was asked for, 4 when no rule
// set loaded at all, 0 when reloads are to try again (--reload-every: a load that loses a
// race with an update is counted, as later ones are).
int load_failure_status(const Options &o);
void print_summary(const Driver &d, const Options &o);
void print_throughput(uint64_t calls, double seconds);
void write_summaries(const std::string &path, const std::vector<std::string> &lines);

}  // namespace replay
