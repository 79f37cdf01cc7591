// zarn-soak-check: checks what zarn-replay workers reported while the rule files were being
// replaced under them.
//
//   zarn-soak-check tally --expect NAME=FILE [--expect ...] --out TALLY RESULTS...
//       Reads the result lines of RESULTS (regular files or FIFOs, each read by its own
//       thread as it is written) and compares each with the expected result of its trace
//       line under every version. An expectation FILE is the JSON output of one zarn-replay
//       run on a root that holds one version (or one mix of versions) only; its lines all
//       carry the signature of the rule set that was loaded. A result is
//         - "consistent" when it equals the expected result of a version whose signature it
//           carries,
//         - "of another version" when it only equals that of a version with another
//           signature (the rule set that gave it was not the one it names),
//         - "unloaded" when it belongs to no version and no rule set was loaded,
//         - "of neither version" otherwise,
//       and a line that is not JSON is "torn". Writes the counts to TALLY (JSON).
//
//   zarn-soak-check release FIFO...
//       Opens each FIFO for writing without waiting and closes it again, so that a tally
//       still waiting for a writer that never came (a worker that died first) sees the end.
//
//   zarn-soak-check report --tally TALLY --summary FILE --workers N [--updates FILE]
//                          [--replay-status RC] [--label TEXT] [--mixed NAME ...]
//       Prints the report and exits 1 when something that must be 0 is not: workers that did
//       not end normally, results of neither version or of another version, mixed results
//       (consistent only under an expectation named by --mixed: one version's rule files
//       paired with another's whitelist), torn lines,
//       unloaded results without a failed load, result lines that do not add up to the calls
//       and requests the workers replayed; also when nothing was checked or fewer than two
//       signatures were seen (the updates never reached the workers).
//
// Exit status 0; 1 for a failed check; 2 for bad options or unreadable input.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

// The fields of a result that the version decides. "worker", "pass" and the signature are
// left out: the signature is checked on its own.
const char *const kComparedFields[] = {"kind",    "script", "function", "hooked", "verdict", "rule",
                                       "message", "recognizer", "code", "class", "action", "source"};

std::string normalised(const json &r)
{
    json o = json::object();
    for (const char *f : kComparedFields) {
        auto it = r.find(f);
        o[f] = it == r.end() ? json() : *it;
    }
    return o.dump();
}

std::string signature_of(const json &r)
{
    auto it = r.find("signature");
    return it == r.end() ? std::string("null") : it->dump();
}

struct Expectation {
    std::string name, signature;
    std::map<long, std::string> by_line;
};

int fail_input(const std::string &why)
{
    fprintf(stderr, "zarn-soak-check: %s\n", why.c_str());
    return 2;
}

// Reads one expectation file; "" or the reason it cannot be used.
std::string read_expectation(const std::string &name, const std::string &path, Expectation *e)
{
    e->name = name;
    std::ifstream in(path);
    if (!in)
        return "cannot read " + path;
    std::string text;
    long number = 0;
    bool have_signature = false;
    while (std::getline(in, text)) {
        ++number;
        if (text.empty())
            continue;
        json r = json::parse(text, nullptr, false);
        if (r.is_discarded() || !r.is_object() || !r.contains("line") || !r["line"].is_number_integer())
            return path + ":" + std::to_string(number) + ": not a result line";
        std::string sig = signature_of(r);
        if (!have_signature) {
            e->signature = sig;
            have_signature = true;
        } else if (sig != e->signature) {
            return path + ":" + std::to_string(number) + ": signature " + sig + " differs from " + e->signature +
                   ": an expectation must come from one rule set";
        }
        long line = r["line"].get<long>();
        std::string norm = normalised(r);
        auto [it, fresh] = e->by_line.emplace(line, norm);
        if (!fresh && it->second != norm)
            return path + ":" + std::to_string(number) + ": trace line " + std::to_string(line) +
                   " has different results in different passes; the soak trace must not depend on "
                   "what came before it";
    }
    if (e->by_line.empty())
        return path + " holds no results";
    return "";
}

struct Tally {
    long lines = 0, torn = 0, other_version = 0, neither = 0, unloaded = 0;
    std::map<std::string, long> consistent;  // expectation name -> results
    std::map<std::string, long> signatures;  // signature -> results
    std::vector<std::string> examples;       // a few results of neither or another version

