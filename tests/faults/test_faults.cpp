// Every loader and writer under failing system calls: the fault shim is preloaded into the
// real program (the fault driver for the library's loaders and writers, the filter compiler
// and zarn-pack themselves), a counting run learns how many calls of each kind there are, and
// then one run per chosen point makes that call fail. Each run must end normally with the
// documented result, leave every file whole (the old one or the complete new one), and, for
// the library, release every allocation and descriptor it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// ---- running a program under the shim --------------------------------------------------

struct Report {
    std::map<std::string, unsigned long> counts;
    bool fired = false;
    long live = -1;  // allocations made between the marks and not freed; -1 without report
    std::string live_line;
};

Report read_report(const std::string &path)
{
    Report r;
    std::ifstream in(path);
    std::string word;
    while (in >> word) {
        if (word == "count") {
            std::string kind;
            unsigned long n = 0;
            in >> kind >> n;
            r.counts[kind] = n;
        } else if (word == "fired") {
            std::string rest;
            std::getline(in, rest);
            r.fired = true;
        } else if (word == "live") {
            std::string rest;
            in >> r.live;
            std::getline(in, rest);
            r.live_line = std::to_string(r.live) + rest;
        }
    }
    return r;
}

struct Outcome {
    zt::RunResult run;
    Report report;
    std::string state;  // the driver's state line (without "state ")
    int fds = -1;       // descriptors the driver found left open
    std::string describe() const
    {
        std::ostringstream s;
        s << "status " << run.status << " signal " << run.signal << " state '" << state << "' fds " << fds
          << " live " << report.live_line << "\nstdout: " << run.out << "\nstderr: " << run.err;
        return s.str();
    }
};

std::string line_value(const std::string &out, const std::string &key)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + " ", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// The environment of every run: the shim, and what a sanitized program needs to accept a
// library loaded in front of its sanitizer runtime.
std::vector<std::string> shim_env(const std::string &report, const std::string &fail, bool whole_process)
{
    std::vector<std::string> env = {"LD_PRELOAD=" FAULT_SHIM, "ZF_REPORT=" + report};
    if (!fail.empty())
        env.push_back("ZF_FAIL=" + fail);
    if (whole_process)
        env.push_back("ZF_ARMED=1");
#ifdef FAULT_SANITIZED
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0");
#endif
    return env;
}

// ---- the components --------------------------------------------------------------------

// A fresh copy of a component's files for one run, and the argument list that works on it.
struct Component {
    const char *name;
    bool is_tool;  // a real tool counted from start to exit, not the marked driver
    // Builds the files the runs start from in base; returns the argument list, where "{dir}"
    // stands for the run's directory.
    std::function<std::vector<std::string>(const std::string &base)> setup;
    std::vector<std::string> env;  // extra environment ("{dir}" replaced as well)
    bool writes;                   // each run gets its own copy of base
    // Whether an outcome other than the clean one is an acceptable failure.
    std::function<bool(const Outcome &, const Outcome &clean, const std::string &fail)> acceptable_failure;
    // Whether the run reports success (its files must then be the clean run's).
    std::function<bool(const Outcome &)> succeeded;
};

std::string replace_dir(std::string s, const std::string &dir)
{
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;)
        s.replace(at, 5, dir);
    return s;
}

std::string opts(const std::string &root)
{
    return root + "/usr/share/zarn-php-opts";
}

void pack(const std::string &source, const std::string &root, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> argv = {ZARN_PACK};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(source);
    argv.push_back(root);
    zt::RunResult r = zt::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
}

const std::string example = std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml";

// The example pack with another signature and one more exclusion: every file it writes
// differs from the example's.
std::string changed_example(const std::string &dir)
{
    std::string text = zt::read_file(example);
    size_t at = text.find("\nsignature:");
    EXPECT_NE(at, std::string::npos);
    size_t end = text.find('\n', at + 1);
    text.replace(at, end - at, "\nsignature: 777");
    std::string path = dir + "/changed.yaml";
    zt::write_file(path, text);
    return path;
}

std::string driver_state(const std::vector<std::string> &argv)
{
    zt::RunResult r = zt::run(argv);
    return line_value(r.out, "state");
}

bool has(const std::string &state, const std::string &part)
{
    return (" " + state + " ").find(" " + part + " ") != std::string::npos;
}

