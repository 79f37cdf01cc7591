// zarn-pack's worker threads: a generated pack gives the same files, and the library the same
// verdicts, for every number of jobs; databases named twice with the same patterns are
// compiled and stored once and answer as two copies would.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Drives the pack generator, the packer and the replay driver as separate programs that hand data
// on only through files in a temporary directory. A test writes or generates a YAML source,
// run_tool packs it under one root per variant, and replay judges a trace of calls against that
// root's pd database. call_rules cuts the rule ids out of the resulting JSON lines, to be compared
// with ids known beforehand, while the JSON texts of the variants are compared with each other.
// The first variant of a loop is the reference for the later ones, so the order of the builds
// matters.
const std::string kOpts = "/usr/share/zarn-php-opts/";

zt::RunResult run_tool(const char *tool, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return zt::run(argv);
}

// The rule of every call the replay driver judged, in trace order.
std::vector<std::string> call_rules(const std::string &json)
{
    // Results are read as text, one JSON object a line, and matched on the exact spelling without
    // spaces. Lines of other kinds, such as requests, give no entry, so entry i belongs to the
    // i-th call.
    std::vector<std::string> out;
    std::istringstream in(json);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"kind\":\"call\"") == std::string::npos)
            continue;
        size_t at = line.find("\"rule\":");
        // The 7 is the length of "rule": with its quotes and colon. With the key at 20 and the
        // next comma at 29, the value starts at 27 and is 29 - 20 - 7 = 2 characters long, such as
        // 11. A call without the key gives "?", which keeps the later entries in their places.
        out.push_back(at == std::string::npos ? "?" : line.substr(at + 7, line.find_first_of(",}", at) - at - 7));
    }
    return out;
}

// Replays the trace against the pd database under root; returns the JSON results.
std::string replay(const std::string &root, const std::string &trace, const std::string &json)
{
    zt::RunResult r = run_tool(ZARN_REPLAY, {"--root", root, "--source", "pd", "--quiet", "--json", json, trace});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. After a failed replay the function still goes on to read the
    // file.
    EXPECT_EQ(r.status, 0) << r.err;
    return zt::read_file(json);
}

TEST(PackJobs, GeneratedPackGivesTheSameFilesAndVerdictsForEveryJobCountAndSplit)
{
    zt::TempDir d;
    zt::RunResult g = run_tool(ZARN_PACKGEN, {"240", d / "pack.yaml", "--trace", d / "calls.jsonl", "--calls", "40"});
    ASSERT_EQ(g.status, 0) << g.err;
    std::vector<std::string> expected;
    {
        // The generator leaves one rule id a line beside the trace, in the order of the calls,
        // which is the form call_rules returns.
        std::istringstream in(zt::read_file(d / "calls.jsonl.expected"));
        for (std::string id; std::getline(in, id);)
            expected.push_back(id);
    }
    // An empty list would equal an empty replay result, so a minimum length is asked for before
    // anything is compared.
    ASSERT_GE(expected.size(), 30u);

    std::string first_json;
    // Job counts, and databases compiled whole or in parts (the generated ones hold 60
    // parameter patterns each).
    const std::vector<std::vector<std::string>> builds = {
        {"-j1"}, {"-j3"}, {"-j16"}, {"-j1", "--split-above", "7"}, {"-j16", "--split-above", "7"}, {"--split-above", "1"}};
    // The order is needed: builds[0] makes root-j1, which every later pass reads, and builds[3]
    // makes the split directory that builds[4] is compared with.
    for (const std::vector<std::string> &how : builds) {
        // The arguments run together name the directory and the result file: -j16, --split-above,
        // 7 gives root-j16--split-above7. The literal directory names further down rely on this
        // form.
        std::string name;
        for (const std::string &a : how)
            name += a;
        SCOPED_TRACE(name);
        std::string root = d / ("root" + name);
        std::vector<std::string> args = how;
        args.insert(args.end(), {"--no-mmap", d / "pack.yaml", root});
        zt::RunResult p = run_tool(ZARN_PACK, args);
        ASSERT_EQ(p.status, 0) << p.err;
        // Compared for the split builds too, since splitting concerns the pd databases and must
        // leave the rules file as it is. The first pass compares the file with itself.
        EXPECT_EQ(zt::read_file(root + kOpts + ".rules"), zt::read_file(d / "root-j1" + kOpts + ".rules"));
        // The pd database is the same file for every job count; in parts, it is the one of
        // the same parts.
        if (how.size() == 1) {
            // Builds with a single argument are those with just a job count, here -j1, -j3 and
            // -j16.
            EXPECT_EQ(zt::read_file(root + kOpts + ".rules.v2"), zt::read_file(d / "root-j1" + kOpts + ".rules.v2"));
        }
        // builds[4] is -j16 with parts of 7, set against -j1 with the same parts. Inserting a
        // build before it would shift this index.
        if (how == builds[4]) {
            EXPECT_EQ(zt::read_file(root + kOpts + ".rules.v2"),
                      zt::read_file(d / "root-j1--split-above7" + kOpts + ".rules.v2"));
        }
        std::string json = replay(root, d / "calls.jsonl", d / ("out" + name + ".json"));
        // Every call fires the rule it was made for: the verdicts are not vacuous.
        EXPECT_EQ(call_rules(json), expected);
        if (first_json.empty())
            first_json = json;
        // The whole JSON text is compared, so a difference in any other field of the results fails
        // as well, not just one in the rule ids.
        EXPECT_EQ(json, first_json);
    }
}

