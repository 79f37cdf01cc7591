// zarn-replay: drives the core library the way the PHP extension does, over recorded traces
// of requests and hooked calls, and reports what the library decided for each of them.
//
// Process start loads the rule set, the exclude list, the internal configuration and the
// marks directory and enumerates the hooked functions; each request record starts a request
// (server variables, current file, request-start check); each call record captures the
// parameters, keeps the letter queue, runs the parameter check and the check of the rule
// source in use, and asks for the action. The trace is parsed before anything runs, so the
// replay loop itself allocates nothing but its output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/foundation/loadstore.h"
#include "core/rules/pd_format.h"
#include "replay/trace.h"
#include "zarn/context.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/detect.h"
#include "zarn/environment.h"
#include "zarn/exclude.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

using replay::Kind;
using replay::Record;
using replay::Trace;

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
    int level = 0, key = 0, log = 0, action = 1;
    std::string marks;
    bool marks_given = false;
    std::string config;
    std::vector<std::string> traces;
};

const char kUsage[] =
    "usage: zarn-replay [OPTIONS] TRACE.jsonl...\n"
    "  --root DIR              data directory root (default: the fixed paths)\n"
    "  --source auto|pd|rules  rule source: the library's choice, the pd database (must load),\n"
    "                          or the standard rules files even when a pd database is present\n"
    "  --app NAME              application name (its own rules whitelist)\n"
    "  --json FILE             one JSON object per call and request start (\"-\": stdout)\n"
    "  --quiet                 no table on stdout\n"
    "  --explain               add the deciding details to each result\n"
    "  --count                 counting on; the summary lists the slowest rules\n"
    "  --debug-log BASE        debug log base path\n"
    "  --repeat N              replay the traces N times\n"
    "  --duration SECONDS      replay the traces again and again until SECONDS have passed\n"
    "  --reload-every K        release and reload the whole rule set every K requests\n"
    "  --workers N             fork N workers that each load and replay; report their Pss\n"
    "  --summary-json FILE     one JSON object per worker at the end\n"
    "  --level N, --key N      default check level and group key of requests (0)\n"
    "  --log                   ask for log results when no rule fires\n"
    "  --action N              the action handed to zarn_result_action (1)\n"
    "  --marks DIR             marks directory (default ROOT/marks when --root is given)\n"
    "  --config FILE           internal configuration file to read at process start\n";

[[noreturn]] void bad_options(const std::string &why)
{
    fprintf(stderr, "zarn-replay: %s\n%s", why.c_str(), kUsage);
    exit(2);
}

bool parse_long(const char *text, long min, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < min)
        return false;
    *out = v;
    return true;
}

Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                bad_options(a + " needs a value");
            return argv[++i];
        };
        auto number = [&](long min) {
            const char *v = value();
            long n;
            if (!parse_long(v, min, &n) || n > 2147483647L)
                bad_options("bad value for " + a + ": " + v);
            return n;
        };
        auto signed_int = [&]() {
            const char *v = value();
            long n;
            if (!parse_long(v, -2147483647L - 1, &n) || n > 2147483647L)
                bad_options("bad value for " + a + ": " + v);
            return static_cast<int>(n);
        };
        if (a == "--root") {
            o.root = value();
        } else if (a == "--source") {
            std::string s = value();
            if (s == "auto")
                o.source = Source::automatic;
            else if (s == "pd")
                o.source = Source::pd;
            else if (s == "rules")
                o.source = Source::rules;
            else
                bad_options("bad value for --source: " + s);
        } else if (a == "--app") {
            o.app = value();
        } else if (a == "--json") {
            o.json_path = value();
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--explain") {
            o.explain = true;
        } else if (a == "--count") {
            o.count = true;
        } else if (a == "--debug-log") {
            o.debug_log = value();
        } else if (a == "--repeat") {
            o.repeat = number(1);
        } else if (a == "--duration") {
            const char *v = value();
            char *end = nullptr;
            double d = strtod(v, &end);
            if (end == v || *end || !(d > 0) || d > 1e7)
                bad_options(std::string("bad value for --duration: ") + v);
            o.duration = d;
        } else if (a == "--reload-every") {
            o.reload_every = number(1);
        } else if (a == "--workers") {
            o.workers = number(1);
            if (o.workers > 1024)
                bad_options("--workers takes at most 1024");
        } else if (a == "--summary-json") {
            o.summary_json = value();
        } else if (a == "--level") {
            o.level = signed_int();
        } else if (a == "--key") {
            o.key = signed_int();
        } else if (a == "--log") {
            o.log = 1;
        } else if (a == "--action") {
            o.action = signed_int();
        } else if (a == "--marks") {
            o.marks = value();
            o.marks_given = true;
        } else if (a == "--config") {
            o.config = value();
        } else if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (a.size() > 1 && a[0] == '-') {
            bad_options("unknown option " + a);
        } else {
            o.traces.push_back(a);
        }
    }
    if (o.traces.empty())
        bad_options("no trace file");
    // The library's paths and the mappings listed in /proc/PID/smaps are compared as
    // absolute paths, so a relative root is anchored at the working directory once, here.
    if (!o.root.empty() && o.root[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            bad_options("cannot resolve the relative root " + o.root);
        o.root = std::string(cwd) + "/" + o.root;
    }
    if (!o.marks_given && !o.root.empty())
        o.marks = o.root + "/marks";
    return o;
}

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// ---- JSON output --------------------------------------------------------------------------

