// The driver's output: the JSON line and the table row of every result, the summary at the
// end and the per-worker summary object.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "replay/driver.h"
#include "replay/json_out.h"
#include "zarn/context.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/rules.h"

namespace replay {

// Counts one result and sends it to each output that is switched on: the JSON line, the table row
// and the debug log. The script name and the signature are read from the library's current state,
// not from rec, so this has to run while the record's request is still the current one. e may be
// null, and then no explanation is written.
void Driver::report(long pass, const Record &rec, bool hooked, const check_result &r, int action, const Explain *e)
{
    // Null for a request record: it becomes null in the JSON, "(request)" in the table and
    // "request start" in the debug log.
    const char *fn = rec.kind == Kind::call ? trace.functions[rec.function].c_str() : nullptr;
    if (r.verdict) {
        ++hits;
        // A verdict without a rule id counts as a hit but is not listed by rule, so the counts by
        // rule can add up to less than hits.
        if (r.rule_id)
            ++hits_by_rule[r.rule_id];
    }
    if (json) {
        // The buffer is a member and is cleared rather than rebuilt, so later lines can reuse its
        // memory.
        std::string &o = line_buf;
        o.clear();
        // The first member is written by hand because json_key would put a comma before it; the
        // explain object below does the same.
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
                // Written as a quoted hex string because many JSON readers hold numbers as
                // doubles, which are exact only up to 2^53, while the bit set has 64 bits.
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
    // Rows are printed for the first pass only, so replaying the traces again does not repeat the
    // table.
    if (table && pass == 1)
        table_row(rec, fn, hooked, r, action, e);
    if (!debug_base.empty() && r.verdict && r.recognizer_code != ZARN_RECOGNIZER_LOG)
        zarn_write_debug_log(debug_base.c_str(), 1, "%s %s: rule %d %s (%s)", zarn_get_cur_php_fname(),
                             fn ? fn : "request start", r.rule_id, r.message ? r.message : "",
                             r.recognizer ? r.recognizer : "");
}

// Shortens s to width bytes, with "..." in place of what was cut. At width 20 a longer text keeps
// its first 17 bytes, or its last 17 with keep_tail, which suits paths whose end tells the most.
// width must be at least 3, or the subtraction wraps around.
std::string Driver::fit(const char *s, size_t width, bool keep_tail)
{
    std::string t = s ? s : "";
    if (t.size() <= width)
        return t;
    return keep_tail ? "..." + t.substr(t.size() - (width - 3)) : t.substr(0, width - 3) + "...";
}

void Driver::table_header()
{
    // The column widths must match those of the row format in table_row and the widths passed to
    // fit there.
    printf("%-5s %-36s %-20s %-10s %-7s %-44s %-19s %-5s %s\n", "line", "script", "function", "verdict", "rule",
           "message", "recognizer", "class", "action");
}

void Driver::table_row(const Record &rec, const char *fn, bool hooked, const check_result &r, int action,
               const Explain *e)
{
    // A heading is printed whenever the trace file differs from that of the row before.
    if (rec.file != last_file) {
        last_file = rec.file;
        printf("-- %s\n", trace.files[rec.file].c_str());
    }
    // The hooked test comes first, so a call to an unhooked function is not shown as a pass.
    const char *verdict = !hooked ? "unhooked" : !r.verdict ? "pass" : r.recognizer_code == ZARN_RECOGNIZER_LOG ? "log" : "HIT";
    std::string rule = r.verdict && r.rule_id ? std::to_string(r.rule_id) : "";
    std::string func = fn ? fn : "(request)";
    std::string msg = r.message ? r.message : "";
    // Without a verdict the message column shows the explanation instead, for example "[whitelist
    // 1234]" or "[no rule; a suppression entry applied]".
    if (e && e->decided_by && !r.verdict)
        msg = std::string("[") + e->decided_by + (e->hidden_rule ? " " + std::to_string(e->hidden_rule) : "") +
              (e->note ? std::string("; ") + e->note : "") + "]";
    printf("%-5d %-36s %-20s %-10s %-7s %-44s %-19s %-5d %d\n", rec.line,
           fit(zarn_get_cur_php_fname(), 36, true).c_str(), fit(func.c_str(), 20, false).c_str(), verdict,
           rule.c_str(), fit(msg.c_str(), 44, false).c_str(), r.recognizer ? r.recognizer : "-", r.rule_class,
           action);
}

std::string Driver::summary_json() const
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
    // A run with no measured time reports a rate of 0 instead of dividing by zero.
    snprintf(buf, sizeof buf, ",\"seconds\":%.6f,\"calls_per_second\":%.1f}", seconds,
             seconds > 0 ? calls / seconds : 0.0);
    o += buf;
    return o;
}

namespace {
// Where the summary and throughput go; main points it at stderr when the JSON lines take stdout,
// so that the two do not mix.
FILE *report_stream = stdout;
}  // namespace

void set_report_stream(FILE *f)
{
    report_stream = f;
}

FILE *report_out()
{
    return report_stream;
}

// Asks the library for its signature, rule counts and timings as well as reading d, so it has to
// be called before the rule set is released.
void print_summary(const Driver &d, const Options &o)
{
    fprintf(report_stream, "calls: %" PRIu64 " (%" PRIu64 " hooked), requests: %" PRIu64 " (library count %" PRIu64
           "), hits: %" PRIu64 ", reloads: %" PRIu64 ", source: %s, signature: %" PRId64 "\n",
           d.calls, d.hooked_calls, d.requests, zarn_packets_stats_get_rinit_cnt(), d.hits, d.reloads,
           d.source_name(), zarn_get_current_db_sig());
    zarn_rule_counts counts;
    if (zarn_rule_set_counts(&counts) == 1) {
        fprintf(report_stream, "rule set: %u rules, %u groups", counts.rules, counts.groups);
        if (d.in_use == Source::pd)
            fprintf(report_stream, ", %u candidate entries, %u function records", counts.entries, counts.records);
        fprintf(report_stream, "\n");
    }
    for (const LoadFailure &f : d.failures)
        fprintf(report_stream, "load failed: code %d: %s\n", f.code, f.reason.c_str());
    std::vector<std::pair<int, uint64_t>> by_rule(d.hits_by_rule.begin(), d.hits_by_rule.end());
    // Most hits first, and equal counts by lower id so that the output is stable: rules 9, 7 and 5
    // with 8, 3 and 3 hits print as 9, 5, 7.
    std::sort(by_rule.begin(), by_rule.end(),
              [](auto &a, auto &b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    if (!by_rule.empty()) {
        fprintf(report_stream, "hits by rule:");
        for (auto &[id, n] : by_rule)
            fprintf(report_stream, " %d x%" PRIu64, id, n);
        fprintf(report_stream, "\n");
    }
    if (o.count) {
        std::vector<std::pair<uint32_t, uint64_t>> timed;
        int cursor = 0;
        // The iterator keeps its place in cursor and ends with null; id and total are copied out
        // so that they can be sorted.
        for (counter_item *it; (it = zarn_counter_saver_iterate(&cursor)) != nullptr;)
            timed.emplace_back(it->id, it->total);
        std::sort(timed.begin(), timed.end(), [](auto &a, auto &b) { return a.second > b.second; });
        fprintf(report_stream, "slowest rules by total time:\n");
        for (size_t i = 0; i < timed.size() && i < 10; ++i) {
            uint32_t id = timed[i].first;
            std::string what;
            // Must be tested before the letter range, which runs from 272 to 527 and so contains
            // 301.
            if (id == 301)
                what = " (pd request-start check)";
            else if (d.in_use == Source::pd && id >= 400 - 128 && id < 400 + 128)
                what = std::string(" (pd check of letter '") + static_cast<char>(id - 400) + "')";
            // Totals are divided by 1e6 to give milliseconds, so 2500000 prints as 2.500 ms.
            fprintf(report_stream, "  %10u  %12.3f ms%s\n", id, timed[i].second / 1e6, what.c_str());
        }
        fprintf(report_stream, "pd scanning total: %.3f ms, script processing total: %.3f ms\n",
               zarn_counter_saver_global_counter_in_pd_get() / 1e6, zarn_counter_saver_global_counter_get() / 1e6);
    }
}

void print_throughput(uint64_t calls, double seconds)
{
    fprintf(report_stream, "throughput: %" PRIu64 " calls in %.6f s = %.0f calls/s\n", calls, seconds,
           seconds > 0 ? calls / seconds : 0.0);
    fflush(report_stream);
}

// Writes one line for each string; an empty path means that no summary was asked for.
void write_summaries(const std::string &path, const std::vector<std::string> &lines)
{
    if (path.empty())
        return;
    FILE *f = open_output(path);
    for (const std::string &l : lines)
        fprintf(f, "%s\n", l.c_str());
    // stdout is only flushed, since closing it would break later output of the process.
    if (f != stdout)
        fclose(f);
    else
        fflush(f);
}

}  // namespace replay