// Two functions whose parameter databases are the same patterns under two names, or differ by
// one pattern that never matches (so that each is compiled on its own).
std::string twin_source(bool identical)
{
    // The text begins with a line break and six spaces so that it continues the list of the second
    // database as one more item. It wants exactly 40 digits between its words, which no call in
    // the trace has.
    std::string extra = identical ? "" : "\n      - {match: 'never-[0-9]{40}-here', bit: other}";
    // The two records use different ids for the same bits, 11 and 12 against 21 and 22, so a
    // verdict also shows whose record was used when both share one stored database.
    return R"(functions:
  - {name: eval, letter: e, flags: 0x9}
  - {name: assert, letter: a, flags: 0x9}
pd_database:
  signature: 7
  bits: [decode, other]
  initial_bits: [active]
  groups:
    all: {id: 1, always: true}
  databases:
    first:
      - {match: 'base64_decode\s*\(', bit: decode}
      - {match: 'gzinflate', bit: other, confirm: '[\s\S]*?gzinflate\s*\(', confirm_options: [dotall]}
    second:
      - {match: 'base64_decode\s*\(', bit: decode}
      - {match: 'gzinflate', bit: other, confirm: '[\s\S]*?gzinflate\s*\(', confirm_options: [dotall]})" +
           extra + R"(
  records:
    eval:
      params_database: first
      candidates:
        - {id: 11, group: all, when: [decode]}
        - {id: 12, group: all, when: [other]}
    assert:
      params_database: second
      candidates:
        - {id: 21, group: all, when: [decode]}
        - {id: 22, group: all, when: [other]}
)";
}

TEST(PackJobs, DatabasesWithTheSamePatternsAreStoredOnceAndAnswerAsTwo)
{
    zt::TempDir d;
    // The T delimiter is needed because the parameters contain a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    zt::write_file(d / "calls.jsonl", R"T({"kind":"request","script":"/var/www/a.php"}
{"kind":"call","function":"eval","params":["base64_decode ('eA==')"]}
{"kind":"call","function":"assert","params":["base64_decode('eA==')"]}
{"kind":"call","function":"eval","params":["gzinflate ("]}
{"kind":"call","function":"assert","params":["x gzinflate("]}
{"kind":"call","function":"assert","params":["gzinflate only"]}
{"kind":"call","function":"eval","params":["strlen('x')"]}
)T");
    std::vector<std::string> jsons;
    std::vector<size_t> sizes;
    // The identical pair goes first, so index 0 of sizes and jsons is the shared build and index 1
    // the one with two databases.
    for (bool identical : {true, false}) {
        SCOPED_TRACE(identical ? "identical" : "apart");
        std::string src = d / (identical ? "same.yaml" : "apart.yaml");
        std::string root = d / (identical ? "same" : "apart");
        zt::write_file(src, twin_source(identical));
        zt::RunResult p = run_tool(ZARN_PACK, {"--only", "pd", src, root});
        ASSERT_EQ(p.status, 0) << p.err;
        sizes.push_back(zt::read_file(root + kOpts + ".rules.v2").size());
        std::string json = replay(root, d / "calls.jsonl", d / (identical ? "same.json" : "apart.json"));
        // Calls 1 and 2 set decode and give 11 and 21, calls 3 and 4 set other and give 12 and 22.
        // "gzinflate only" matches the pattern but not its confirm, which wants a parenthesis, so
        // it gives 0, as does the strlen call.
        EXPECT_EQ(call_rules(json), (std::vector<std::string>{"11", "21", "12", "22", "0", "0"}));
        jsons.push_back(json);
    }
    EXPECT_EQ(jsons[0], jsons[1]);
    // One Hyperscan database fewer in the file (each is some kilobytes).
    EXPECT_LT(sizes[0] + 1000, sizes[1]);
}