bool allocation_failed(const std::string &fail)
{
    for (const char *kind : {"malloc:", "calloc:", "realloc:", "memalign:"})
        if (fail.rfind(kind, 0) == 0)
            return true;
    return false;
}

// The number after key= in a state line, or -1.
long state_number(const std::string &state, const std::string &key)
{
    size_t at = (" " + state).find(" " + key + "=");
    return at == std::string::npos ? -1 : std::stol(state.substr(at + key.size() + 1));
}

// The rule store ends either loaded as cleanly, loaded without one of the optional files
// (the rules whitelist or the script index), or with nothing loaded at all. Out of memory,
// the whitelist may keep fewer entries: each entry is added on its own.
// The state without the verdict fingerprint, which a rule set loaded without its whitelist
// or script rules changes as it should.
std::string without_verdicts(const std::string &state)
{
    size_t at = state.find(" functions=");
    return at == std::string::npos ? state : state.substr(0, at);
}

bool rule_store_failure(const Outcome &full, const Outcome &full_clean, const std::string &fail)
{
    Outcome o, clean;
    o.state = without_verdicts(full.state);
    clean.state = without_verdicts(full_clean.state);
    // Loaded as cleanly must also judge as cleanly.
    if (o.state == clean.state)
        return false;
    // 1 and 4: a named file's lock file cannot be opened or locked (nothing was loaded before).
    for (const char *rc : {"1", "2", "4"})
        if (o.state == std::string("rc=") + rc + " version=0 loaded=0 pd=0 sig=0 script_index=0 mapped=0")
            return true;
    auto without = [&](const std::string &part, const std::string &instead) {
        std::string s = clean.state;
        size_t at = s.find(part);
        if (at == std::string::npos)
            return false;
        s.replace(at, part.size(), instead);
        return s == o.state;
    };
    // Only whole files count: the whitelist has all its entries or none.
    size_t wl = clean.state.find("whitelist=");
    std::string wl_part = wl == std::string::npos ? "" : clean.state.substr(wl, clean.state.find(' ', wl) - wl);
    // A mapped dump that cannot be used is dropped for its plain rules file.
    if ((!wl_part.empty() && without(wl_part, "whitelist=0")) || without("script_index=1", "script_index=0") ||
        without("mapped=1", "mapped=0"))
        return true;
    long wl_now = state_number(o.state, "whitelist"), wl_clean = state_number(clean.state, "whitelist");
    return allocation_failed(fail) && wl_now >= 0 && wl_now < wl_clean &&
           without(wl_part, "whitelist=" + std::to_string(wl_now));
}

bool driver_rc0(const Outcome &o)
{
    return has(o.state, "rc=0");
}