void json_string(std::string &out, const char *s)
{
    if (!s) {
        out += "null";
        return;
    }
    out += '"';
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Pass well-formed UTF-8 through; any other byte becomes U+FFFD, so that every
            // line stays valid JSON whatever the rule texts hold.
            int n = c >= 0xf0 && c <= 0xf4 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 && c < 0xe0 ? 1 : -1;
            bool ok = n > 0;
            for (int k = 1; ok && k <= n; ++k)
                ok = (p[k] & 0xc0) == 0x80;
            if (ok) {
                out.append(reinterpret_cast<const char *>(p), n + 1);
                p += n;
            } else {
                out += "\\ufffd";
            }
        }
    }
    out += '"';
}

void json_key(std::string &out, const char *key)
{
    out += ",\"";
    out += key;
    out += "\":";
}

void json_int(std::string &out, const char *key, long long v)
{
    json_key(out, key);
    out += std::to_string(v);
}

// ---- The driver's state -------------------------------------------------------------------

// What the extension keeps of each hooked function after enumerating them.
struct FuncSlot {
    bool hooked = false;
    char info[3] = {0, 0, 0};
    const uint8_t *record = nullptr;  // pd function record, or null with a rules file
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
    std::unordered_map<std::string, int> name_index;
    Source in_use = Source::automatic;  // what is loaded: pd, rules, or automatic for none

    // Request settings.
    int level = 0, key = 0, log = 0;
    const Record *request = nullptr;

    // Totals.
    uint64_t calls = 0, requests = 0, reloads = 0, hits = 0, hooked_calls = 0;
    long requests_since_load = 0;
    std::vector<LoadFailure> failures;
    std::unordered_map<int, uint64_t> hits_by_rule;
    double seconds = 0;

    Driver(const Options &o, const Trace &t) : opt(o), trace(t)
    {
        for (size_t i = 0; i < t.functions.size(); ++i)
            name_index.emplace(t.functions[i], static_cast<int>(i));
        hits_by_rule.reserve(256);
    }

    // ---- Loading ----

    static Driver *enumerating;
    static void on_function(const char *name, const void *value, int, int, const void *record)
    {
        Driver *d = enumerating;
        if (!name)
            return;
        auto it = d->name_index.find(name);
        if (it == d->name_index.end())
            return;
        FuncSlot &s = d->slots[it->second];
        if (s.hooked)
            return;  // the first record of a name is the one the extension keeps
        if (record) {
            s.hooked = true;
            s.record = static_cast<const uint8_t *>(record);
            zarn_pd_database_make_info(record, s.info);
        } else if (value) {
            s.hooked = true;
            memcpy(s.info, value, 3);
        }
    }

    static const char *reason_of(int code)
    {
        switch (code) {
        case 1:
            return "the lock file cannot be opened";
        case 2:
            return "no rules file could be loaded (missing, unreadable or damaged), or the lock failed";
        case 3:
            return "the rules region has no root";
        case 4:
            return "the shared lock cannot be taken";
        default:
            return "unknown failure";
        }
    }

