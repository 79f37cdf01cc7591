// --compare: what changes if the pack under another root is installed. Both sides replay
// the same records in the same order, so their results pair up one to one.
#include "replay/compare.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

#include "replay/driver.h"
#include "replay/json_out.h"

namespace replay {

namespace {

using nlohmann::json;

// One side of the comparison. run_compare sets the root, run_side fills in the results path and
// status, and read_side fills in the rest from that file.
struct Side {
    std::string root;
    std::string results;  // the side's --json file
    int status = -1;
    std::vector<json> lines;
    std::string source;
    long long signature = 0;
};

// Creates an empty file and returns its path. The file outlives this call, so the caller has to
// unlink it. An unset or empty TMPDIR falls back to /tmp.
std::string temp_path()
{
    const char *dir = getenv("TMPDIR");
    std::string t = std::string(dir && *dir ? dir : "/tmp") + "/zarn-compare-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in a NUL.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        perror("zarn-replay: mkstemp");
        exit(2);
    }
    // Only the name is needed from here on: the child gets it as its JSON path.
    close(fd);
    return buf.data();
}

// Replays one side in a child whose standard output goes nowhere; its messages on standard
// error are prefixed by nothing, so the parent names the root before them.
void run_side(const Options &o, const Trace &trace, Side &side, bool second)
{
    side.results = temp_path();
    // Text still buffered at the fork would be copied into the child and could come out twice.
    fflush(stdout);
    fflush(stderr);
    fprintf(stderr, "zarn-replay: replaying against %s\n", side.root.c_str());
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("zarn-replay: fork");
        exit(2);
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0)
            dup2(devnull, 1);
        // The child works on its own copy of the options, turned into a plain single run: no
        // compare root, this side's root, and the results file in place of the user's --json path.
        // Only the second side takes compare_marks; the first keeps o.marks.
        Options c = o;
        c.compare_root.clear();
        c.root = side.root;
        if (second)
            c.marks = o.compare_marks;
        c.json_path = side.results;
        c.quiet = true;
        c.explain = false;
        c.summary_json.clear();
        fflush(stderr);
        // The error is passed as empty because run_compare prints it once itself, and any nonzero
        // status here would count as a failed side. _exit skips the exit handlers and stdio
        // buffers inherited from the parent.
        _exit(run_single(c, trace, ""));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by a signal gets 128 plus its number, so signal 11 gives 139, which
    // run_compare reports and then turns into 2.
    side.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads one JSON value per line and returns false at the first that does not parse. An empty file
// is accepted and leaves the source empty and the signature 0.
bool read_side(Side &side)
{
    std::ifstream in(side.results, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions turned off, a bad line comes back as a discarded value instead of
        // throwing.
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded())
            return false;
        side.lines.push_back(std::move(j));
    }
    if (!side.lines.empty()) {
        side.source = side.lines[0].value("source", "");
        side.signature = side.lines[0].value("signature", 0LL);
    }
    return true;
}

struct Verdict {
    long long verdict, rule, action;
    std::string message;
    // The message is left out on purpose: a rule that was only reworded does not count as a
    // difference.
    bool operator==(const Verdict &b) const { return verdict == b.verdict && rule == b.rule && action == b.action; }
};

Verdict verdict_of(const json &j)
{
    Verdict v;
    v.verdict = j.value("verdict", 0LL);
    v.rule = j.value("rule", 0LL);
    v.action = j.value("action", 0LL);
    // A message that is null becomes an empty string.
    v.message = j["message"].is_string() ? j["message"].get<std::string>() : "";
    return v;
}

std::string describe(const Verdict &v)
{
    if (!v.verdict)
        return "pass";
    return "rule " + std::to_string(v.rule) + " action " + std::to_string(v.action);
}

std::string text_or_dash(const json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "-";
}

void json_verdict(std::string &o, const char *key, const Verdict &v)
{
    json_key(o, key);
    o += "{\"verdict\":" + std::to_string(v.verdict);
    json_int(o, "rule", v.rule);
    json_int(o, "action", v.action);
    json_key(o, "message");
    json_string(o, v.verdict ? v.message.c_str() : nullptr);
    o += '}';
}

}  // namespace