std::vector<Component> components()
{
    auto rules_root = [](const std::vector<std::string> &only) {
        return [only](const std::string &base) {
            std::vector<std::string> extra;
            if (!only.empty())
                extra = only;
            pack(example, base, extra);
            zt::write_file(opts(base) + "/.zarn-lock", "");
            return std::vector<std::string>{};
        };
    };
    std::vector<Component> list;
    // The pd database with its whitelist and script rules (no rules files to fall back on).
    list.push_back({"RulesPdDatabase", false,
                    [=](const std::string &base) {
                        rules_root({"--only", "pd,whitelists,script-rules"})(base);
                        return std::vector<std::string>{FAULT_DRIVER, "rules", "{dir}", "-", "shop"};
                    },
                    {}, false, rule_store_failure, driver_rc0});
    // The standard rules file through its mmap dump (a failed map falls back to the file).
    list.push_back({"RulesMmapDump", false,
                    [=](const std::string &base) {
                        rules_root({"--only", "rules,whitelists,script-rules"})(base);
                        return std::vector<std::string>{FAULT_DRIVER, "rules", "{dir}"};
                    },
                    {}, false, rule_store_failure, driver_rc0});
    // The standard rules file read under the lock.
    list.push_back({"RulesPlainFile", false,
                    [=](const std::string &base) {
                        rules_root({"--only", "rules,whitelists", "--no-mmap"})(base);
                        return std::vector<std::string>{FAULT_DRIVER, "rules", "{dir}"};
                    },
                    {}, false, rule_store_failure, driver_rc0});
    // A rules file the caller names, with the application's own whitelist.
    list.push_back({"RulesNamedFile", false,
                    [=](const std::string &base) {
                        rules_root({"--only", "rules,whitelists", "--no-mmap"})(base);
                        return std::vector<std::string>{FAULT_DRIVER, "rules", "{dir}",
                                                        opts("{dir}") + "/.rules", "shop"};
                    },
                    {}, false, rule_store_failure, driver_rc0});
    // Script rules: the index at load, then one script's rule file and that of "*".
    list.push_back({"ScriptRules", false,
                    [=](const std::string &base) {
                        rules_root({"--only", "rules,script-rules", "--no-mmap"})(base);
                        return std::vector<std::string>{FAULT_DRIVER, "script", "{dir}",
                                                        "/var/www/site/wp-content/plugins/contact-form/send.php"};
                    },
                    {}, false,
                    [](const Outcome &o, const Outcome &, const std::string &) {
                        // A rule file that cannot be read counts as one without rules (and
                        // is cached as such, like every answer).
                        return o.state == "rc=2 script_index=0 own=0 all=0" ||
                               (o.state.rfind("rc=0 ", 0) == 0 && !has(o.state, "own=1 all=1"));
                    },
                    driver_rc0});
    // The exclude list: the filter compiler's output, loaded whole or not at all.
    list.push_back({"ExcludeList", false,
                    [=](const std::string &base) {
                        rules_root({"--only", "exclusions"})(base);
                        zt::RunResult r = zt::run({FILTER_COMPILER}, {{"ZARN_ROOT=" + base}});
                        EXPECT_EQ(r.status, 0) << r.err;
                        return std::vector<std::string>{FAULT_DRIVER, "exclude", "{dir}"};
                    },
                    {}, false, [](const Outcome &o, const Outcome &, const std::string &) { return o.state == "loaded=0"; },
                    [](const Outcome &o) { return o.state == "loaded=1"; }});
    list.push_back({"Whitelist", false,
                    [=](const std::string &base) {
                        rules_root({"--only", "whitelists"})(base);
                        return std::vector<std::string>{FAULT_DRIVER, "whitelist",
                                                        opts("{dir}") + "/applications/shop_rules_whitelist"};
                    },
                    {}, false,
                    [](const Outcome &o, const Outcome &clean, const std::string &fail) {
                        long n = state_number(o.state, "entries");
                        // A failed close is reported; what was read stays.
                        return o.state == "rc=0 entries=0" || o.state.rfind("rc=-1 ", 0) == 0 ||
                               (allocation_failed(fail) && n >= 0 && n < state_number(clean.state, "entries"));
                    },
                    driver_rc0});
    list.push_back({"InternalConfig", false,
                    [](const std::string &base) {
                        zt::write_file(base + "/config", "alpha = 1\n# comment\nbeta=2\n\nomega = 3\n");
                        return std::vector<std::string>{FAULT_DRIVER, "config", "{dir}/config"};
                    },
                    {}, false,
                    [](const Outcome &o, const Outcome &, const std::string &fail) {
                        // Out of memory a key may be missing (each is added on its own); a
                        // file that cannot be read whole reports -1.
                        if (allocation_failed(fail))
                            return o.state.rfind("rc=0 ", 0) == 0 || o.state.rfind("rc=-1 ", 0) == 0;
                        return o.state == "rc=0 alpha=- omega=-" || o.state.rfind("rc=-1 ", 0) == 0;
                    },
                    driver_rc0});
    for (const char *source : {"environ", "proc"}) {
        list.push_back({source == std::string("proc") ? "EnvironmentFromProc" : "EnvironmentFromEnviron", false,
                        [source](const std::string &) {
                            std::vector<std::string> argv = {FAULT_DRIVER, "env"};
                            if (source == std::string("proc"))
                                argv.push_back("proc");
                            return argv;
                        },
                        {"HTTP_HOST=www.example.test", "SCRIPT_FILENAME=/var/www/index.php", "QUERY_STRING=a=1"},
                        false,
                        [](const Outcome &o, const Outcome &, const std::string &) {
                            // Fewer variables, and the list says so; or none when the
                            // environment could not be read at all.
                            return has(o.state, "failed=1") || o.state == "count=0 failed=0";
                        },
                        [](const Outcome &) { return true; }});
    }
    list.push_back({"DebugLog", false,
                    [](const std::string &) {
                        return std::vector<std::string>{FAULT_DRIVER, "debug-log", "{dir}/log"};
                    },
                    {}, true, [](const Outcome &, const Outcome &, const std::string &) { return true; },
                    [](const Outcome &) { return false; }});
    // The event log and the recorder: a failure loses records (the results say so), never
    // the process, memory or a descriptor.
    static const char *const log_names[2][2] = {{"EventLog", "event-log"}, {"TraceRecorder", "trace-record"}};
    for (const auto &names : log_names) {
        const char *op = names[1];
        list.push_back({names[0], false,
                        [op](const std::string &) {
                            return std::vector<std::string>{FAULT_DRIVER, op, "{dir}/records.jsonl"};
                        },
                        {}, true, [](const Outcome &, const Outcome &, const std::string &) { return true; },
                        [](const Outcome &o) {
                            return !o.state.empty() && o.state.find("=1") == std::string::npos &&
                                   o.state.find("=-1") == std::string::npos && o.state.find("null") == std::string::npos;
                        }});
    }
    list.push_back({"DumpWriter", false,
                    [](const std::string &base) {
                        EXPECT_EQ(driver_state({FAULT_DRIVER, "dump-write", base + "/region.dump", "1"}), "rc=0");
                        return std::vector<std::string>{FAULT_DRIVER, "dump-write", "{dir}/region.dump", "2"};
                    },
                    {}, true, [](const Outcome &o, const Outcome &, const std::string &) { return o.state == "rc=-1"; },
                    driver_rc0});
    list.push_back({"MmapDumpConverter", false,
                    [](const std::string &base) {
                        EXPECT_EQ(driver_state({FAULT_DRIVER, "dump-write", base + "/old.dump", "1"}), "rc=0");
                        EXPECT_EQ(driver_state({FAULT_DRIVER, "mmap-convert", base + "/old.dump", base + "/region.mmap"}),
                                  "rc=0");
                        fs::remove(base + "/old.dump");
                        EXPECT_EQ(driver_state({FAULT_DRIVER, "dump-write", base + "/region.dump", "2"}), "rc=0");
                        return std::vector<std::string>{FAULT_DRIVER, "mmap-convert", "{dir}/region.dump",
                                                        "{dir}/region.mmap"};
                    },
                    {}, true, [](const Outcome &o, const Outcome &, const std::string &) { return o.state == "rc=-1"; },
                    driver_rc0});
    list.push_back({"FilterCompiler", true,
                    [](const std::string &base) {
                        // The old list compiled, then the administrator's new one in place.
                        std::string list_path = base + "/etc/sysconfig/tessark/malware-filters-admin-conf/pd-combined.txt";
                        zt::write_file(list_path, "^/var/www/old/\n");
                        zt::make_dirs(opts(base));
                        zt::RunResult r = zt::run({FILTER_COMPILER}, {{"ZARN_ROOT=" + base}});
                        EXPECT_EQ(r.status, 0) << r.err;
                        zt::write_file(list_path, "^/var/www/site/cache/\r\n\n^/var/www/site/vendor/\n/tmp/sessions/\n");
                        return std::vector<std::string>{FILTER_COMPILER};
                    },
                    {"ZARN_ROOT={dir}"}, true,
                    [](const Outcome &o, const Outcome &, const std::string &) { return o.run.status == 255 && !o.run.err.empty(); },
                    [](const Outcome &o) { return o.run.status == 0; }});
    list.push_back({"Packer", true,
                    [](const std::string &base) {
                        pack(example, base);
                        // One job: worker threads make the order of calls, and so which
                        // call a number names, differ from run to run.
                        return std::vector<std::string>{ZARN_PACK, "-j1", changed_example(base), "{dir}"};
                    },
                    {}, true,
                    [](const Outcome &o, const Outcome &, const std::string &) { return o.run.status == 1 && !o.run.err.empty(); },
                    [](const Outcome &o) { return o.run.status == 0; }});
    return list;
}