    void add(const Tally &t)
    {
        lines += t.lines;
        torn += t.torn;
        other_version += t.other_version;
        neither += t.neither;
        unloaded += t.unloaded;
        for (auto &[k, v] : t.consistent)
            consistent[k] += v;
        for (auto &[k, v] : t.signatures)
            signatures[k] += v;
        for (const std::string &x : t.examples)
            if (examples.size() < 10)
                examples.push_back(x);
    }
};

void judge(const std::vector<Expectation> &expect, const std::string &text, const std::string &where, Tally *t)
{
    t->lines++;
    json r = json::parse(text, nullptr, false);
    if (r.is_discarded() || !r.is_object() || !r.contains("line") || !r["line"].is_number_integer()) {
        t->torn++;
        if (t->examples.size() < 10)
            t->examples.push_back(where + ": torn: " + text.substr(0, 200));
        return;
    }
    const long line = r["line"].get<long>();
    const std::string sig = signature_of(r);
    const std::string norm = normalised(r);
    t->signatures[sig]++;
    bool elsewhere = false;
    for (const Expectation &e : expect) {
        auto it = e.by_line.find(line);
        if (it == e.by_line.end() || it->second != norm)
            continue;
        if (e.signature == sig) {
            t->consistent[e.name]++;
            return;
        }
        elsewhere = true;
    }
    auto src = r.find("source");
    if (!elsewhere && src != r.end() && *src == "none") {
        t->unloaded++;
        return;
    }
    if (elsewhere)
        t->other_version++;
    else
        t->neither++;
    if (t->examples.size() < 10)
        t->examples.push_back(where + ": " + (elsewhere ? "of another version: " : "of neither version: ") + text);
}

// Reads one results file line by line as it grows (a FIFO is read until its writers are
// gone). A last line without its newline is judged too: a torn line is a finding.
void tally_file(const std::vector<Expectation> *expect, std::string path, Tally *t, std::string *error)
{
    int fd = -1;
    do
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return;
    }
    std::string pending;
    char buf[1 << 16];
    long number = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + strerror(errno);
            break;
        }
        if (n == 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            ++number;
            if (nl > start)
                judge(*expect, pending.substr(start, nl - start), path + ":" + std::to_string(number), t);
        }
        pending.erase(0, start);
    }
    if (!pending.empty())
        judge(*expect, pending, path + ":" + std::to_string(number + 1), t);
    close(fd);
}

json tally_json(const Tally &t)
{
    return json{{"lines", t.lines},          {"torn", t.torn},
                {"other_version", t.other_version}, {"neither", t.neither},
                {"unloaded", t.unloaded},   {"consistent", t.consistent},
                {"signatures", t.signatures}, {"examples", t.examples}};
}

Tally tally_from_json(const json &j)
{
    Tally t;
    t.lines = j.value("lines", 0L);
    t.torn = j.value("torn", 0L);
    t.other_version = j.value("other_version", 0L);
    t.neither = j.value("neither", 0L);
    t.unloaded = j.value("unloaded", 0L);
    if (j.contains("consistent"))
        t.consistent = j["consistent"].get<std::map<std::string, long>>();
    if (j.contains("signatures"))
        t.signatures = j["signatures"].get<std::map<std::string, long>>();
    if (j.contains("examples"))
        t.examples = j["examples"].get<std::vector<std::string>>();
    return t;
}

