#include "replay/driver.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "zarn/context.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/environment.h"
#include "zarn/exclude.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace replay {

Driver *Driver::enumerating = nullptr;

namespace {

std::string lower_case(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

Driver::Driver(const Options &o, const Trace &t) : opt(o), trace(t)
{
    for (size_t i = 0; i < t.functions.size(); ++i)
        name_index[lower_case(t.functions[i])].push_back(static_cast<int>(i));
    hits_by_rule.reserve(256);
}

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// ---- Loading ----

void Driver::on_function(const char *name, const void *value, int, int, const void *record)
{
    Driver *d = enumerating;
    if (!name)
        return;
    auto it = d->name_index.find(lower_case(name));
    if (it == d->name_index.end())
        return;
    for (int slot : it->second) {
        FuncSlot &s = d->slots[slot];
        if (s.hooked)
            continue;  // the first record of a name is the one the extension keeps
        s.name = name;
        if (record) {
            s.hooked = true;
            s.record = static_cast<const uint8_t *>(record);
            zarn_pd_database_make_info(record, s.info);
        } else if (value) {
            s.hooked = true;
            memcpy(s.info, value, 3);
        }
    }
}

std::string describe_rule_files()
{
    char text[4096];
    zarn_describe_rule_files(text, sizeof text);
    return text;
}

int load_failure_status(const Options &o)
{
    if (o.source == Source::pd)
        return 3;
    return o.reload_every > 0 ? 0 : 4;
}

const char *Driver::reason_of(int code)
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
bool Driver::load()
{
    global_copy_args args{nullptr, opt.app.empty() ? nullptr : opt.app.c_str()};
    int rc = zarn_make_global_copy(&args);
    zarn_load_exclude_list(nullptr);
    in_use = zarn_get_database_version() == 1 && pd_database_map ? Source::pd
             : global_copy && global_copy != reinterpret_cast<uint8_t *>(&empty_root) ? Source::rules
                                                                                      : Source::automatic;
    // The keys of a request that names none: every group of the rule set, as the extension
    // checks them without zarn.groups (key 0 alone when it has only always groups).
    every_group.clear();
    int32_t n = zarn_rule_set_group_ids(nullptr, 0);
    if (n < 0) {
        std::vector<uint32_t> ids(1024);
        n = zarn_rule_set_group_ids(ids.data(), (int32_t)ids.size());
        for (int32_t i = 0; i < n; ++i)
            every_group.push_back((int32_t)ids[i]);
    }
    if (every_group.empty())
        every_group.push_back(0);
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

void Driver::release()
{
    zarn_free_global_copy();
    zarn_free_exclude_list();
    in_use = Source::automatic;
    slots.assign(trace.functions.size(), FuncSlot{});
}

const char *Driver::source_name() const
{
    return in_use == Source::pd ? "pd" : in_use == Source::rules ? "rules" : "none";
}

// ---- Replay ----

void Driver::start_request(long pass, const Record &rec)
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
    keys.assign(rec.keys.begin(), rec.keys.end());
    if (keys.empty() && key >= 0)
        keys.push_back(key);
    else if (keys.empty())
        keys = every_group;
    log = rec.log >= 0 ? rec.log : opt.log;

    zarn_init_global_server_no_env();
    for (const std::string &v : rec.server)
        if (zarn_need_save_env_variable(v.c_str(), static_cast<int>(v.size())))
            zarn_add_value_to_global_server(v.c_str(), static_cast<int>(v.size()));
    running = rec.script.c_str();

    // The library's request start resets the request's state (the RCE logger mode among it,
    // so that a replay does not depend on what the requests before it did), sets the script
    // and runs the request-start check.
    zarn_request req{};
    req.script = running;
    req.keys = keys.data();
    req.key_count = static_cast<int32_t>(keys.size());
    req.level = level;
    req.log = log;
    req.action = opt.action;
    check_result r;
    int action = zarn_request_start(&req, &r);
    Explain e;
    if (opt.explain)
        e.decided_by = r.verdict && r.recognizer_code != ZARN_RECOGNIZER_LOG ? "rule" : "no rule";
    report(pass, rec, true, r, action, opt.explain ? &e : nullptr);
}

void Driver::call(long pass, const Record &rec)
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
    const char *name = s.name.c_str();
    zarn_free_func_params_new();
    for (const std::string &p : rec.params)
        zarn_add_func_param_new(p.c_str(), p.size(), nullptr);
    if (!debug_base.empty())
        zarn_print_params_new(name, debug_base.c_str());

    zarn_call c{};
    c.func_name = name;
    c.record = s.record;
    memcpy(c.info, s.info, sizeof c.info);
    c.file = running;
    c.keys = keys.data();
    c.key_count = static_cast<int32_t>(keys.size());
    c.level = level;
    c.log = log;
    c.action = opt.action;
    int action = zarn_hooked_call(&c, &r);
    Explain e;
    if (opt.explain) {
        // Asked again about the subject the check saw, before it marked the call's letter.
        char *queue = const_cast<char *>(zarn_queue_buffer_string());
        const char marked = queue[0];
        queue[0] = c.letter;
        explain_call(s, name, queue, zarn_queue_buffer_string_len(), r, e);
        queue[0] = marked;
    }
    report(pass, rec, true, r, action, opt.explain ? &e : nullptr);
}

void Driver::run_pass(long pass, size_t upto)
{
    double t0 = now_seconds();
    for (size_t i = 0; i < upto; ++i) {
        const Record &rec = trace.records[i];
        switch (rec.kind) {
        case Kind::request:
            start_request(pass, rec);
            break;
        case Kind::script:
            // The file changes where the script changes, so that unhooked calls report it
            // too; the calls after it name it as their running file.
            running = rec.script.c_str();
            zarn_set_cur_php_fname(running, nullptr, 0);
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

// ---- Process start ----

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
    zarn_set_rules_jit(o.jit ? 1 : 0);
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

}  // namespace replay