const Component &component(const std::string &name)
{
    static const std::vector<Component> all = components();
    for (const Component &c : all)
        if (name == c.name)
            return c;
    throw std::runtime_error("no component " + name);
}

// ---- files: whole old or whole new -----------------------------------------------------

std::map<std::string, std::string> tree(const std::string &dir)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(dir))
        return files;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = zt::read_file(e.path().string());
    return files;
}

// Region files hold addresses of the run that made them (an mmap dump the address it was
// made for; a plain dump's checksum covers the region's own addresses), so a new one is
// judged by reading it back: "dump-check" or "mmap-check", or "" for files compared by bytes.
const char *region_check(const std::string &rel)
{
    for (const char *plain : {".rules", ".srule", ".slist", ".dump"})
        if (rel.ends_with(plain))
            return "dump-check";
    for (const char *mapped : {".rulesdump", ".sruledump", ".slistdump", ".mmap"})
        if (rel.ends_with(mapped))
            return "mmap-check";
    return "";
}

// Whether a region file is a whole one: for the driver's own regions, of generation 2.
bool region_file_whole(const std::string &path, const char *check, bool own_region)
{
    std::vector<std::string> argv = {FAULT_DRIVER, check, path};
    if (!own_region)
        argv.push_back("any");
    // An mmap dump maps only at its recorded address, which a library of the checking
    // process may happen to occupy: a few tries, each with a fresh address-space layout.
    for (int attempt = 0; attempt < 3; attempt++) {
        std::string s = driver_state(argv);
        if (own_region ? s == "generation 2" : (s == "restores" || s == "maps"))
            return true;
    }
    return false;
}