    // Loads the rule set and the exclude list and enumerates the hooked functions. Returns
    // false when the asked-for source did not load (recorded in failures).
    bool load()
    {
        global_copy_args args{nullptr, opt.app.empty() ? nullptr : opt.app.c_str()};
        int rc = zarn_make_global_copy(&args);
        zarn_load_exclude_list(nullptr);
        in_use = zarn_get_database_version() == 1 && pd_database_map ? Source::pd
                 : global_copy && global_copy != reinterpret_cast<uint8_t *>(&empty_root) ? Source::rules
                                                                                          : Source::automatic;
        slots.assign(trace.functions.size(), FuncSlot{});
        enumerating = this;
        zarn_func_foreach(on_function);
        enumerating = nullptr;
        bool ok = true;
        if (rc != 0) {
            failures.push_back({rc, reason_of(rc)});
            ok = false;
        } else if (opt.source == Source::pd && in_use != Source::pd) {
            failures.push_back({-1, "the pd database could not be loaded"});
            ok = false;
        }
        return ok;
    }

    void release()
    {
        zarn_free_global_copy();
        zarn_free_exclude_list();
        in_use = Source::automatic;
        slots.assign(trace.functions.size(), FuncSlot{});
    }

    const char *source_name() const
    {
        return in_use == Source::pd ? "pd" : in_use == Source::rules ? "rules" : "none";
    }

    // ---- Explaining ----

    // Asks the library again with one of its parts switched off, to tell which one decided
    // a call that nothing fired for. Counting is paused so the probes do not count.
    int probe(const FuncSlot &s, const char *name, const char *subject, uint64_t len)
    {
        char copy[1100];
        size_t n = len < sizeof copy - 1 ? len : sizeof copy - 1;
        memcpy(copy, subject, n);
        copy[n] = '\0';
        if (s.record) {
            const uint8_t *c = match_rules(s.record, copy, n, level, key, nullptr);
            return c ? static_cast<int>(load_u32(c + PD_CAND_ID)) : 0;
        }
        check_result r;
        zarn_check_chain(0, &r, 0, name, copy, n, level, key);
        return r.verdict ? r.rule_id : 0;
    }

    void explain_call(const FuncSlot &s, const char *name, const char *subject, uint64_t len, const check_result &r,
                      Explain &e)
    {
        int was_active = zarn_counter_saver_is_active();
        zarn_counter_saver_set_active(0, 0);
        if (s.record) {
            char copy[1100];
            size_t n = len < sizeof copy - 1 ? len : sizeof copy - 1;
            memcpy(copy, subject, n);
            copy[n] = '\0';
            uint64_t bits = 0;
            const uint8_t *c = match_rules(s.record, copy, n, level, key, &bits);
            if (c) {
                e.bits = load_u64(c + PD_CAND_MASK);
                uint64_t g = load_u64(c + PD_CAND_GROUP_OFF);
                if (PD_OFF_VALID(g) && g + PD_GROUP_SIZE <= pd_database_len)
                    e.group = load_u32(pd_database_map + g + PD_GROUP_ID);
            } else {
                e.bits = bits;
            }
            e.have_bits = true;
        }
        if (r.verdict && r.recognizer_code != 2) {
            e.decided_by = "rule";
        } else {
            const uint8_t *cur = wl_current_item, *glob = wl_global_item;
            wl_current_item = nullptr;
            wl_global_item = nullptr;
            int id = probe(s, name, subject, len);
            wl_current_item = cur;
            wl_global_item = glob;
            if (id) {
                e.decided_by = "whitelist";
                e.hidden_rule = id;
            }
            if (!e.decided_by && !s.record && global_fp_table) {
                uint8_t *fp = global_fp_table;
                global_fp_table = nullptr;
                id = probe(s, name, subject, len);
                global_fp_table = fp;
                if (id) {
                    e.decided_by = "false-positive rule";
                    e.hidden_rule = id;
                }
            }
            if (!e.decided_by && exclude_list_opt) {
                exclude_list_opt = 0;
                id = probe(s, name, subject, len);
                exclude_list_opt = 1;
                if (id) {
                    e.decided_by = "exclude list";
                    e.hidden_rule = id;
                }
            }
            if (!e.decided_by && s.record && e.have_bits) {
                // The pd matcher's own vetoes show in word 0 of the bit set; whether one of
                // them kept a rule from firing cannot be told from outside, so they are
                // noted beside the answer.
                uint64_t flags = load_u64(s.record + PD_REC_FLAGS);
                if (!(e.bits & PD_BIT_ACTIVE))
                    e.note = "a suppression entry applied";
                else if (e.bits & PD_BIT_ARG_EXCLUDED)
                    e.note = "the exclude database matched a parameter";
                else if ((flags & PD_FLAG_EXCLUDE_SCRIPT) && !(e.bits & PD_BIT_SCRIPT_NOT_EXCLUDED))
                    e.note = "the exclude database matched the script";
            }
            if (!e.decided_by)
                e.decided_by = "no rule";
        }
        zarn_counter_saver_set_active(was_active, was_active);
    }