int run_compare(const Options &o, const Trace &trace, const std::string &error)
{
    Side sides[2];
    sides[0].root = o.root;
    sides[1].root = o.compare_root;
    for (int i = 0; i < 2; i++) {
        run_side(o, trace, sides[i], i == 1);
        if (sides[i].status != 0) {
            fprintf(stderr, "zarn-replay: the replay against %s failed (status %d)\n", sides[i].root.c_str(),
                    sides[i].status);
            // When the first side fails, the second has no results path yet, hence the check for
            // an empty one.
            for (Side &s : sides)
                if (!s.results.empty())
                    unlink(s.results.c_str());
            // Only 3 and 4 pass through as they are; a side that ended with 1 or 139 gives 2.
            return sides[i].status == 3 || sides[i].status == 4 ? sides[i].status : 2;
        }
    }
    bool read_ok = read_side(sides[0]) && read_side(sides[1]);
    for (Side &s : sides)
        unlink(s.results.c_str());
    // Equal counts let the loop below use one index for both sides.
    if (!read_ok || sides[0].lines.size() != sides[1].lines.size()) {
        fprintf(stderr, "zarn-replay: the two replays gave results that do not pair up\n");
        return 2;
    }

    // Opened only after both replays have succeeded, so a failed side leaves an earlier output
    // file as it was.
    FILE *json_out = o.json_path.empty() ? nullptr : open_output(o.json_path);
    printf("compare: %s (source %s, signature %lld) -> %s (source %s, signature %lld)\n", sides[0].root.c_str(),
           sides[0].source.c_str(), sides[0].signature, sides[1].root.c_str(), sides[1].source.c_str(),
           sides[1].signature);
    // (rule before, rule after) -> count, 0 for a pass; and the messages of the rules.
    std::map<std::pair<long long, long long>, uint64_t> by_rule;
    std::map<long long, std::string> messages;
    uint64_t differ = 0;
    bool header = false;
    for (size_t i = 0; i < sides[0].lines.size(); i++) {
        const json &a = sides[0].lines[i], &b = sides[1].lines[i];
        // Equal counts do not prove that the records match, so each pair must also name the same
        // file and line.
        if (a.value("file", "") != b.value("file", "") || a.value("line", 0) != b.value("line", 0)) {
            fprintf(stderr, "zarn-replay: the two replays gave results that do not pair up\n");
            return 2;
        }
        Verdict va = verdict_of(a), vb = verdict_of(b);
        if (va == vb)
            continue;
        ++differ;
        // A pass before and rule 12 after counts under {0, 12}. If only the action of rule 12
        // changed, the pair is {12, 12}.
        by_rule[{va.verdict ? va.rule : 0, vb.verdict ? vb.rule : 0}]++;
        if (va.verdict)
            messages[va.rule] = va.message;
        // Stored after the first side's message, so when both sides fire the same rule number, the
        // new pack's wording is kept.
        if (vb.verdict)
            messages[vb.rule] = vb.message;
        std::string where = a.value("file", "") + ":" + std::to_string(a.value("line", 0));
        std::string what = a.value("kind", "") == "call" ? text_or_dash(a, "function") : "(request)";
        if (!o.quiet) {
            // The header waits for the first difference, so identical results print no empty
            // table.
            if (!header) {
                printf("%-28s %-22s %-34s %-22s %s\n", "where", "function", "script", "before", "after");
                header = true;
            }
            printf("%-28s %-22s %-34s %-22s %s\n", Driver::fit(where.c_str(), 28, true).c_str(),
                   Driver::fit(what.c_str(), 22, false).c_str(),
                   Driver::fit(text_or_dash(a, "script").c_str(), 34, true).c_str(), describe(va).c_str(),
                   describe(vb).c_str());
        }
        if (json_out) {
            std::string line = "{\"file\":";
            json_string(line, a.value("file", "").c_str());
            json_int(line, "line", a.value("line", 0));
            json_key(line, "kind");
            json_string(line, a.value("kind", "").c_str());
            json_key(line, "function");
            json_string(line, a["function"].is_string() ? a["function"].get<std::string>().c_str() : nullptr);
            json_key(line, "script");
            json_string(line, a["script"].is_string() ? a["script"].get<std::string>().c_str() : nullptr);
            json_verdict(line, "before", va);
            json_verdict(line, "after", vb);
            line += "}\n";
            fwrite(line.data(), 1, line.size(), json_out);
        }
    }
    // open_output returns stdout itself for "-", and the summary below still has to print there.
    if (json_out && json_out != stdout)
        fclose(json_out);
    if (!by_rule.empty())
        printf("by rule:\n");
    // The map is sorted by the rule before, then the rule after, so calls that used to pass come
    // first.
    for (const auto &[rules, count] : by_rule) {
        auto name = [&](long long r) {
            return r ? "rule " + std::to_string(r) + " (" + messages[r] + ")" : std::string("pass");
        };
        printf("  %-50s -> %-50s %llu\n", name(rules.first).c_str(), name(rules.second).c_str(),
               (unsigned long long)count);
    }
    printf("%llu of %zu results differ\n", (unsigned long long)differ, sides[0].lines.size());
    // Differences alone still return 0; only a bad trace line gives 1, after the records before it
    // have been compared. Flushing first keeps the message below the report when both streams
    // share a terminal.
    if (!error.empty()) {
        fflush(stdout);
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace replay