// Databases in parts answer as whole ones, also for the scans that stop at the first match
// (the exclude and domain databases) and for confirmed patterns.
TEST(PackJobs, DatabasesInPartsAnswerAsWholeOnes)
{
    zt::TempDir d;
    // The databases hold 4, 3 and 3 patterns, so the thresholds 2 and 1 used below are under the
    // size of each of them.
    zt::write_file(d / "pack.yaml", R"(functions:
  - {name: fopen, letter: f, flags: 0x488}
  - {name: eval, letter: e, flags: 0x208}
pd_database:
  signature: 9
  bits: [php_file, decode]
  initial_bits: [active, arg_not_excluded, script_not_excluded]
  groups:
    all: {id: 1, always: true}
  databases:
    params:
      - {match: '\.php$', bit: php_file}
      - {match: 'base64_decode', bit: decode}
      - {match: 'gzinflate', bit: decode, confirm: '[\s\S]*?gzinflate\s*\(', confirm_options: [dotall]}
      - {match: 'str_rot13\(', bit: decode}
    excl:
      - {match: '^/var/www/vendor/'}
      - {match: '^/var/www/cache/'}
      - {match: '/safe-[0-9]+/', confirm: '[\s\S]*?/safe-[0-9]+/[a-z]'}
    doms:
      - {match: '^pastebin\.com$'}
      - {match: '^evil\.example$'}
      - {match: '^transfer\.sh$'}
  exclude_database: excl
  domain_database: doms
  records:
    fopen:
      params_database: params
      candidates:
        - {id: 1, group: all, when: [domain_listed]}
        - {id: 2, group: all, when: [php_file, arg_not_excluded]}
        - {id: 3, group: all, when: [php_file, arg_excluded]}
    eval:
      params_database: params
      candidates:
        - {id: 4, group: all, when: [decode, script_not_excluded]}
        - {id: 5, group: all, when: [decode]}
)");
    // A request line sets the script for the calls after it. The second one moves to a script
    // under /var/www/cache/, which excl matches.
    zt::write_file(d / "calls.jsonl", R"T({"kind":"request","script":"/var/www/site/a.php"}
{"kind":"call","function":"fopen","params":["/var/www/site/x.php"]}
{"kind":"call","function":"fopen","params":["/var/www/vendor/x.php"]}
{"kind":"call","function":"fopen","params":["/var/www/site/x.php","https://transfer.sh/get/1"]}
{"kind":"call","function":"fopen","params":["/var/www/safe-12/a.php"]}
{"kind":"call","function":"fopen","params":["/var/www/safe-12/.php"]}
{"kind":"call","function":"eval","params":["base64_decode('eA==')"]}
{"kind":"call","function":"eval","params":["gzinflate only"]}
{"kind":"call","function":"eval","params":["x gzinflate("]}
{"kind":"request","script":"/var/www/cache/page.php"}
{"kind":"call","function":"eval","params":["str_rot13('x')"]}
{"kind":"call","function":"fopen","params":["/var/www/cache/p.php","evil.example"]}
)T");
    std::string whole;
    // "none" comes first so that the undivided databases supply the reference JSON.
    for (const char *split : {"none", "2", "1"}) {
        SCOPED_TRACE(split);
        std::string root = d / (std::string("root-") + split);
        zt::RunResult p = run_tool(ZARN_PACK, {"--only", "pd", "--split-above", split, d / "pack.yaml", root});
        ASSERT_EQ(p.status, 0) << p.err;
        std::string json = replay(root, d / "calls.jsonl", d / (std::string("out-") + split + ".json"));
        // Call 3 gives 1 and not 2, although x.php also meets candidate 2, because transfer.sh is
        // listed. Under /safe-12/, a.php passes the confirm and is excluded (3), while .php has no
        // letter after the slash and is not (2). In the second request the script is excluded, so
        // candidate 4 fails and str_rot13 gives 5.
        EXPECT_EQ(call_rules(json), (std::vector<std::string>{"2", "3", "1", "3", "2", "4", "0", "4", "5", "1"}));
        if (whole.empty())
            whole = json;
        EXPECT_EQ(json, whole);
    }
    // Parts do make a different file.
    EXPECT_NE(zt::read_file(d / "root-1" + kOpts + ".rules.v2"), zt::read_file(d / "root-none" + kOpts + ".rules.v2"));
}

TEST(PackJobs, BadJobCountsAreUsageErrors)
{
    zt::TempDir d;
    zt::write_file(d / "p.yaml", "functions:\n  - {name: eval, letter: e}\n");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Both spellings, attached and separate, are tried with good and bad values. The bare --jobs
    // is not last on the command line: the appended --only follows it and is no number either.
    const Case cases[] = {
        {{"-j", "0"}, 2},   {{"-j0"}, 2},      {{"-jx"}, 2},        {{"--jobs", "-3"}, 2},
        {{"-j", "4x"}, 2},  {{"--jobs"}, 2},   {{"-j", "2000"}, 2}, {{"-j", "1"}, 0},
        {{"-j12"}, 0},      {{"--jobs", "3"}, 0},
        {{"--split-above", "0"}, 2}, {{"--split-above", "x"}, 2}, {{"--split-above", "12y"}, 2},
        {{"--split-above", "none"}, 0}, {{"--split-above", "5"}, 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--only", "rules", d / "p.yaml", d / "out"});
        zt::RunResult r = run_tool(ZARN_PACK, args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        if (c.status == 2) {
            // The usage text ties the failure to the command line, which the status alone would
            // not show.
            EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