    // ---- Output ----

    void report(long pass, const Record &rec, bool hooked, const check_result &r, int action, const Explain *e)
    {
        const char *fn = rec.kind == Kind::call ? trace.functions[rec.function].c_str() : nullptr;
        if (r.verdict) {
            ++hits;
            if (r.rule_id)
                ++hits_by_rule[r.rule_id];
        }
        if (json) {
            std::string &o = line_buf;
            o.clear();
            o += "{\"worker\":";
            o += std::to_string(worker);
            json_int(o, "pass", pass);
            json_key(o, "file");
            json_string(o, trace.files[rec.file].c_str());
            json_int(o, "line", rec.line);
            json_key(o, "kind");
            o += rec.kind == Kind::call ? "\"call\"" : "\"request\"";
            json_key(o, "script");
            json_string(o, zarn_get_cur_php_fname());
            json_key(o, "function");
            json_string(o, fn);
            json_key(o, "hooked");
            o += hooked ? "true" : "false";
            json_int(o, "verdict", r.verdict);
            json_int(o, "rule", r.rule_id);
            json_key(o, "message");
            json_string(o, r.message);
            json_key(o, "recognizer");
            json_string(o, r.recognizer);
            json_int(o, "code", r.recognizer_code);
            json_int(o, "class", r.rule_class);
            json_int(o, "action", action);
            json_key(o, "source");
            o += '"';
            o += source_name();
            o += '"';
            json_int(o, "signature", zarn_get_current_db_sig());
            if (e) {
                o += ",\"explain\":{\"decided_by\":";
                json_string(o, e->decided_by);
                if (e->hidden_rule)
                    json_int(o, "vetoed_rule", e->hidden_rule);
                if (e->note) {
                    json_key(o, "note");
                    json_string(o, e->note);
                }
                if (e->have_bits) {
                    char buf[32];
                    snprintf(buf, sizeof buf, "\"0x%" PRIx64 "\"", e->bits);
                    json_key(o, "bits");
                    o += buf;
                }
                if (e->group >= 0)
                    json_int(o, "group", e->group);
                o += '}';
            }
            o += "}\n";
            fwrite(o.data(), 1, o.size(), json);
        }
        if (table && pass == 1)
            table_row(rec, fn, hooked, r, action, e);
        if (!debug_base.empty() && r.verdict && r.recognizer_code != 2)
            zarn_write_debug_log(debug_base.c_str(), 1, "%s %s: rule %d %s (%s)", zarn_get_cur_php_fname(),
                                 fn ? fn : "request start", r.rule_id, r.message ? r.message : "",
                                 r.recognizer ? r.recognizer : "");
    }

    static std::string fit(const char *s, size_t width, bool keep_tail)
    {
        std::string t = s ? s : "";
        if (t.size() <= width)
            return t;
        return keep_tail ? "..." + t.substr(t.size() - (width - 3)) : t.substr(0, width - 3) + "...";
    }

    static void table_header()
    {
        printf("%-5s %-36s %-20s %-10s %-7s %-44s %-19s %-5s %s\n", "line", "script", "function", "verdict", "rule",
               "message", "recognizer", "class", "action");
    }

