// zarn-replay --compare: the same traces against two roots, and a trace written by the
// library's recorder replayed with the verdicts of the trace it recorded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "pack.h"
#include "replay/trace.h"
#include "test_support.h"
#include "zarn/events.h"

namespace {

using nlohmann::json;

// The build has to define this macro as a string; the example pack and the traces are both found
// by appending to it.
const std::string kSource = ZARN_SOURCE_DIR;
const std::string kTraces = kSource + "/examples/traces/";

// A root directory filled by its constructor, ready to be passed as --root or --compare. The tests
// also put their own output files into its directory.
struct Root {
    zt::TempDir dir;
    explicit Root(const YAML::Node &pack)
    {
        packer::PackOptions o;
        o.outroot = dir.path();
        packer::write_pack(pack, o);
        zt::write_file(dir.path() + ZARN_PATH_LOCK_FILE, "");
    }
};

// The example pack with the mail rule 10007 whitelisted server-wide.
YAML::Node mail_whitelisted()
{
    YAML::Node pack = YAML::LoadFile(kSource + "/examples/pack.yaml");
    // A YAML::Node is a handle on shared data, so what is pushed through the loop variables ends
    // up in the pack that is returned, not in a copy.
    for (YAML::Node list : pack["whitelists"]) {
        // A list with an "application" key holds for that application alone. Changing one of those
        // would leave the mail rule in force for the driver run without --app.
        if (list["application"])
            continue;
        for (YAML::Node entry : list["entries"])
            if (entry["script"].as<std::string>() == "")
                entry["rules"].push_back(10007);
    }
    return pack;
}

// Reads newline-terminated JSON: in "{}\n{}\n" the newlines at 2 and 5 give two values. Text after
// the last newline is ignored, and an empty line makes json::parse throw.
std::vector<json> json_lines(const std::string &path)
{
    std::vector<json> out;
    std::string text;
    zt::read_file(path, &text);
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(json::parse(text.substr(at, nl - at)));
    return out;
}

TEST(Compare, ListsTheResultsThatDifferByRule)
{
    Root a(YAML::LoadFile(kSource + "/examples/pack.yaml"));
    Root b(mail_whitelisted());
    std::vector<std::string> traces = {kTraces + "mail.jsonl", kTraces + "eval.jsonl"};
    struct Row {
        const char *name;
        const Root *from, *to;
        std::vector<std::string> extra;
        // With no differences expected, the loop that compares these two has nothing to visit, so
        // the zeros of the first row are placeholders.
        long long before, after;  // the rule of each difference (0: pass)
        size_t differ;
    };
    // The whitelisting touches rule 10007 alone, so the three mail hits differ and the eval trace
    // gives the same results on both sides. Swapping the roots swaps before and after, not the
    // count.
    const Row rows[] = {
        {"same pack", &a, &a, {}, 0, 0, 0},
        {"whitelisted in the candidate", &a, &b, {}, 10007, 0, 3},
        {"the other way", &b, &a, {}, 0, 10007, 3},
        {"rules files on both sides", &a, &b, {"--source", "rules"}, 10007, 0, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share this file, so each run has to replace it. If the driver appended, the
        // third row would read 6 lines where 3 are expected.
        std::string out = a.dir / "diff.jsonl";
        std::vector<std::string> argv = {ZARN_REPLAY, "--root", r.from->dir.path(), "--compare", r.to->dir.path(),
                                         "--json", out};
        argv.insert(argv.end(), r.extra.begin(), r.extra.end());
        argv.insert(argv.end(), traces.begin(), traces.end());
        zt::RunResult run = zt::run(argv);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<json> diffs = json_lines(out);
        ASSERT_EQ(diffs.size(), r.differ) << run.out;
        for (const json &d : diffs) {
            EXPECT_EQ(d["file"], kTraces + "mail.jsonl");
            EXPECT_EQ(d["function"], "fsockopen");
            EXPECT_EQ(d["before"]["rule"], r.before);
            EXPECT_EQ(d["after"]["rule"], r.after);
        }
        // The 8 are the four results of mail.jsonl and the four of eval.jsonl; the total stays the
        // same when nothing differs.
        EXPECT_NE(run.out.find(std::to_string(r.differ) + " of 8 results differ"), std::string::npos) << run.out;
        if (r.differ) {
            EXPECT_NE(run.out.find("by rule:"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("rule 10007 ("), std::string::npos) << run.out;
        }
    }
}

TEST(Compare, ASideThatCannotRunIsNamed)
{
    Root a(YAML::LoadFile(kSource + "/examples/pack.yaml"));
    zt::TempDir empty;
    zt::RunResult run = zt::run({ZARN_REPLAY, "--root", a.dir.path(), "--compare", empty.path(), "--source", "pd",
                                 kTraces + "mail.jsonl"});
    // The second root is an empty directory, so the demanded pd database cannot load there. The
    // message has to name that side, since the first root is good.
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("the replay against " + empty.path() + " failed"), std::string::npos) << run.err;
    run = zt::run({ZARN_REPLAY, "--root", a.dir.path(), "--compare", empty.path(), "--workers", "2",
                   kTraces + "mail.jsonl"});
    EXPECT_EQ(run.status, 2) << "--compare runs once in one process";
}

// Every example trace, fed record by record through the recorder (as the extension records
// a request), replays with the verdicts of the trace itself.
TEST(Compare, RecordedTracesReplayWithTheSameVerdicts)
{
    Root a(YAML::LoadFile(kSource + "/examples/pack.yaml"));
    std::vector<std::string> originals;
    for (const std::string &name : zt::list_dir(kTraces))
        originals.push_back(kTraces + name);
    ASSERT_GE(originals.size(), 5u);

    // The files are all parsed into this one trace before recording starts, so the records keep
    // the order of the originals, and function indexes refer to one shared table.
    replay::Trace trace;
    std::string error;
    for (const std::string &path : originals)
        ASSERT_TRUE(replay::parse_trace(zt::read_file(path), path, trace, error)) << error;
    std::string recorded = a.dir / "recorded.jsonl";
    // The interval of 1 matters: the comparison at the end needs a result for each request and
    // call of the originals, so no request may be left out of the sample.
    zarn_trace_recorder *rec = zarn_trace_open(recorded.c_str(), ZARN_TRACE_SAMPLE_EVERY, 1, 4096, 1 << 20);
    ASSERT_NE(rec, nullptr);
    bool open = false;
    for (const replay::Record &r : trace.records) {
        if (r.kind == replay::Kind::request) {
            std::vector<const char *> server;
            for (const std::string &s : r.server)
                server.push_back(s.c_str());
            // A list of keys wins over the single key, and a negative key counts as none. With
            // neither, the recorder is told of zero keys.
            std::vector<int32_t> keys(r.keys.begin(), r.keys.end());
            if (keys.empty() && r.key >= 0)
                keys.push_back(r.key);
            zarn_trace_request_begin(rec, r.script.c_str(), server.data(), (int32_t)server.size(), keys.data(),
                                     (int32_t)keys.size(), r.level < 0 ? 0 : r.level, r.log > 0);
            open = true;
        } else if (r.kind == replay::Kind::script) {
            zarn_trace_script(rec, r.script.c_str());
        } else {
            // Pointers and lengths run in parallel and borrow from the record, which outlives the
            // call. The lengths let a parameter contain zero bytes.
            std::vector<const char *> params;
            std::vector<uint64_t> lens;
            for (const std::string &p : r.params) {
                params.push_back(p.data());
                lens.push_back(p.size());
            }
            zarn_trace_call(rec, trace.functions[r.function].c_str(), params.data(), lens.data(),
                            (int32_t)params.size(), 0);
        }
    }
    // A request is ended here only if it is the last one; earlier ones are simply followed by the
    // next begin.
    if (open) {
        EXPECT_EQ(zarn_trace_request_end(rec, 0), 0);
    }
    // The recording has to be closed before the driver reads the file below.
    zarn_trace_close(rec);

    // Turns a run into one string per result, such as a call to eval with 1 10003 1. File and line
    // are left out because the recording holds them differently. The results are read into memory
    // before the next run reuses the same output path.
    auto verdicts = [&](const std::vector<std::string> &files) {
        std::string out = a.dir / "results.jsonl";
        std::vector<std::string> argv = {ZARN_REPLAY, "--root", a.dir.path(), "--quiet", "--json", out};
        argv.insert(argv.end(), files.begin(), files.end());
        zt::RunResult run = zt::run(argv);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> v;
        for (const json &j : json_lines(out))
            v.push_back(j["kind"].get<std::string>() + " " + j["function"].dump() + " " +
                        std::to_string(j["verdict"].get<int>()) + " " + std::to_string(j["rule"].get<int>()) + " " +
                        std::to_string(j["action"].get<int>()));
        return v;
    };
    std::vector<std::string> want = verdicts(originals), got = verdicts({recorded});
    // Two empty lists would compare equal, so a run without results must not count as agreement.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

}  // namespace