int cmd_tally(int argc, char **argv)
{
    std::vector<Expectation> expect;
    std::vector<std::string> results;
    std::string out, bad;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--expect" && i + 1 < argc) {
            std::string named_file = argv[++i];
            size_t eq = named_file.find('=');
            if (eq == std::string::npos || eq == 0)
                return fail_input("--expect needs NAME=FILE");
            Expectation e;
            std::string why = read_expectation(named_file.substr(0, eq), named_file.substr(eq + 1), &e);
            if (!why.empty() && bad.empty())
                bad = why;
            expect.push_back(std::move(e));
        } else if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            return fail_input("unknown option " + a);
        } else {
            results.push_back(a);
        }
    }
    if (expect.empty() || out.empty() || results.empty())
        return fail_input("tally needs --expect NAME=FILE, --out FILE and results files");

    // The results are read even when an expectation is unusable: writers of a FIFO that
    // nobody opens would wait for ever.
    std::vector<Tally> tallies(results.size());
    std::vector<std::string> errors(results.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); i++)
        threads.emplace_back(tally_file, &expect, results[i], &tallies[i], &errors[i]);
    for (std::thread &t : threads)
        t.join();
    if (!bad.empty())
        return fail_input(bad);
    Tally all;
    for (size_t i = 0; i < results.size(); i++) {
        if (!errors[i].empty())
            return fail_input(errors[i]);
        all.add(tallies[i]);
    }
    json j = tally_json(all);
    j["expectations"] = json::object();
    for (const Expectation &e : expect)
        j["expectations"][e.name] = e.signature;
    std::ofstream o(out);
    o << j.dump() << "\n";
    o.close();
    if (!o)
        return fail_input("cannot write " + out);
    return 0;
}

int cmd_release(int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        // ENXIO: nobody reads it any more, which is just as good.
        int fd = open(argv[i], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
    }
    return 0;
}

bool read_json_lines(const std::string &path, std::vector<json> *out, std::string *why)
{
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read " + path;
        return false;
    }
    std::string text;
    long number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (text.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            *why = path + ":" + std::to_string(number) + ": not a JSON object";
            return false;
        }
        out->push_back(std::move(j));
    }
    return true;
}