    void table_row(const Record &rec, const char *fn, bool hooked, const check_result &r, int action,
                   const Explain *e)
    {
        if (rec.file != last_file) {
            last_file = rec.file;
            printf("-- %s\n", trace.files[rec.file].c_str());
        }
        const char *verdict = !hooked ? "unhooked" : !r.verdict ? "pass" : r.recognizer_code == 2 ? "log" : "HIT";
        std::string rule = r.verdict && r.rule_id ? std::to_string(r.rule_id) : "";
        std::string func = fn ? fn : "(request)";
        std::string msg = r.message ? r.message : "";
        if (e && e->decided_by && !r.verdict)
            msg = std::string("[") + e->decided_by + (e->hidden_rule ? " " + std::to_string(e->hidden_rule) : "") +
                  (e->note ? std::string("; ") + e->note : "") + "]";
        printf("%-5d %-36s %-20s %-10s %-7s %-44s %-19s %-5d %d\n", rec.line,
               fit(zarn_get_cur_php_fname(), 36, true).c_str(), fit(func.c_str(), 20, false).c_str(), verdict,
               rule.c_str(), fit(msg.c_str(), 44, false).c_str(), r.recognizer ? r.recognizer : "-", r.rule_class,
               action);
    }

    // ---- Replay ----

    void start_request(long pass, const Record &rec)
    {
        if (opt.reload_every && requests_since_load >= opt.reload_every) {
            release();
            load();
            ++reloads;
            requests_since_load = 0;
        }
        ++requests_since_load;
        ++requests;
        request = &rec;
        level = rec.level >= 0 ? rec.level : opt.level;
        key = rec.key >= 0 ? rec.key : opt.key;
        log = rec.log >= 0 ? rec.log : opt.log;

        zarn_packets_stats_rinit();
        // The RCE logger mode belongs to one request in this driver, so that a replay does
        // not depend on what the requests before it did.
        zarn_reset_logger_rce();
        zarn_queue_buffer_init(0);
        zarn_init_global_server_no_env();
        for (const std::string &v : rec.server)
            if (zarn_need_save_env_variable(v.c_str(), static_cast<int>(v.size())))
                zarn_add_value_to_global_server(v.c_str(), static_cast<int>(v.size()));
        zarn_set_cur_php_fname(rec.script.c_str(), nullptr, 1);
        zarn_free_func_params_new();

        check_result r;
        zarn_check_chain_rinit(&r, log, level, key, rec.script.c_str());
        int action = r.verdict ? zarn_result_action(&r, opt.action) : 0;
        Explain e;
        if (opt.explain)
            e.decided_by = r.verdict && r.recognizer_code != 2 ? "rule" : "no rule";
        report(pass, rec, true, r, action, opt.explain ? &e : nullptr);
    }

    void call(long pass, const Record &rec)
    {
        ++calls;
        const FuncSlot &s = slots[rec.function];
        check_result r;
        memset(&r, 0, sizeof r);
        if (!s.hooked) {
            zarn_queue_buffer_anyop();
            report(pass, rec, false, r, 0, nullptr);
            return;
        }
        ++hooked_calls;
        const char *name = trace.functions[rec.function].c_str();
        zarn_free_func_params_new();
        for (const std::string &p : rec.params)
            zarn_add_func_param_new(p.c_str(), p.size(), nullptr);
        if (!debug_base.empty())
            zarn_print_params_new(name, debug_base.c_str());
        zarn_queue_buffer_add(static_cast<unsigned char>(s.info[0]));
        // The call's letter is the newest one of the queue; the parameter check marks it there.
        char *queue = const_cast<char *>(zarn_queue_buffer_string());
        int flags = zarn_get_params_flags(s.info);
        if (flags)
            zarn_param_check(queue, nullptr, flags);
        uint64_t len = zarn_queue_buffer_string_len();
        const char letter = queue[0];
        if (s.record)
            zarn_pd_database_check(&r, s.record, queue, len, log, level, key);
        else
            zarn_check_chain(0, &r, log, name, queue, len, level, key);
        Explain e;
        if (opt.explain) {
            // Asked again about the subject the check saw, before it marked the call's letter.
            const char marked = queue[0];
            queue[0] = letter;
            explain_call(s, name, queue, len, r, e);
            queue[0] = marked;
        }
        int action = r.verdict ? zarn_result_action(&r, opt.action) : 0;
        report(pass, rec, true, r, action, opt.explain ? &e : nullptr);
    }