// ---- the runs --------------------------------------------------------------------------

// How each kind of call is made to fail.
const std::map<std::string, std::vector<std::string>> &failure_kinds()
{
    static const std::map<std::string, std::vector<std::string>> kinds = {
        {"malloc", {"ENOMEM"}},          {"calloc", {"ENOMEM"}},        {"realloc", {"ENOMEM"}},
        {"memalign", {"ENOMEM"}},        {"open", {"EACCES", "EINTR"}}, {"openat", {"EACCES"}},
        {"fopen", {"EACCES"}},           {"mkstemp", {"EACCES"}},       {"read", {"EIO", "short", "EINTR"}},
        {"pread", {"EIO", "short", "EINTR"}}, {"fread", {"EIO"}}, {"fgets", {"EIO"}},
        {"getc", {"EIO"}},               {"write", {"ENOSPC", "EIO", "short"}},
        {"pwrite", {"ENOSPC", "EIO", "short"}}, {"fwrite", {"ENOSPC", "EIO", "short"}},
        {"fflush", {"ENOSPC"}},          {"fclose", {"ENOSPC"}},        {"fsync", {"EIO"}},
        {"rename", {"EXDEV"}},           {"fcntl", {"ENOLCK", "EINTR"}}, {"ftruncate", {"ENOSPC"}},
        {"mmap", {"ENOMEM"}}};
    return kinds;
}

// The points tried out of n: every one up to a bound, then a spread to the last.
std::vector<unsigned long> points(unsigned long n)
{
#ifdef FAULT_SANITIZED
    const unsigned long all_first = 8, spread = 6;
#else
    const unsigned long all_first = 12, spread = 8;
#endif
    std::vector<unsigned long> p;
    for (unsigned long i = 1; i <= n && i <= all_first; i++)
        p.push_back(i);
    if (n > all_first)
        for (unsigned long k = 1; k <= spread; k++) {
            unsigned long at = all_first + (n - all_first) * k / spread;
            if (at > p.back())
                p.push_back(at);
        }
    return p;
}

class FaultRun {
public:
    explicit FaultRun(const Component &c) : c_(c)
    {
        argv_ = c.setup(base_.path());
        if (::testing::Test::HasFailure())
            return;
        clean_ = run("", &clean_dir_);
    }

    Outcome run(const std::string &fail, std::unique_ptr<zt::TempDir> *kept = nullptr)
    {
        std::string dir = base_.path();
        std::unique_ptr<zt::TempDir> copy;
        if (c_.writes) {
            copy = std::make_unique<zt::TempDir>();
            fs::copy(base_.path(), copy->path(), fs::copy_options::recursive);
            dir = copy->path();
        }
        std::string report = scratch_.path() + "/report";
        fs::remove(report);
        std::vector<std::string> argv;
        for (const std::string &a : argv_)
            argv.push_back(replace_dir(a, dir));
        zt::RunOptions options;
        options.env = shim_env(report, fail, c_.is_tool);
        for (const std::string &e : c_.env)
            options.env.push_back(replace_dir(e, dir));
        Outcome o;
        o.run = zt::run(argv, options);
        o.report = read_report(report);
        o.state = line_value(o.run.out, "state");
        std::string fds = line_value(o.run.out, "fds");
        o.fds = fds.empty() ? -1 : std::stoi(fds);
        last_dir_ = dir;
        if (kept)
            *kept = std::move(copy);
        else
            last_copy_ = std::move(copy);
        return o;
    }