double number_or(const json &j, const char *key, double fallback)
{
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

bool parse_long(const std::string &text, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *out = v;
    return true;
}

int cmd_report(int argc, char **argv)
{
    std::vector<std::string> tally_files;
    std::set<std::string> mixed_names;
    std::string summary, updates_file, label = "soak";
    long workers = -1, replay_status = 0;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return fail_input("option " + a + " needs a value");
        std::string v = argv[++i];
        if (a == "--tally")
            tally_files.push_back(v);
        else if (a == "--summary")
            summary = v;
        else if (a == "--updates")
            updates_file = v;
        else if (a == "--label")
            label = v;
        else if (a == "--mixed")
            mixed_names.insert(v);
        else if (a == "--workers") {
            if (!parse_long(v, &workers))
                return fail_input("--workers needs a number");
        } else if (a == "--replay-status") {
            if (!parse_long(v, &replay_status))
                return fail_input("--replay-status needs a number");
        }
        else
            return fail_input("unknown option " + a);
    }
    if (tally_files.empty() || summary.empty() || workers < 1)
        return fail_input("report needs --tally FILE, --summary FILE and --workers N");

    Tally all;
    std::map<std::string, std::string> expectations;  // name -> signature
    for (const std::string &f : tally_files) {
        std::vector<json> js;
        std::string why;
        if (!read_json_lines(f, &js, &why) || js.size() != 1)
            return fail_input(why.empty() ? f + ": expected one tally" : why);
        all.add(tally_from_json(js[0]));
        if (js[0].contains("expectations"))
            for (auto &[k, v] : js[0]["expectations"].items())
                expectations[k] = v.get<std::string>();
    }

    // The summary is missing altogether when the driver died before writing it; that is
    // reported as every worker lost, not as bad input.
    std::vector<json> sums;
    std::string why;
    bool have_summary = read_json_lines(summary, &sums, &why);
    double calls = 0, requests = 0, reloads = 0, seconds = 0, rate = 0;
    std::map<std::string, long> failures;  // "code N: reason" -> count
    long failed_loads = 0;
    std::set<long> seen_workers;
    for (const json &s : sums) {
        calls += number_or(s, "calls", 0);
        requests += number_or(s, "requests", 0);
        reloads += number_or(s, "reloads", 0);
        seconds = std::max(seconds, number_or(s, "seconds", 0));
        rate += number_or(s, "calls_per_second", 0);
        seen_workers.insert(static_cast<long>(number_or(s, "worker", -1)));
        auto lf = s.find("loads_failed");
        if (lf != s.end() && lf->is_array())
            for (const json &f : *lf) {
                std::string code = f.contains("code") ? f["code"].dump() : "?";
                std::string reason = f.value("reason", std::string("(no reason given)"));
                failures["code " + code + ": " + reason]++;
                failed_loads++;
            }
    }
    long ended = static_cast<long>(seen_workers.size());
    long crashed = workers > ended ? workers - ended : 0;

    long updates = -1;
    if (!updates_file.empty()) {
        std::vector<json> u;
        if (read_json_lines(updates_file, &u, &why) && !u.empty())
            updates = static_cast<long>(number_or(u.back(), "updates", -1));
    }

    long consistent = 0, mixed = 0;
    std::set<std::string> versions_seen;
    for (auto &[name, n] : all.consistent) {
        consistent += n;
        if (mixed_names.count(name))
            mixed += n;
        if (n > 0 && expectations.count(name))
            versions_seen.insert(expectations[name]);
    }
    long unloaded_unexplained = failed_loads == 0 ? all.unloaded : 0;
    std::set<std::string> all_signatures;
    for (auto &[name, sig] : expectations)
        all_signatures.insert(sig);

    std::vector<std::string> faults;
    if (crashed)
        faults.push_back("workers that did not end normally");
    if (replay_status != 0)
        faults.push_back("zarn-replay exit status " + std::to_string(replay_status));
    if (all.neither)
        faults.push_back("results of neither version");
    if (all.other_version)
        faults.push_back("results of another version than the loaded one");
    if (mixed)
        faults.push_back("mixed results: one version's rule files with another version's whitelist");
    if (all.torn)
        faults.push_back("torn result lines");
    if (unloaded_unexplained)
        faults.push_back("results without a rule set although no load failed");
    // Every call and every request start of every worker has its result line; a worker that
    // lost some (or wrote more than it replayed) did not report what it did.
    const double replayed = calls + requests;
    if (have_summary && crashed == 0 && static_cast<double>(all.lines) != replayed)
        faults.push_back("result lines (" + std::to_string(all.lines) + ") do not match the calls and requests "
                         "replayed (" + std::to_string(static_cast<long>(replayed)) + ")");
    if (consistent == 0)
        faults.push_back("no result was checked");
    else if (versions_seen.size() < std::min<size_t>(2, all_signatures.size()))
        faults.push_back("the workers never saw a second version");

    printf("%s: %ld workers, %.1f s\n", label.c_str(), workers, seconds);
    printf("  requests replayed        %.0f\n", requests);
    printf("  calls replayed           %.0f (%.0f calls/s in all)\n", calls, rate);
    printf("  reloads                  %.0f\n", reloads);
    if (updates >= 0)
        printf("  updates                  %ld\n", updates);
    printf("  crashes                  %ld (%ld of %ld workers ended normally%s)\n", crashed, ended, workers,
           have_summary ? "" : "; no summary");
    printf("  results checked          %ld\n", all.lines);
    for (auto &[name, n] : all.consistent)
        printf("    %-22s %ld\n", name.c_str(), n);
    if (!mixed_names.empty())
        printf("  mixed results            %ld\n", mixed);
    printf("  of neither version       %ld\n", all.neither);
    printf("  of another version       %ld\n", all.other_version);
    printf("  torn result lines        %ld\n", all.torn);
    printf("  results with no rule set %ld\n", all.unloaded);
    printf("  loads failed             %ld\n", failed_loads);
    for (auto &[what, n] : failures)
        printf("    %s (%ld)\n", what.c_str(), n);
    for (const std::string &x : all.examples)
        printf("  example: %s\n", x.c_str());
    if (faults.empty()) {
        printf("  result                   PASS\n");
        return 0;
    }
    for (const std::string &f : faults)
        printf("  FAULT: %s\n", f.c_str());
    printf("  result                   FAIL\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return fail_input("usage: zarn-soak-check tally|release|report ...");
    std::string cmd = argv[1];
    // A field of the wrong type in a tally or summary file (written by another program) is
    // bad input, reported like any other, never an abort.
    try {
        if (cmd == "tally")
            return cmd_tally(argc - 2, argv + 2);
        if (cmd == "release")
            return cmd_release(argc - 2, argv + 2);
        if (cmd == "report")
            return cmd_report(argc - 2, argv + 2);
    } catch (const json::exception &e) {
        return fail_input(std::string("unexpected content: ") + e.what());
    }
    return fail_input("unknown command " + cmd + " (tally, release or report)");
}