    void run_pass(long pass, size_t upto)
    {
        double t0 = now_seconds();
        for (size_t i = 0; i < upto; ++i) {
            const Record &rec = trace.records[i];
            switch (rec.kind) {
            case Kind::request:
                start_request(pass, rec);
                break;
            case Kind::script:
                zarn_set_cur_php_fname(rec.script.c_str(), nullptr, 0);
                break;
            case Kind::call:
                call(pass, rec);
                break;
            }
        }
        if (json)
            fflush(json);
        seconds += now_seconds() - t0;
    }

    std::string summary_json() const
    {
        std::string o = "{\"worker\":" + std::to_string(worker);
        json_int(o, "calls", static_cast<long long>(calls));
        json_int(o, "requests", static_cast<long long>(requests));
        json_int(o, "reloads", static_cast<long long>(reloads));
        o += ",\"loads_failed\":[";
        for (size_t i = 0; i < failures.size(); ++i) {
            if (i)
                o += ',';
            o += "{\"code\":" + std::to_string(failures[i].code) + ",\"reason\":";
            json_string(o, failures[i].reason.c_str());
            o += '}';
        }
        o += ']';
        char buf[96];
        snprintf(buf, sizeof buf, ",\"seconds\":%.6f,\"calls_per_second\":%.1f}", seconds,
                 seconds > 0 ? calls / seconds : 0.0);
        o += buf;
        return o;
    }
};

Driver *Driver::enumerating = nullptr;

// ---- Process start -----------------------------------------------------------------------

void process_start(const Options &o)
{
    if (!o.root.empty() && zarn_set_root(o.root.c_str()) != 0) {
        fprintf(stderr, "zarn-replay: root too long: %s\n", o.root.c_str());
        exit(2);
    }
    if (o.source == Source::rules) {
        // Empty candidate paths name no file, so the library's own choice falls through to
        // the standard rules files whatever pd database lies beside them.
        static const char none[] = "";
        zarn_pd_set_v2_database_paths(none, none);
    }
    if (!o.config.empty())
        zarn_read_internal_config(o.config.c_str());
    static std::string marks;
    marks = o.marks;
    if (!marks.empty())
        zarn_set_malware_directory_config(marks.c_str());
    zarn_counter_saver_set_active(o.count, o.count);
}

FILE *open_output(const std::string &path)
{
    if (path == "-")
        return stdout;
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "zarn-replay: cannot write %s: %s\n", path.c_str(), strerror(errno));
        exit(2);
    }
    return f;
}

std::string with_worker(const std::string &path, long w)
{
    if (path.empty() || path == "-")
        return path;
    return path + "." + std::to_string(w);
}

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