    // Every file of the run's directory is the one it started from or the clean run's.
    void check_files(const Outcome &o, bool success, const std::string &what)
    {
        // The logs' records carry times and process ids, and a write cut short leaves part
        // of a record: their files are judged by the results the runs report instead.
        const std::string name = c_.name;
        if (!c_.writes || name == "DebugLog" || name == "EventLog" || name == "TraceRecorder")
            return;
        auto before = tree(base_.path()), clean = tree(clean_dir_->path()), now = tree(last_dir_);
        for (const auto &[rel, bytes] : now) {
            bool was = before.count(rel) && before[rel] == bytes;
            bool is_new = clean.count(rel) && clean[rel] == bytes;
            const char *check = region_check(rel);
            if (!is_new && !was && clean.count(rel) && *check)
                is_new = region_file_whole(last_dir_ + "/" + rel, check, !c_.is_tool);
            EXPECT_TRUE(success ? is_new : (was || is_new))
                << what << ": " << rel << (success ? " is not the new file" : " is neither the old nor the new file")
                << "\n" << o.describe();
        }
        for (const auto &[rel, bytes] : (success ? clean : before)) {
            // After a success everything new is there; after a failure, everything old is
            // still there, except the filter compiler's output, which it removes first.
            if (!now.count(rel) && (success || c_.name != std::string("FilterCompiler")))
                ADD_FAILURE() << what << ": " << rel << " is missing\n" << o.describe();
        }
    }

    const Component &c_;
    zt::TempDir base_, scratch_;
    std::vector<std::string> argv_;
    Outcome clean_;
    std::unique_ptr<zt::TempDir> clean_dir_, last_copy_;
    std::string last_dir_;
};

// ---- the shim itself ----------------------------------------------------------------

