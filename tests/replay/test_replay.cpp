// zarn-replay run as a process over traces in temporary directories, on the example pack
// built by the pack builder: what it decides with each rule source, how it reports bad traces
// and damaged data files, and its workers and reloads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "core/rules/pd_format.h"
#include "pack.h"
#include "test_support.h"

namespace {

using nlohmann::json;

const std::string kSource = ZARN_SOURCE_DIR;
const std::string kExample = kSource + "/examples/pack.yaml";

// The example pack written under a temporary root, with its exclusion list compiled by the
// filter compiler, as an installation would have it.
struct Root {
    zt::TempDir dir;
    explicit Root(const YAML::Node &pack = YAML::LoadFile(kExample))
    {
        // The order matters: the filter compiler is told nothing but the root, through ZARN_ROOT,
        // so the pack must already be written there when it starts.
        packer::PackOptions o;
        o.outroot = dir.path();
        packer::write_pack(pack, o);
        zt::write_file(dir.path() + ZARN_PATH_LOCK_FILE, "");
        zt::RunResult r = zt::run({ZARN_FILTER_COMPILER}, {{"ZARN_ROOT=" + dir.path()}});
        // A constructor cannot use the ASSERT macros, which return from the function. A failed
        // compile is therefore recorded and the test carries on with the root as it is.
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Joins without adding a separator, so the name is given with its leading dot, as in
    // opts(".rules.v2"), and the directory constant has to end in a slash.
    std::string opts(const std::string &name) const { return dir.path() + ZARN_DIR_OPTS + name; }
};

// What one driver run left behind. The raw text is kept beside the parsed lines for failure
// messages and for comparing two runs byte by byte.
struct Outcome {
    zt::RunResult r;
    std::vector<json> results;  // the --json lines
    std::string json_text;
};

// Runs the driver with --root and --json into the root's directory; extra options follow.
Outcome replay(const Root &root, const std::vector<std::string> &traces, const std::vector<std::string> &extra = {})
{
    // Runs on the same root write to the same file. That works because each run's text is copied
    // into its Outcome before the next one starts.
    std::string out = root.dir / "results.jsonl";
    std::vector<std::string> argv = {ZARN_REPLAY, "--root", root.dir.path(), "--json", out};
    // Options go before the traces, so an option that takes a value must bring it along in the
    // list, or the first trace would be taken as that value.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), traces.begin(), traces.end());
    Outcome run;
    run.r = zt::run(argv);
    zt::read_file(out, &run.json_text);
    size_t pos = 0;
    // A last line without a newline is parsed too, by treating the end of the text as its end. An
    // empty line in between would make json::parse throw.
    while (pos < run.json_text.size()) {
        size_t end = run.json_text.find('\n', pos);
        if (end == std::string::npos)
            end = run.json_text.size();
        run.results.push_back(json::parse(run.json_text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return run;
}

// Writing the same name again replaces the earlier trace. The returned path is also what the
// driver prints in front of a line number, so tests search its messages for it.
std::string write_trace(const Root &root, const std::string &name, const std::string &text)
{
    std::string path = root.dir / name;
    zt::write_file(path, text);
    return path;
}

// Trailing newlines are skipped first. For "ab\ncd\n" the last other character is at 4 and the
// newline before it at 2, so 2 characters from 3 are returned: "cd". Text that is empty or holds
// just newlines gives an empty string.
std::string last_line(const std::string &out)
{
    size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    size_t start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// ---- Decisions on the example traces, for both rule sources ---------------------------------

struct Expected {
    // Line numbers are those of the file, starting at 1. Lines that yield no result still count,
    // which is why the numbers in a case can start above 1 or skip.
    int line;
    int rule;        // 0: passes
    int rules_rule;  // the same with the rules files; -1 when it equals rule
};

struct TraceCase {
    const char *name;
    const char *file;  // in examples/traces
    std::vector<Expected> calls;  // every call and request line of the trace, in order
};

const TraceCase kTraceCases[] = {
    {"upload", "upload.jsonl", {{2, 0, -1}, {3, 10001, -1}, {4, 10002, -1}}},
    // The pd database knows a rule for code that decodes more code; the rules files do not.
    {"eval of decoded text", "eval.jsonl", {{2, 0, -1}, {3, 0, -1}, {4, 10003, -1}, {5, 10015, 0}}},
    {"mail flood", "mail.jsonl", {{2, 0, -1}, {3, 10007, -1}, {4, 10007, -1}, {5, 10007, -1}}},
    {"include of marked and excluded files", "include.jsonl", {{3, 0, -1}, {4, 10012, -1}, {5, 10012, -1}}},
    {"whitelisted scripts", "whitelisted.jsonl",
     {{2, 0, -1}, {3, 0, -1}, {4, 0, -1}, {5, 0, -1}, {6, 0, -1}, {7, 0, -1}, {8, 0, -1}}},
    {"ordinary calls", "ordinary.jsonl",
     {{2, 0, -1}, {3, 0, -1}, {4, 0, -1}, {5, 0, -1}, {6, 0, -1}, {8, 0, -1}, {10, 0, -1}, {11, 0, -1}}},
};

// The parameter is the word given to --source, so each test of this suite runs once per rule
// source with the same expectations unless it branches on the source itself.
class BothSources : public ::testing::TestWithParam<const char *> {};

TEST_P(BothSources, ExampleTracesGiveTheExpectedVerdicts)
{
    const std::string source = GetParam();
    Root root;
    for (const TraceCase &c : kTraceCases) {
        SCOPED_TRACE(c.name);
        Outcome run = replay(root, {kSource + "/examples/traces/" + c.file}, {"--source", source, "--quiet"});
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        // The count is asserted before the loop, because the loop pairs result and expectation by
        // index and would read past the end if a line were missing.
        ASSERT_EQ(run.results.size(), c.calls.size()) << run.json_text;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const json &j = run.results[i];
            const Expected &e = c.calls[i];
            int want = source == "rules" && e.rules_rule >= 0 ? e.rules_rule : e.rule;
            EXPECT_EQ(j["line"], e.line);
            EXPECT_EQ(j["rule"], want) << j.dump();
            // A hit shows up as verdict 1 and action 1, a pass as 0 in both, so either field
            // contradicting the rule number fails the test.
            EXPECT_EQ(j["verdict"], want ? 1 : 0) << j.dump();
            EXPECT_EQ(j["source"], source);
            EXPECT_EQ(j["signature"], 2026122001);
            EXPECT_EQ(j["action"], want ? 1 : 0);
        }
    }
}

// Requests to scripts in an upload directory: blocked at request start, except the cache
// preloader the example pack exempts. Both rule sources must agree on the exemption.
TEST_P(BothSources, RequestStartExemptionOfTheExamplePack)
{
    const std::string source = GetParam();
    Root root;
    // Two of the three scripts lie below an uploads directory. They differ in the part after it,
    // so a pass for the second shows the exemption at work and not a missing rule; the third is an
    // ordinary script.
    std::string trace = write_trace(root, "requests.jsonl",
                                    "{\"kind\":\"request\",\"script\":\"/var/www/site/wp-content/uploads/2026/12/s.php\"}\n"
                                    "{\"kind\":\"request\",\"script\":\"/var/www/site/wp-content/uploads/wpo-cache/preload.php\"}\n"
                                    "{\"kind\":\"request\",\"script\":\"/var/www/site/index.php\"}\n");
    Outcome run = replay(root, {trace}, {"--source", source, "--quiet"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_EQ(run.results.size(), 3u) << run.json_text;
    EXPECT_EQ(run.results[0]["rule"], 10014) << run.results[0].dump();
    EXPECT_EQ(run.results[1]["rule"], 0) << run.results[1].dump();
    EXPECT_EQ(run.results[2]["rule"], 0) << run.results[2].dump();
}

TEST_P(BothSources, ResultLinesCarryEveryField)
{
    const std::string source = GetParam();
    Root root;
    // The order of the two traces matters: upload.jsonl comes last, so the last result of the run
    // is its final call, which is examined in full further down.
    Outcome run = replay(root, {kSource + "/examples/traces/ordinary.jsonl", kSource + "/examples/traces/upload.jsonl"},
                     {"--source", source, "--quiet"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_FALSE(run.results.empty());
    for (const json &j : run.results) {
        EXPECT_EQ(j["worker"], 0);
        EXPECT_EQ(j["pass"], 1);
        EXPECT_TRUE(j["line"].is_number_integer());
        EXPECT_TRUE(j["kind"] == "call" || j["kind"] == "request");
        // A request line has no function, and the field is then present as null rather than
        // absent.
        EXPECT_TRUE(j["kind"] == "call" ? j["function"].is_string() : j["function"].is_null());
        EXPECT_TRUE(j["verdict"].is_number_integer());
        EXPECT_TRUE(j["rule"].is_number_integer());
        EXPECT_TRUE(j["message"].is_string() || j["message"].is_null());
        EXPECT_TRUE(j["recognizer"].is_string() || j["recognizer"].is_null());
        EXPECT_TRUE(j["class"].is_number_integer());
        EXPECT_TRUE(j["action"].is_number_integer());
        EXPECT_EQ(j["source"], source);
        EXPECT_TRUE(j["signature"].is_number_integer());
    }
    // The upload hit, in full.
    const json &hit = run.results.back();
    EXPECT_EQ(hit["function"], "file_put_contents");
    EXPECT_EQ(hit["message"], "PHP code written to a file by a script");
    EXPECT_EQ(hit["recognizer"], "Common recognizer");
    EXPECT_EQ(hit["class"], 1);
    EXPECT_EQ(hit["script"], "/var/www/site/wp-admin/async-upload.php");
    // The unhooked call passes and says so.
    bool unhooked = false;
    for (const json &j : run.results)
        if (j["function"] == "strlen") {
            // Records that the strlen line was found at all. Without this flag a trace that lost
            // the call would pass, because the checks inside the loop would not run.
            unhooked = true;
            EXPECT_EQ(j["hooked"], false);
            EXPECT_EQ(j["verdict"], 0);
        }
    EXPECT_TRUE(unhooked);
    EXPECT_NE(run.r.out.find("hits by rule: 10001 x1 10002 x1"), std::string::npos) << run.r.out;
    // Comparing rfind at position 0 with 0 is a starts-with test, used because the time that
    // follows varies. The two traces give 8 and 3 results; less one request line each, that leaves
    // 9 calls, the unhooked one included.
    EXPECT_EQ(last_line(run.r.out).rfind("throughput: 9 calls in ", 0), 0u) << run.r.out;
}

// What decided a call that nothing fired for, and the deciding details of a hit.
TEST_P(BothSources, ExplainNamesWhatDecided)
{
    const std::string source = GetParam();
    Root root;
    std::string trace = write_trace(root, "t.jsonl", R"(
{"kind":"request","script":"/var/www/site/wp-admin/includes/class-pclzip.php","key":2}
{"kind":"call","function":"base64_decode","params":["eA=="]}
{"kind":"call","function":"eval","params":["x"]}
{"kind":"request","script":"/var/www/site/vendor/phpmailer/phpmailer/src/SMTP.php","key":3}
{"kind":"call","function":"fsockopen","params":["mx.example","25"]}
{"kind":"request","script":"/var/www/site/index.php","key":3}
{"kind":"call","function":"fsockopen","params":["mx.example","25"]}
)");
    Outcome run = replay(root, {trace}, {"--source", source, "--quiet", "--explain"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    // Keyed by line number, which is unique here because one trace is replayed once. With repeated
    // passes, later results would replace earlier ones.
    std::map<int, json> by_line;
    for (const json &j : run.results)
        by_line[j["line"]] = j;
    EXPECT_EQ(by_line[4]["explain"]["decided_by"], "whitelist");
    // A whitelisted hit is still reported: the rule that matched is named as vetoed while the call
    // passes.
    EXPECT_EQ(by_line[4]["explain"]["vetoed_rule"], 10003);
    // The sources reach the same pass by different ways. With the rules files rule 10007 matches
    // and is then vetoed; with the pd database the script is excluded, so no rule is left to veto
    // and a note says why.
    if (source == "rules") {
        EXPECT_EQ(by_line[6]["explain"]["decided_by"], "false-positive rule");
        EXPECT_EQ(by_line[6]["explain"]["vetoed_rule"], 10007);
    } else {
        EXPECT_EQ(by_line[6]["explain"]["decided_by"], "no rule");
        EXPECT_EQ(by_line[6]["explain"]["note"], "the exclude database matched the script");
    }
    const json &hit = by_line[8];
    EXPECT_EQ(hit["rule"], 10007);
    EXPECT_EQ(hit["explain"]["decided_by"], "rule");
    EXPECT_FALSE(hit["explain"].contains("vetoed_rule")) << hit.dump();
    if (source == "pd") {
        EXPECT_EQ(hit["explain"]["group"], 3);
        // The bits are written as a hexadecimal string, hence base 16. Masking before the
        // comparison requires the mail port bits to be set and leaves the others free to change.
        uint64_t mask = std::stoull(hit["explain"]["bits"].get<std::string>(), nullptr, 16);
        EXPECT_EQ(mask & PD_BIT_MAIL_PORT, PD_BIT_MAIL_PORT);
    }
}

// The application's own whitelist holds only with --app.
TEST_P(BothSources, ApplicationWhitelist)
{
    const std::string source = GetParam();
    Root root;
    std::string trace = write_trace(root, "t.jsonl",
                                    "{\"kind\":\"request\",\"script\":\"/var/www/shop/admin/import.php\",\"key\":1}\n"
                                    "{\"kind\":\"call\",\"function\":\"move_uploaded_file\",\"params\":[\"/tmp/a\","
                                    "\"/var/www/shop/uploads/a.php\"]}\n");
    // Both runs use the same root and trace and differ in --app alone. Index 1 is the call, as
    // index 0 is the request before it.
    Outcome plain = replay(root, {trace}, {"--source", source, "--quiet"});
    Outcome shop = replay(root, {trace}, {"--source", source, "--quiet", "--app", "shop"});
    ASSERT_EQ(plain.results.size(), 2u);
    ASSERT_EQ(shop.results.size(), 2u);
    EXPECT_EQ(plain.results[1]["rule"], 10001);
    EXPECT_EQ(shop.results[1]["verdict"], 0);
}

// The driver keeps each parameter text for the whole call, so code behind padding longer
// than the parameter buffers is judged as the library reads it: whole.
TEST_P(BothSources, PaddedCodeIsJudgedWhole)
{
    const std::string source = GetParam();
    Root root;
    // Each step adds a backslash and an n, not a newline: the trace holds 4000 characters, which
    // JSON decodes to 2000 newlines. Real newlines would split the record, as a trace has one
    // record per line.
    std::string pad;
    for (int i = 0; i < 2000; ++i)
        pad += "\\n";
    // The second call carries the same padding in front of harmless text. Its pass shows that the
    // padding does not cause the hit and that the code behind it does.
    std::string trace = write_trace(root, "t.jsonl",
                                    "{\"kind\":\"request\",\"script\":\"/var/www/site/index.php\",\"key\":1}\n"
                                    "{\"kind\":\"call\",\"function\":\"file_put_contents\",\"params\":["
                                    "\"/var/www/site/x.php\",\"" + pad + "<?php system($_GET[1]);\"]}\n"
                                    "{\"kind\":\"call\",\"function\":\"file_put_contents\",\"params\":["
                                    "\"/var/www/site/x.php\",\"" + pad + "plain text\"]}\n");
    Outcome run = replay(root, {trace}, {"--source", source, "--quiet"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_EQ(run.results.size(), 3u) << run.json_text;
    EXPECT_EQ(run.results[1]["rule"], 10002) << run.results[1].dump();
    EXPECT_EQ(run.results[2]["verdict"], 0) << run.results[2].dump();
}

// PHP looks functions up whatever their case: a trace that spells a hooked name otherwise
// (a hand-written one, a method as PHP declares it) is judged as the extension judges it.
TEST_P(BothSources, NamesInAnyCaseAreTheHookedFunction)
{
    const std::string source = GetParam();
    Root root;
    std::string trace = write_trace(root, "t.jsonl",
                                    "{\"kind\":\"request\",\"script\":\"/var/www/site/index.php\",\"key\":1}\n"
                                    "{\"kind\":\"call\",\"function\":\"File_Put_Contents\",\"params\":["
                                    "\"/var/www/site/x.php\",\"<?php system($_GET[1]);\"]}\n"
                                    "{\"kind\":\"call\",\"function\":\"file_put_contents\",\"params\":["
                                    "\"/var/www/site/x.php\",\"<?php system($_GET[1]);\"]}\n");
    Outcome run = replay(root, {trace}, {"--source", source, "--quiet"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_EQ(run.results.size(), 3u) << run.json_text;
    // Index 1 is the mixed-case spelling and index 2 the usual one. The usual one serves as the
    // control, so a failure of index 1 alone points at the name lookup.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(run.results[i]["hooked"], true) << run.results[i].dump();
        EXPECT_EQ(run.results[i]["rule"], 10002) << run.results[i].dump();
    }
}

// The function supplies the readable end of each test name; gtest wants letters and digits there.
// The parameter is a C string, so it is wrapped in std::string to compare the text instead of the
// pointers.
INSTANTIATE_TEST_SUITE_P(Replay, BothSources, ::testing::Values("pd", "rules"),
                         [](const auto &p) { return std::string(p.param) == "pd" ? "PdDatabase" : "RulesFiles"; });

TEST(Replay, AutoPrefersThePdDatabaseAndTheTableShowsTheHits)
{
    Root root;
    std::string out = root.dir / "stdout.jsonl";
    // Neither --source nor --quiet is given, so the driver picks the source itself and prints its
    // table, which the checks below search.
    zt::RunResult r = zt::run({ZARN_REPLAY, "--root", root.dir.path(), kSource + "/examples/traces/upload.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("move_uploaded_file"), std::string::npos);
    EXPECT_NE(r.out.find("HIT"), std::string::npos);
    EXPECT_NE(r.out.find("Uploaded file stored as a PHP script"), std::string::npos);
    EXPECT_NE(r.out.find("source: pd"), std::string::npos);
    // --json - puts the results on stdout instead of the table.
    r = zt::run({ZARN_REPLAY, "--root", root.dir.path(), "--json", "-", kSource + "/examples/traces/upload.jsonl"});
    ASSERT_EQ(r.status, 0);
    // The output has to start with the JSON of the first result, so neither a heading nor a blank
    // line may come before it.
    EXPECT_EQ(r.out.rfind("{\"worker\":0,", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("HIT"), std::string::npos);
}

TEST(Replay, RepeatCountsPassesAndCountingListsTheRules)
{
    Root root;
    // Four results per pass, a request and three calls, make 12 over three passes.
    Outcome run = replay(root, {kSource + "/examples/traces/mail.jsonl"}, {"--quiet", "--repeat", "3", "--count"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_EQ(run.results.size(), 12u);
    for (size_t i = 0; i < run.results.size(); ++i) {
        // Integer division gives the pass: index 5 is 5 / 4 + 1 = 2. The remainder gives the place
        // within it: 0 is the request, which passes, and 1 to 3 are the calls that hit rule 10007.
        EXPECT_EQ(run.results[i]["pass"], i / 4 + 1);
        EXPECT_EQ(run.results[i]["rule"], i % 4 ? 10007 : 0) << "the same answer in every pass";
    }
    // Three hits in each of three passes make 9; the throughput line counts the same 9 because
    // requests are not calls.
    EXPECT_NE(run.r.out.find("hits by rule: 10007 x9"), std::string::npos) << run.r.out;
    EXPECT_NE(run.r.out.find("slowest rules by total time:"), std::string::npos);
    EXPECT_NE(run.r.out.find("(pd check of letter 's')"), std::string::npos) << run.r.out;
    EXPECT_EQ(last_line(run.r.out).rfind("throughput: 9 calls in ", 0), 0u) << run.r.out;
}

TEST(Replay, DurationReplaysWholePasses)
{
    Root root;
    std::string summary = root.dir / "summary.json";
    Outcome run = replay(root, {kSource + "/examples/traces/mail.jsonl"},
                     {"--quiet", "--duration", "0.05", "--summary-json", summary});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_FALSE(run.results.empty());
    // The number of passes depends on the speed of the machine, so the test checks for whole
    // passes of four results instead of a fixed count.
    EXPECT_EQ(run.results.size() % 4, 0u);
    json s = json::parse(zt::read_file(summary));
    // Each group of four results holds three calls: 8 results, for instance, mean 2 passes and 6
    // calls.
    EXPECT_EQ(s["calls"].get<uint64_t>(), run.results.size() / 4 * 3);
    EXPECT_GE(s["seconds"].get<double>(), 0.05);
}

TEST(Replay, ReloadEveryKeepsTheAnswersAndCountsReloads)
{
    Root root;
    std::string summary = root.dir / "summary.json";
    std::vector<std::string> traces = {kSource + "/examples/traces/upload.jsonl",
                                       kSource + "/examples/traces/whitelisted.jsonl"};
    Outcome steady = replay(root, traces, {"--quiet"});
    // Two passes over the same traces give twice the results of the steady run, with the rule set
    // reloaded along the way, also in the middle of a pass.
    Outcome reloading = replay(root, traces, {"--quiet", "--reload-every", "2", "--repeat", "2", "--summary-json", summary});
    ASSERT_EQ(reloading.r.status, 0) << reloading.r.err;
    ASSERT_EQ(reloading.results.size(), 2 * steady.results.size());
    // The modulo maps the second pass back onto the first, so the result just after the steady
    // run's length is compared with its first one.
    for (size_t i = 0; i < reloading.results.size(); ++i)
        EXPECT_EQ(reloading.results[i]["rule"], steady.results[i % steady.results.size()]["rule"]) << i;
    json s = json::parse(zt::read_file(summary));
    EXPECT_EQ(s["requests"], 8);
    EXPECT_EQ(s["reloads"], 3);  // before the 3rd, 5th and 7th request
    EXPECT_TRUE(s["loads_failed"].empty());
}

TEST(Replay, SourceRulesIgnoresAPresentPdDatabase)
{
    Root root;
    // The root holds a good pd database that the automatic choice would take, so the source field
    // shows whether the option was obeyed.
    Outcome run = replay(root, {kSource + "/examples/traces/eval.jsonl"}, {"--quiet", "--source", "rules"});
    ASSERT_EQ(run.r.status, 0);
    for (const json &j : run.results)
        EXPECT_EQ(j["source"], "rules");
}

TEST(Replay, JitGivesTheSameResultsOverTheRulesFile)
{
    Root root;
    std::vector<std::string> traces;
    for (const char *t : {"eval", "include", "mail", "ordinary", "upload", "whitelisted"})
        traces.push_back(kSource + "/examples/traces/" + t + ".jsonl");
    Outcome plain = replay(root, traces, {"--quiet", "--source", "rules", "--repeat", "2"});
    Outcome jit = replay(root, traces, {"--quiet", "--source", "rules", "--repeat", "2", "--jit"});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    ASSERT_EQ(jit.r.status, 0) << jit.r.err;
    ASSERT_FALSE(plain.results.empty());
    // Whole texts are compared, so any differing field fails. This also means that result lines
    // must not contain anything that varies between runs, such as timings.
    EXPECT_EQ(jit.json_text, plain.json_text);
}

// ---- Bad traces -----------------------------------------------------------------------------

struct BadTrace {
    const char *name;
    const char *bad_line;  // follows two good lines (a request and a call)
    // Searched for as part of the error text right after the file and line, so a short message
    // also matches when the driver's own text goes on.
    const char *message;
};

// Each entry breaks one rule of the format. For base64, the two letters before == carry 12 bits
// for one byte, so the last four must be zero: they are in YQ== but not in YR==, which is
// therefore refused.
const BadTrace kBadTraces[] = {
    {"not JSON", "{\"kind\":\"call\",", "not a JSON value"},
    {"not an object", "[1,2]", "a record must be a JSON object"},
    {"unknown kind", "{\"kind\":\"exit\"}", "unknown kind \"exit\""},
    {"kind not a string", "{\"kind\":3}", "\"kind\" must be a string"},
    {"function not a string", "{\"kind\":\"call\",\"function\":7}", "\"function\" must be a non-empty string"},
    {"parameter not a string", "{\"kind\":\"call\",\"function\":\"eval\",\"params\":[\"a\",2]}",
     "parameter 2 must be a string"},
    {"too many parameters",
     "{\"kind\":\"call\",\"function\":\"eval\",\"params\":[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\",\"10\","
     "\"11\"]}",
     "too many parameters (11, at most 10)"},
    {"server variable not a string", "{\"kind\":\"request\",\"script\":\"/a.php\",\"server\":{\"HTTP_HOST\":1}}",
     "server variable \"HTTP_HOST\" must be a string"},
    {"level not an integer", "{\"kind\":\"request\",\"script\":\"/a.php\",\"level\":\"2\"}",
     "\"level\" must be an integer"},
    {"script missing", "{\"kind\":\"script\"}", "\"script\" must be a non-empty string"},
    {"unknown field", "{\"kind\":\"call\",\"function\":\"eval\",\"param\":[]}", "unknown field \"param\""},
    {"base64 of a wrong length", "{\"kind\":\"call\",\"function\":\"eval\",\"params\":[{\"base64\":\"YQ=\"}]}",
     "parameter 1 must be a string or {\"base64\": ...}"},
    {"base64 with a stray character", "{\"kind\":\"call\",\"function\":\"eval\",\"params\":[{\"base64\":\"Y*==\"}]}",
     "parameter 1 must be a string or {\"base64\": ...}"},
    {"base64 with bits left over", "{\"kind\":\"call\",\"function\":\"eval\",\"params\":[{\"base64\":\"YR==\"}]}",
     "parameter 1 must be a string or {\"base64\": ...}"},
    {"base64 padding inside", "{\"kind\":\"call\",\"function\":\"eval\",\"params\":[{\"base64\":\"YQ==YQ==\"}]}",
     "parameter 1 must be a string or {\"base64\": ...}"},
    {"text object with another key", "{\"kind\":\"script\",\"script\":{\"base64\":\"YQ==\",\"x\":1}}",
     "\"script\" must be a non-empty string or {\"base64\": ...}"},
    {"empty script in base64", "{\"kind\":\"script\",\"script\":{\"base64\":\"\"}}",
     "\"script\" must be a non-empty string or {\"base64\": ...}"},
    {"server variable as a number in an object", "{\"kind\":\"request\",\"script\":\"/a.php\",\"server\":{\"A\":{\"base64\":1}}}",
     "server variable \"A\" must be a string or {\"base64\": ...}"},
};

TEST(Replay, BadTraceLinesAreNamedAndEarlierResultsKept)
{
    Root root;
    for (const BadTrace &c : kBadTraces) {
        SCOPED_TRACE(c.name);
        std::string trace = write_trace(root, "bad.jsonl",
                                        "# a comment\n"
                                        "{\"kind\":\"request\",\"script\":\"/var/www/site/x.php\",\"key\":2}\n"
                                        "\n"
                                        "{\"kind\":\"call\",\"function\":\"base64_decode\",\"params\":[\"eA==\"]}\n"
                                        "{\"kind\":\"call\",\"function\":\"eval\",\"params\":[\"x\"]}\n" +
                                            std::string(c.bad_line) +
                                            "\n{\"kind\":\"call\",\"function\":\"eval\",\"params\":[\"x\"]}\n");
        Outcome run = replay(root, {trace}, {"--repeat", "3"});
        EXPECT_EQ(run.r.status, 1);
        EXPECT_NE(run.r.err.find(trace + ":6: " + c.message), std::string::npos) << run.r.err;
        ASSERT_EQ(run.results.size(), 3u) << "the lines before the bad one, once";
        EXPECT_EQ(run.results[2]["line"], 5);
        EXPECT_EQ(run.results[2]["rule"], 10003);
        EXPECT_NE(run.r.out.find("HIT"), std::string::npos);
        EXPECT_EQ(last_line(run.r.out).rfind("throughput: 2 calls in ", 0), 0u) << run.r.out;
    }
}

TEST(Replay, ABadSecondTraceKeepsTheFirstOnesResults)
{
    Root root;
    // The first trace has a request of its own, yet the call here is refused. A request therefore
    // does not carry over from one file to the next.
    std::string bad = write_trace(root, "second.jsonl", "{\"kind\":\"call\",\"function\":\"eval\"}\n");
    Outcome run = replay(root, {kSource + "/examples/traces/mail.jsonl", bad}, {"--quiet"});
    EXPECT_EQ(run.r.status, 1);
    EXPECT_NE(run.r.err.find(bad + ":1: a call record before the first request record"), std::string::npos)
        << run.r.err;
    EXPECT_EQ(run.results.size(), 4u);
}

TEST(Replay, BadOptionsExitTwo)
{
    Root root;
    std::string trace = kSource + "/examples/traces/mail.jsonl";
    // The empty case gives a root but no trace. A trace that does not exist also belongs here with
    // status 2, whereas one that can be opened but holds a bad line gives status 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", trace},
        {"--source", "pdx", trace},
        {"--repeat", "0", trace},
        {"--workers", "x", trace},
        {"--duration", "-1", trace},
        {"--reload-every"},
        {root.dir / "missing.jsonl"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv = {ZARN_REPLAY, "--root", root.dir.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        zt::RunResult r = zt::run(argv);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

// ---- Damaged data files ---------------------------------------------------------------------

enum class Damage { cut, flipped, lying };

// Spoils the file in place, so the root cannot be used as a good one afterwards and the tests
// build a new Root for each kind of damage. The pd flag selects the header layout for the lying
// offsets.
void damage_file(const std::string &path, Damage how, bool pd)
{
    std::string bytes = zt::read_file(path);
    // The writer below does not check bounds, and this minimum keeps the offsets given as plain
    // numbers inside the buffer. A failure here leaves just this helper, and the calling test goes
    // on.
    ASSERT_GT(bytes.size(), 256u) << path;
    // Stores the low byte first: 0x0102 at 16 puts 02 at 16, 01 at 17 and zeros up to 23. Eight
    // bytes are overwritten each time, and the position need not be aligned.
    auto put_u64 = [&](size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            bytes[at + i] = static_cast<char>(v >> (8 * i));
    };
    switch (how) {
    case Damage::cut:
        bytes.resize(bytes.size() / 2);
        break;
    case Damage::flipped:
        // Starts at byte 0 and touches one byte in 97, so the header is hit while the size stays
        // right. An XOR with a value other than zero changes each byte it touches.
        for (size_t i = 0; i < bytes.size(); i += 97)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
        break;
    case Damage::lying:
        if (pd) {
            // Four ways to be out of range: 4096 bytes past the end; 3 bytes before it, where a
            // longer record runs over; so near the top of 64 bits that adding 9 or more wraps
            // round to a small number; and a huge offset that does not wrap. A plain sum compared
            // with the size would miss the third.
            put_u64(PD_HDR_FOPEN_RECORD_OFF, bytes.size() + 4096);
            put_u64(PD_HDR_RINIT_RECORD_OFF, bytes.size() - 3);
            put_u64(PD_HDR_RECORD_OFFS, ~uint64_t(0) - 8);
            put_u64(PD_HDR_INITIAL_BITS_OFF, uint64_t(1) << 62);
        } else if (path.size() > 9 && path.compare(path.size() - 9, 9, ".rulesdump") == 0) {
            put_u64(16, bytes.size() * 4);  // data offset
            put_u64(24, bytes.size() * 8);  // data size
        } else {
            put_u64(1, bytes.size() * 16);  // image size
            put_u64(13, 1u << 30);          // relocation count
        }
        break;
    }
    zt::write_file(path, bytes);
}

struct DamageCase {
    const char *name;
    Damage how;
};

const DamageCase kDamage[] = {{"cut", Damage::cut}, {"flipped bytes", Damage::flipped}, {"lying offsets", Damage::lying}};

// Damaged rule files: no rule set loads, which is an error of its own (status 4) naming the
// root and every file tried; with reloads asked for, the run starts cleanly with every call
// passed and the reloads try again.
TEST(Replay, DamagedRuleFilesAreAnErrorOrACleanStartWithReloads)
{
    std::vector<std::string> traces;
    for (const TraceCase &c : kTraceCases)
        traces.push_back(kSource + "/examples/traces/" + c.file);
    for (const DamageCase &c : kDamage) {
        SCOPED_TRACE(c.name);
        // Built anew for each kind of damage, because the files are overwritten in place.
        Root root;
        // The three rule files are damaged together. With one of them left good the driver could
        // fall back to it, and there would be no failed load to observe.
        damage_file(root.opts(".rules.v2"), c.how, true);
        damage_file(root.opts(".rules"), c.how, false);
        damage_file(root.opts(".rulesdump"), c.how, false);
        Outcome failed = replay(root, traces, {"--quiet"});
        EXPECT_EQ(failed.r.status, 4) << failed.r.err;
        EXPECT_NE(failed.r.err.find("no rule set loaded (code 2"), std::string::npos) << failed.r.err;
        EXPECT_NE(failed.r.err.find("root " + root.dir.path() + ": "), std::string::npos) << failed.r.err;
        EXPECT_NE(failed.r.err.find(root.opts(".rules.v2")), std::string::npos) << failed.r.err;
        EXPECT_TRUE(failed.results.empty());

        // The traces give 29 results altogether, so the thousandth request is not reached and no
        // reload falls due. The whole run therefore takes place without a rule set.
        Outcome run = replay(root, traces, {"--quiet", "--reload-every", "1000"});
        EXPECT_EQ(run.r.status, 0) << run.r.err;
        // A zero signal tells a normal exit from a crash while reading the damaged files.
        EXPECT_EQ(run.r.signal, 0);
        EXPECT_NE(run.r.err.find("no rule set loaded yet (code 2"), std::string::npos) << run.r.err;
        ASSERT_FALSE(run.results.empty());
        for (const json &j : run.results) {
            EXPECT_EQ(j["verdict"], 0) << j.dump();
            // The source is "none" here, a third value beside "pd" and "rules". Without a rule set
            // no function is hooked, so the calls are reported as unhooked.
            EXPECT_EQ(j["source"], "none");
            if (j["kind"] == "call") {
                EXPECT_EQ(j["hooked"], false);
            }
        }
    }
}

TEST(Replay, ADamagedPdDatabaseFallsBackToTheRulesFilesOrFailsWhenDemanded)
{
    for (const DamageCase &c : kDamage) {
        SCOPED_TRACE(c.name);
        Root root;
        // The rules files stay good, so there is something to fall back to.
        damage_file(root.opts(".rules.v2"), c.how, true);
        Outcome run = replay(root, {kSource + "/examples/traces/upload.jsonl"}, {"--quiet"});
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        ASSERT_EQ(run.results.size(), 3u);
        EXPECT_EQ(run.results[1]["source"], "rules");
        EXPECT_EQ(run.results[1]["rule"], 10001);
        Outcome demanded = replay(root, {kSource + "/examples/traces/upload.jsonl"}, {"--quiet", "--source", "pd"});
        // A source asked for by name is not replaced by another one. Status 3 keeps this apart
        // from status 4, which means that no rule set loaded at all.
        EXPECT_EQ(demanded.r.status, 3);
        EXPECT_NE(demanded.r.err.find("the pd database could not be loaded"), std::string::npos);
    }
}

// ---- Workers and the debug log --------------------------------------------------------------

TEST(Replay, WorkersEachReplayAndReport)
{
    Root root;
    std::string summary = root.dir / "summary.jsonl";
    std::string results = root.dir / "w.jsonl";
    // One pass has 5 calls and 2 requests, three calls from mail.jsonl and two from upload.jsonl.
    // Two passes make 10 calls, 4 requests and 14 results per worker, and four workers make the 40
    // calls of the last line.
    zt::RunResult r = zt::run({ZARN_REPLAY, "--root", root.dir.path(), "--workers", "4", "--repeat", "2", "--json",
                               results, "--summary-json", summary, kSource + "/examples/traces/mail.jsonl",
                               kSource + "/examples/traces/upload.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("workers: 4, exited 0: 4 of 4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("combined Pss: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mapped rule files " + root.opts(".rules.v2")), std::string::npos) << r.out;
    // The workers map one pd database: together they hold less than four private copies.
    size_t ratio = r.out.find("Pss ratio ");
    ASSERT_NE(ratio, std::string::npos) << r.out;
    // The label is 10 characters long, so the number starts 10 after its position; std::stod stops
    // at the first character that is not part of it.
    EXPECT_LT(std::stod(r.out.substr(ratio + 10)), 1.0) << r.out;
    EXPECT_EQ(last_line(r.out).rfind("throughput: 40 calls in ", 0), 0u) << r.out;
    std::string text = zt::read_file(summary);
    std::vector<int> seen;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        json s = json::parse(text.substr(pos, end - pos));
        pos = end + 1;
        seen.push_back(s["worker"]);
        EXPECT_EQ(s["calls"], 10);
        EXPECT_EQ(s["requests"], 4);
        EXPECT_TRUE(s["loads_failed"].empty());
        EXPECT_GT(s["calls_per_second"].get<double>(), 0);
    }
    // The workers share one summary file, and its lines have to be in worker order although the
    // processes run side by side.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    // Results, unlike the summary, go to one file per worker, named by adding a dot and the
    // worker's number to the --json path.
    for (int w = 0; w < 4; ++w) {
        std::string mine = zt::read_file(results + "." + std::to_string(w));
        EXPECT_EQ(std::count(mine.begin(), mine.end(), '\n'), 14);
        // The result of a second pass shows that --repeat applies within each worker instead of
        // being divided among them.
        EXPECT_NE(mine.find("{\"worker\":" + std::to_string(w) + ",\"pass\":2,"), std::string::npos);
    }
}

// A relative root names the same files as its absolute form, so the workers' report still
// finds the mapped rule files among their mappings.
TEST(Replay, WorkersFindTheMappedFilesUnderARelativeRoot)
{
    Root root;
    // Splits the path at its last slash: /tmp/abc gives the parent /tmp and the relative root abc.
    std::string parent = root.dir.path().substr(0, root.dir.path().rfind('/'));
    std::string rel = root.dir.path().substr(parent.size() + 1);
    // After -c and the script, sh numbers the arguments from $0, so the parent is $0 and the
    // driver $1. The cd happens in the child and leaves the test's own directory alone, and exec
    // makes the driver's exit status the one returned. The driver and trace paths have to be
    // absolute, since they are used after the cd.
    zt::RunResult r = zt::run({"/bin/sh", "-c",
                               "cd \"$0\" && exec \"$1\" --root \"$2\" --quiet --workers 2 \"$3\"", parent,
                               ZARN_REPLAY, rel, kSource + "/examples/traces/upload.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("mapped rule files " + root.opts(".rules.v2")), std::string::npos) << r.out;
    // A report that failed to match the mappings would still print the file name, with a size of
    // zero, so the name alone is not enough.
    EXPECT_EQ(r.out.find("Rss 0 kB"), std::string::npos) << r.out;
}

TEST(Replay, DebugLogRecordsParametersAndHits)
{
    Root root;
    std::string base = root.dir / "debug";
    Outcome run = replay(root, {kSource + "/examples/traces/upload.jsonl"}, {"--quiet", "--debug-log", base});
    ASSERT_EQ(run.r.status, 0);
    std::vector<std::string> files;
    // The driver appends a suffix of its own to the given base, so the log is found by listing the
    // directory. One process has to leave exactly one such file.
    for (const std::string &name : zt::list_dir(root.dir.path()))
        if (name.rfind("debug.", 0) == 0)
            files.push_back(name);
    ASSERT_EQ(files.size(), 1u);
    std::string log = zt::read_file(root.dir / files[0]);
    EXPECT_NE(log.find("FUNC PARAMS move_uploaded_file:"), std::string::npos) << log;
    EXPECT_NE(log.find("rule 10001 Uploaded file stored as a PHP script"), std::string::npos) << log;
}

// ---- Roots that load nothing, defaults shared with the extension, the command line ----------

// Case 4 of a user's report: a wrong root is an error of its own, naming the root and the
// files tried, never a run in which every call passes with status 0.
TEST(Replay, WrongRootsAreAnErrorNamingTheFiles)
{
    // This root is sound; it holds the trace and supplies the third row, where its inner data
    // directory is wrongly given as the root.
    Root good;
    std::string trace = write_trace(good, "t.jsonl", "{\"kind\":\"request\",\"script\":\"/var/www/x.php\"}\n");
    zt::TempDir dir;
    zt::write_file(dir / "a-file", "");
    // In the third row the fixed path is appended to a directory that already ends in it, so the
    // driver looks one level too deep and finds nothing, although the files exist.
    const struct {
        const char *name;
        std::string root;
    } rows[] = {
        {"missing directory", dir / "missing"},
        {"a file", dir / "a-file"},
        {"the data directory inside a root", good.dir.path() + "/usr/share/zarn-php-opts"},
        {"an empty directory", dir.path()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        zt::RunResult r = zt::run({ZARN_REPLAY, "--quiet", "--root=" + row.root, trace});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("zarn-replay: no rule set loaded (code 2"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("root " + row.root + ": "), std::string::npos) << r.err;
        // The space after the name is part of the search: without it .rules would also be found
        // inside .rules.v2 or .rulesdump, and the plain rules file might go unnamed.
        EXPECT_NE(r.err.find(row.root + "/usr/share/zarn-php-opts/.rules "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("lock file " + row.root + "/usr/share/zarn-php-opts/.zarn-lock "), std::string::npos)
            << r.err;
        // No table and no summary may appear, so a script reading standard output cannot mistake
        // this for a run in which everything passed.
        EXPECT_EQ(r.out, "");
    }
}

// Both command-line forms of an option, and the bad uses of the second.
TEST(Replay, OptionsTakeTheEqualsForm)
{
    Root root;
    std::string trace = kSource + "/examples/traces/eval.jsonl";
    zt::RunResult spaced = zt::run({ZARN_REPLAY, "--quiet", "--root", root.dir.path(), "--source", "rules", trace});
    zt::RunResult joined = zt::run({ZARN_REPLAY, "--quiet", "--root=" + root.dir.path(), "--source=rules", trace});
    ASSERT_EQ(spaced.status, 0) << spaced.err;
    ASSERT_EQ(joined.status, 0) << joined.err;
    // The outputs are compared up to the word "throughput", because the time printed after it
    // differs from run to run.
    EXPECT_EQ(spaced.out.substr(0, spaced.out.find("throughput")), joined.out.substr(0, joined.out.find("throughput")));
    EXPECT_NE(joined.out.find("source: rules"), std::string::npos) << joined.out;
    zt::RunResult flag = zt::run({ZARN_REPLAY, "--quiet=yes", "--root=" + root.dir.path(), trace});
    EXPECT_EQ(flag.status, 2);
    EXPECT_NE(flag.err.find("--quiet takes no value"), std::string::npos) << flag.err;
    // An equals sign with nothing after it is a usage error; it neither selects a default nor
    // takes the next argument as the value.
    zt::RunResult empty = zt::run({ZARN_REPLAY, "--repeat=", "--root=" + root.dir.path(), trace});
    EXPECT_EQ(empty.status, 2) << empty.err;
}

// --json - : standard output holds the JSON lines and nothing else; the summary goes to
// standard error.
TEST(Replay, JsonOnStandardOutputIsJsonOnly)
{
    Root root;
    std::vector<std::string> argv = {ZARN_REPLAY, "--root", root.dir.path(), "--json", "-"};
    for (const TraceCase &c : kTraceCases)
        argv.push_back(kSource + "/examples/traces/" + c.file);
    // The same check runs for a plain run, for one with the extra counting report and for one with
    // several processes writing to the same standard output.
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--count"}, {"--workers", "2"}}) {
        SCOPED_TRACE(extra.empty() ? "plain" : extra[0]);
        std::vector<std::string> a = argv;
        // Inserted right after the program name, which must stay first, and so ahead of --root and
        // the traces.
        a.insert(a.begin() + 1, extra.begin(), extra.end());
        zt::RunResult r = zt::run(a);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t lines = 0, pos = 0;
        while (pos < r.out.size()) {
            size_t end = r.out.find('\n', pos);
            std::string line = r.out.substr(pos, end - pos);
            // A stray line of the table or the summary would not parse and so be reported. The
            // loop continues, so further bad lines show up too.
            EXPECT_NO_THROW(json::parse(line)) << line;
            ++lines;
            pos = end + 1;
        }
        EXPECT_GT(lines, 10u);
        EXPECT_NE(r.err.find("throughput: "), std::string::npos) << r.err;
        // With workers the summary is a combined one that starts differently. The test for an
        // empty list comes first, as extra[0] must not be read then.
        EXPECT_NE(r.err.find(extra.empty() || extra[0] != "--workers" ? "calls: " : "workers: 2"), std::string::npos)
            << r.err;
    }
}

// A request that names no group key is checked under every group of the rule set, as the
// extension checks without zarn.groups; --key gives one key as before.
TEST(Replay, RequestsWithoutAKeyCheckEveryGroup)
{
    Root root;
    std::string trace = write_trace(root, "nokey.jsonl",
                                    "{\"kind\":\"request\",\"script\":\"/var/www/site/x.php\"}\n"
                                    "{\"kind\":\"call\",\"function\":\"base64_decode\",\"params\":[\"ZWNobyAxOw==\"]}\n"
                                    "{\"kind\":\"call\",\"function\":\"eval\",\"params\":[\"echo 1;\"]}\n");
    // Both sources must treat a missing key the same way, so each goes through the same two runs.
    for (const char *source : {"pd", "rules"}) {
        SCOPED_TRACE(source);
        Outcome all = replay(root, {trace}, {"--quiet", "--source", source});
        ASSERT_EQ(all.r.status, 0) << all.r.err;
        ASSERT_EQ(all.results.size(), 3u);
        EXPECT_EQ(all.results[2]["rule"], 10003) << all.results[2].dump();
        // Key 3 is the group in which the mail rule was found above. Restricted to it, the same
        // eval passes, which shows that the first hit depended on checking the other groups.
        Outcome mail_only = replay(root, {trace}, {"--quiet", "--source", source, "--key", "3"});
        ASSERT_EQ(mail_only.results.size(), 3u);
        EXPECT_EQ(mail_only.results[2]["verdict"], 0) << mail_only.results[2].dump();
    }
}

// Case 2: the README's reduced pack (plain rules file and script rules, no mmap dumps)
// written by zarn-pack itself, with no lock file made by hand, loads.
TEST(Replay, TheReducedPackOfZarnPackLoads)
{
    zt::TempDir dir;
    // The pack is written by the program itself rather than through write_pack and the Root type,
    // so no test helper adds a lock file or compiles the exclusion list.
    zt::RunResult p = zt::run({ZARN_PACK, "--only", "rules,script-rules", "--no-mmap", kExample, dir / "R"});
    ASSERT_EQ(p.status, 0) << p.err;
    zt::RunResult r = zt::run({ZARN_REPLAY, "--quiet", "--root", dir / "R", kSource + "/examples/traces/eval.jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    // No source is asked for, and the reduced pack brings rules files but no pd database, so the
    // automatic choice has to settle on the rules files.
    EXPECT_NE(r.out.find("source: rules"), std::string::npos) << r.out;
    // Loading alone is not enough: the eval rule must also be counted as a hit. The number after
    // the x is left open.
    EXPECT_NE(r.out.find("10003 x"), std::string::npos) << r.out;
}

}  // namespace