void print_summary(const Driver &d, const Options &o)
{
    printf("calls: %" PRIu64 " (%" PRIu64 " hooked), requests: %" PRIu64 " (library count %" PRIu64
           "), hits: %" PRIu64 ", reloads: %" PRIu64 ", source: %s, signature: %" PRId64 "\n",
           d.calls, d.hooked_calls, d.requests, zarn_packets_stats_get_rinit_cnt(), d.hits, d.reloads,
           d.source_name(), zarn_get_current_db_sig());
    for (const LoadFailure &f : d.failures)
        printf("load failed: code %d: %s\n", f.code, f.reason.c_str());
    std::vector<std::pair<int, uint64_t>> by_rule(d.hits_by_rule.begin(), d.hits_by_rule.end());
    std::sort(by_rule.begin(), by_rule.end(),
              [](auto &a, auto &b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    if (!by_rule.empty()) {
        printf("hits by rule:");
        for (auto &[id, n] : by_rule)
            printf(" %d x%" PRIu64, id, n);
        printf("\n");
    }
    if (o.count) {
        std::vector<std::pair<uint32_t, uint64_t>> timed;
        int cursor = 0;
        for (counter_item *it; (it = zarn_counter_saver_iterate(&cursor)) != nullptr;)
            timed.emplace_back(it->id, it->total);
        std::sort(timed.begin(), timed.end(), [](auto &a, auto &b) { return a.second > b.second; });
        printf("slowest rules by total time:\n");
        for (size_t i = 0; i < timed.size() && i < 10; ++i) {
            uint32_t id = timed[i].first;
            std::string what;
            if (id == 301)
                what = " (pd request-start check)";
            else if (d.in_use == Source::pd && id >= 400 - 128 && id < 400 + 128)
                what = std::string(" (pd check of letter '") + static_cast<char>(id - 400) + "')";
            printf("  %10u  %12.3f ms%s\n", id, timed[i].second / 1e6, what.c_str());
        }
        printf("pd scanning total: %.3f ms, script processing total: %.3f ms\n",
               zarn_counter_saver_global_counter_in_pd_get() / 1e6, zarn_counter_saver_global_counter_get() / 1e6);
    }
}

void print_throughput(uint64_t calls, double seconds)
{
    printf("throughput: %" PRIu64 " calls in %.6f s = %.0f calls/s\n", calls, seconds,
           seconds > 0 ? calls / seconds : 0.0);
    fflush(stdout);
}

void write_summaries(const std::string &path, const std::vector<std::string> &lines)
{
    if (path.empty())
        return;
    FILE *f = open_output(path);
    for (const std::string &l : lines)
        fprintf(f, "%s\n", l.c_str());
    if (f != stdout)
        fclose(f);
    else
        fflush(f);
}

// ---- Memory figures -----------------------------------------------------------------------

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

bool read_all(int fd, std::string &out)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One worker: its pipes and what it told the parent.
struct Worker {
    pid_t pid = -1;
    int ready_fd = -1, go_fd = -1, result_fd = -1;
    long long anon_before = 0, anon_loaded = 0, pss = -1, db_rss = 0, db_pss = 0;
    std::string db_path, summary;
    int status = -1;
};

int run_workers(const Options &o, const Trace &trace)
{
    std::vector<Worker> ws(static_cast<size_t>(o.workers));
    fflush(stdout);
    fflush(stderr);
    for (long w = 0; w < o.workers; ++w) {
        int ready[2], go[2], result[2];
        if (pipe2(ready, O_CLOEXEC) || pipe2(go, O_CLOEXEC) || pipe2(result, O_CLOEXEC)) {
            perror("zarn-replay: pipe");
            return 2;
        }
        pid_t pid = fork();
        if (pid < 0) {
            perror("zarn-replay: fork");
            return 2;
        }
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            close(result[0]);
            for (long k = 0; k < w; ++k) {  // the earlier workers' parent ends
                close(ws[k].ready_fd);
                close(ws[k].go_fd);
                close(ws[k].result_fd);
            }
            long long before = rollup_kb(0, "Anonymous");
            process_start(o);
            Driver d(o, trace);
            d.worker = static_cast<int>(w);
            d.table = false;
            if (!o.json_path.empty())
                d.json = open_output(with_worker(o.json_path, w));
            d.debug_base = with_worker(o.debug_log, w);
            if (!d.load()) {
                if (o.source == Source::pd) {
                    fprintf(stderr, "zarn-replay: worker %ld: the pd database could not be loaded\n", w);
                    _exit(3);
                }
                fprintf(stderr, "zarn-replay: worker %ld: no rule set loaded (code %d: %s); every call passes\n", w,
                        d.failures.back().code, d.failures.back().reason.c_str());
            }
            replay_all(d, o, trace.records.size(), false, [&] {
                char msg[5000];
                snprintf(msg, sizeof msg, "%lld %lld %s\n", before, rollup_kb(0, "Anonymous"),
                         zarn_get_current_db_path());
                write_all(ready[1], msg);
                close(ready[1]);
                char c;
                while (read(go[0], &c, 1) < 0 && errno == EINTR) {
                }
            });
            d.release();
            write_all(result[1], d.summary_json());
            if (d.json && d.json != stdout)
                fclose(d.json);
            fflush(stdout);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        close(result[1]);
        ws[w].pid = pid;
        ws[w].ready_fd = ready[0];
        ws[w].go_fd = go[1];
        ws[w].result_fd = result[0];
    }
    // Every worker is loaded and has replayed once: measure them while they wait.
    for (Worker &w : ws) {
        std::string msg;
        read_all(w.ready_fd, msg);
        close(w.ready_fd);
        std::istringstream in(msg);
        in >> w.anon_before >> w.anon_loaded;
        in.get();
        std::getline(in, w.db_path);
    }
    for (Worker &w : ws) {
        w.pss = rollup_kb(w.pid, "Pss");
        mapping_kb(w.pid, w.db_path, &w.db_rss, &w.db_pss);
    }
    for (Worker &w : ws)
        close(w.go_fd);
    int ok = 0;
    uint64_t calls = 0;
    double seconds = 0;
    std::vector<std::string> summaries;
    for (Worker &w : ws) {
        read_all(w.result_fd, w.summary);
        close(w.result_fd);
        int st;
        while (waitpid(w.pid, &st, 0) < 0 && errno == EINTR) {
        }
        w.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (w.status == 0)
            ++ok;
        if (!w.summary.empty()) {
            summaries.push_back(w.summary);
            // The worker's own figures, read back from its summary line.
            size_t c = w.summary.find("\"calls\":"), s = w.summary.find("\"seconds\":");
            if (c != std::string::npos)
                calls += strtoull(w.summary.c_str() + c + 8, nullptr, 10);
            if (s != std::string::npos)
                seconds = std::max(seconds, strtod(w.summary.c_str() + s + 10, nullptr));
        }
    }
    // What holding the rule set costs: the anonymous memory that loading and one pass added to
    // each worker (heap region, scratch space, indexes: private by nature) plus the Pss of the
    // mapped rule files. A private copy per worker would cost that worker's anonymous growth
    // plus the full Rss of its mappings.
    long long pss = 0, set_cost = 0;
    for (const Worker &w : ws) {
        pss += w.pss > 0 ? w.pss : 0;
        set_cost += (w.anon_loaded - w.anon_before) + w.db_pss;
    }
    const Worker &first = ws[0];
    long long private_set = (first.anon_loaded - first.anon_before) + first.db_rss;
    long long n = o.workers;
    printf("workers: %lld, exited 0: %d of %lld%s\n", n, ok, n, ok == n ? "" : " (FAILED)");
    for (const Worker &w : ws)
        if (w.status != 0)
            printf("worker pid %d: exit status %d\n", static_cast<int>(w.pid), w.status);
    printf("combined Pss: %lld kB (whole workers, loaded, after one pass)\n", pss);
    if (first.db_rss > 0)
        printf("mapped rule files %s*: Rss %lld kB per worker, combined Pss %lld kB\n", first.db_path.c_str(),
               first.db_rss, [&] {
                   long long t = 0;
                   for (const Worker &w : ws)
                       t += w.db_pss;
                   return t;
               }());
    printf("one worker's private rule set: %lld kB (anonymous growth over loading and one pass %lld kB + mapped "
           "rule files' Rss %lld kB)\n",
           private_set, first.anon_loaded - first.anon_before, first.db_rss);
    printf("rule set in %lld workers: %lld kB combined vs %lld kB for %lld private copies", n, set_cost,
           n * private_set, n);
    if (private_set > 0)
        printf(": Pss ratio %.3f", static_cast<double>(set_cost) / (n * private_set));
    printf("\n");
    write_summaries(o.summary_json, summaries);
    print_throughput(calls, seconds);
    // A worker's own failure status is the run's (3: the pd database demanded but not loaded).
    for (const Worker &w : ws)
        if (w.status != 0)
            return w.status;
    return 0;
}

}  // namespace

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

    if (error.empty() && o.workers > 0)
        return run_workers(o, trace);

    process_start(o);
    Driver d(o, trace);
    d.table = !o.quiet && o.json_path != "-";
    if (!o.json_path.empty())
        d.json = open_output(o.json_path);
    d.debug_base = o.debug_log;
    if (!d.load()) {
        const LoadFailure &f = d.failures.back();
        if (o.source == Source::pd) {
            fprintf(stderr, "zarn-replay: the pd database could not be loaded\n");
            d.release();
            zarn_set_malware_directory_config(nullptr);
            zarn_free_internal_config();
            return 3;
        }
        fprintf(stderr, "zarn-replay: no rule set loaded (code %d: %s); every call passes\n", f.code,
                f.reason.c_str());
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