// What the probe reports under each setting: the failure arrives at the chosen call with the
// chosen errno, a short read delivers half, and what the probe keeps shows as a leak.
TEST(FaultShim, FailsTheChosenCallAndReportsWhatIsKept)
{
    zt::TempDir dir;
    zt::write_file(dir / "data", std::string(300, 'x'));
    struct Case {
        const char *fail;
        const char *state;
    } cases[] = {
        {"", "malloc=ok read=100"},
        {"malloc:1:ENOMEM", "malloc=Cannot allocate memory read=100"},
        {"open:1:EACCES", "malloc=ok read=Permission denied"},
        {"read:1:EIO", "malloc=ok read=Input/output error"},
        {"read:1:EINTR", "malloc=ok read=Interrupted system call"},
        {"read:1:short", "malloc=ok read=50"},
        {"read:2:EIO", "malloc=ok read=100"},  // there is only one read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        std::string report = dir / "report";
        zt::RunOptions options;
        options.env = shim_env(report, c.fail, false);
        zt::RunResult r = zt::run({FAULT_DRIVER, "probe", dir / "data"}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(line_value(r.out, "state"), c.state);
        EXPECT_EQ(line_value(r.out, "fds").substr(0, 2), "1 ");
        Report rep = read_report(report);
        EXPECT_EQ(rep.live, 1);
        EXPECT_EQ(rep.fired, std::string(c.fail).find("read:2") == std::string::npos && *c.fail);
        EXPECT_EQ(rep.counts["open"], 2u);
        EXPECT_EQ(rep.counts["malloc"], 2u);
    }
}

struct KindCase {
    const char *component;
    const char *kind;
};

void PrintTo(const KindCase &k, std::ostream *out)
{
    *out << k.component << "/" << k.kind;
}

std::string case_name(const ::testing::TestParamInfo<KindCase> &info)
{
    return std::string(info.param.component) + "_" + info.param.kind;
}

class Faults : public ::testing::TestWithParam<KindCase> {};

TEST_P(Faults, EveryPointFailsCleanly)
{
    const Component &c = component(GetParam().component);
    const std::string kind = GetParam().kind;
    FaultRun f(c);
    ASSERT_FALSE(HasFailure());
    const Outcome &clean = f.clean_;
    ASSERT_EQ(clean.run.signal, 0) << clean.describe();
    ASSERT_TRUE(c.succeeded(clean) || c.name == std::string("DebugLog")) << clean.describe();
    if (!c.is_tool) {
        ASSERT_EQ(clean.fds, 0) << clean.describe();
        ASSERT_EQ(clean.report.live, 0) << clean.describe();
    }
    auto counted = clean.report.counts.find(kind);
    unsigned long n = counted == clean.report.counts.end() ? 0 : counted->second;
    ASSERT_GT(n, 0u) << c.name << " makes no " << kind << " call any more: update the table";

    int handled = 0, refused = 0, runs = 0;
    for (const std::string &how : failure_kinds().at(kind))
        for (unsigned long point : points(n)) {
            runs++;
            std::string fail = kind + ":" + std::to_string(point) + ":" + how;
            SCOPED_TRACE(fail);
            Outcome o = f.run(fail);
            ASSERT_EQ(o.run.signal, 0) << fail << " killed the program\n" << o.describe();
            EXPECT_TRUE(o.report.fired) << fail << " was never reached\n" << o.describe();
            if (!c.is_tool) {
                EXPECT_EQ(o.run.status, 0) << o.describe();
                EXPECT_EQ(o.fds, 0) << fail << " leaves a descriptor open\n" << o.describe();
                EXPECT_EQ(o.report.live, 0) << fail << " leaks memory\n" << o.describe();
            }
            bool success = c.succeeded(o);
            if (o.state == clean.state && (!c.is_tool || success)) {
                handled++;  // as if nothing had failed
            } else if ((kind == "read" || kind == "pread") && (how == "short" || how == "EINTR")) {
                ADD_FAILURE() << fail << ": a short or interrupted read must be continued\n" << o.describe();
            } else {
                refused++;
                EXPECT_TRUE(c.acceptable_failure(o, clean, fail)) << fail << ": unexpected result\n" << o.describe();
            }
            f.check_files(o, success, fail);
        }
    // One row of the table of what was tried.
    std::string hows;
    for (const std::string &how : failure_kinds().at(kind))
        hows += (hows.empty() ? "" : ", ") + how;
    std::cout << "| " << c.name << " | " << kind << " | " << hows << " | " << n << " | " << points(n).size()
              << " | " << runs << " | " << handled << " as if nothing failed, " << refused
              << " with the documented failure |\n";
}

// The kinds each component is tried with: every kind its counting run shows (the test
// below keeps this table complete).
const KindCase kind_cases[] = {
    {"RulesPdDatabase", "malloc"}, {"RulesPdDatabase", "calloc"}, {"RulesPdDatabase", "realloc"},
    {"RulesPdDatabase", "open"},   {"RulesPdDatabase", "fopen"},  {"RulesPdDatabase", "pread"},
    {"RulesPdDatabase", "fread"},  {"RulesPdDatabase", "fclose"}, {"RulesPdDatabase", "mmap"},
    {"RulesMmapDump", "malloc"},   {"RulesMmapDump", "calloc"},   {"RulesMmapDump", "realloc"},
    {"RulesMmapDump", "open"},     {"RulesMmapDump", "fopen"},    {"RulesMmapDump", "pread"},
    {"RulesMmapDump", "fread"},    {"RulesMmapDump", "fclose"},   {"RulesMmapDump", "mmap"},
    {"RulesPlainFile", "malloc"},  {"RulesPlainFile", "calloc"},  {"RulesPlainFile", "realloc"},
    {"RulesPlainFile", "open"},    {"RulesPlainFile", "fopen"},   {"RulesPlainFile", "pread"},
    {"RulesPlainFile", "fread"},   {"RulesPlainFile", "fclose"},  {"RulesPlainFile", "fcntl"},
    {"RulesNamedFile", "malloc"},  {"RulesNamedFile", "calloc"},  {"RulesNamedFile", "realloc"},
    {"RulesNamedFile", "open"},    {"RulesNamedFile", "fopen"},   {"RulesNamedFile", "pread"},
    {"RulesNamedFile", "fread"},   {"RulesNamedFile", "fclose"},  {"RulesNamedFile", "fcntl"},
    {"ScriptRules", "malloc"},     {"ScriptRules", "calloc"},     {"ScriptRules", "open"},
    {"ScriptRules", "pread"},      {"ScriptRules", "realloc"},
    {"ScriptRules", "fcntl"},      {"ExcludeList", "calloc"},     {"ExcludeList", "open"},
    {"ExcludeList", "read"},       {"Whitelist", "malloc"},       {"Whitelist", "realloc"},
    {"Whitelist", "open"},         {"Whitelist", "fopen"},        {"Whitelist", "fread"},        {"Whitelist", "fclose"},
    {"InternalConfig", "malloc"},  {"InternalConfig", "realloc"}, {"InternalConfig", "open"},  {"InternalConfig", "fopen"},
    {"InternalConfig", "fgets"},   {"InternalConfig", "fclose"},  {"EnvironmentFromEnviron", "malloc"},
    {"EnvironmentFromEnviron", "calloc"},
    {"EnvironmentFromProc", "malloc"}, {"EnvironmentFromProc", "fopen"}, {"EnvironmentFromProc", "calloc"}, {"EnvironmentFromProc", "fread"},
    {"EnvironmentFromProc", "fclose"}, {"DebugLog", "malloc"},   {"DebugLog", "open"},   {"DebugLog", "fopen"},
    {"DebugLog", "fclose"},        {"DumpWriter", "malloc"},      {"DumpWriter", "open"},
    {"DumpWriter", "write"},       {"DumpWriter", "fsync"},       {"DumpWriter", "rename"},
    {"MmapDumpConverter", "open"}, {"MmapDumpConverter", "pread"}, {"MmapDumpConverter", "rename"},
    {"MmapDumpConverter", "ftruncate"}, {"MmapDumpConverter", "mmap"}, {"MmapDumpConverter", "fsync"},
    {"FilterCompiler", "malloc"},  {"FilterCompiler", "calloc"},  {"FilterCompiler", "fopen"},
    {"FilterCompiler", "getc"},    {"FilterCompiler", "open"},    {"FilterCompiler", "write"},
    {"FilterCompiler", "fclose"},  {"FilterCompiler", "fsync"},   {"FilterCompiler", "rename"},
    {"Packer", "malloc"},          {"Packer", "calloc"},          {"Packer", "open"},
    {"Packer", "fopen"},           {"Packer", "read"},            {"Packer", "pread"},
    {"Packer", "fread"},           {"Packer", "write"},           {"Packer", "fclose"},
    {"Packer", "fsync"},           {"Packer", "rename"},          {"Packer", "ftruncate"},
    {"Packer", "mmap"},
    {"EventLog", "malloc"},        {"EventLog", "calloc"},        {"EventLog", "open"},
    {"EventLog", "write"},         {"TraceRecorder", "calloc"},   {"TraceRecorder", "realloc"},
    {"TraceRecorder", "open"},     {"TraceRecorder", "write"},
};

INSTANTIATE_TEST_SUITE_P(AllPoints, Faults, ::testing::ValuesIn(kind_cases), case_name);

// Kinds left out on purpose. zarn-pack's aligned allocations are Hyperscan's, inside
// hs_compile_multi: the compiler writes through the null pointer it got back.
const KindCase untried[] = {{"Packer", "memalign"}};

// Every kind of call a component makes has its row in the table above, so that no kind goes
// untried when the code changes.
class FaultTable : public ::testing::TestWithParam<const char *> {};

TEST_P(FaultTable, CoversEveryKindCalled)
{
    const Component &c = component(GetParam());
    FaultRun f(c);
    ASSERT_FALSE(HasFailure());
    std::set<std::string> listed;
    for (const KindCase &k : kind_cases)
        if (k.component == std::string(c.name))
            listed.insert(k.kind);
    for (const KindCase &k : untried)
        if (k.component == std::string(c.name))
            listed.insert(k.kind);
    for (const auto &[kind, n] : f.clean_.report.counts)
        if (n > 0) {
            EXPECT_TRUE(listed.count(kind)) << c.name << " makes " << n << " " << kind << " calls; add a row";
        }
}

INSTANTIATE_TEST_SUITE_P(Components, FaultTable,
                         ::testing::Values("RulesPdDatabase", "RulesMmapDump", "RulesPlainFile", "RulesNamedFile",
                                           "ScriptRules", "ExcludeList", "Whitelist", "InternalConfig",
                                           "EnvironmentFromEnviron", "EnvironmentFromProc", "DebugLog",
                                           "EventLog", "TraceRecorder", "DumpWriter", "MmapDumpConverter", "FilterCompiler", "Packer"),
                         [](const ::testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

}  // namespace
