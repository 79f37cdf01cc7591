// The PHP extension in a real PHP process and zarn-replay as a process give the same verdict
// for every hooked call and request start of one sequence of calls. The sequence is written
// twice from one table: as PHP code (each call wrapped so that it reports whether it ran or
// which rule blocked it) and as the replay trace of what the extension sees. Both are run on
// the example pack under a temporary tree, through each rule source.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "pack.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// One hooked call: the file whose code makes it, the PHP statement (whose value, when there
// is one, is thrown away), and what the extension hands the library: the function's name and
// the parameters as texts. WWW and OUT stand for the temporary site and output directories.
struct Call {
    const char *file;  // index, plain or pclzip (a script the whitelist trusts with eval)
    const char *php;
    const char *function;
    std::vector<std::string> params;
};

const char kB64[] = "ZWNobyAiZGVjb2RlZCBldmFsIHJhblxuIjs=";

const std::vector<Call> kCalls = {
    {"index", "base64_decode('ZWNobyAiZGVjb2RlZCBldmFsIHJhblxuIjs=')", "base64_decode", {kB64}},
    {"index", "eval('echo \"eval after decoding ran\\n\";')", "eval", {"echo \"eval after decoding ran\\n\";"}},
    {"index", "eval('return 1;')", "eval", {"return 1;"}},
    {"index", "exec('true')", "exec", {"true"}},
    {"index", "fsockopen('127.0.0.1', 25, $errno, $errstr, 1)", "fsockopen", {"127.0.0.1", "25", "", "", "1"}},
    {"index", "@fsockopen('127.0.0.1', 9, $errno, $errstr, 1)", "fsockopen", {"127.0.0.1", "9", "", "", "1"}},
    {"index", "file_put_contents('OUT/shell.php', '<?php echo 1;')", "file_put_contents",
     {"OUT/shell.php", "<?php echo 1;"}},
    {"index", "file_put_contents('OUT/notes.txt', 'hello')", "file_put_contents", {"OUT/notes.txt", "hello"}},
    {"index", "fclose(fopen('OUT/notes.txt', 'r'))", "fopen", {"OUT/notes.txt", "r"}},
    {"index", "include 'WWW/site/wp-includes/js/tinymce/plugins/wp-cache.php'", "include",
     {"WWW/site/wp-includes/js/tinymce/plugins/wp-cache.php"}},
    {"index", "include 'WWW/site/plain.php'", "include", {"WWW/site/plain.php"}},
    {"plain", "file_get_contents('OUT/notes.txt')", "file_get_contents", {"OUT/notes.txt"}},
    {"plain", "eval('return 2;')", "eval", {"return 2;"}},
    {"plain", "exec('true')", "exec", {"true"}},
    {"index", "require_once 'WWW/site/wp-admin/includes/class-pclzip.php'", "require_once",
     {"WWW/site/wp-admin/includes/class-pclzip.php"}},
    {"pclzip", "base64_decode('ZWNobyAiZGVjb2RlZCBldmFsIHJhblxuIjs=')", "base64_decode", {kB64}},
    {"pclzip", "eval('echo \"trusted eval ran\\n\";')", "eval", {"echo \"trusted eval ran\\n\";"}},
    {"index", "mail('someone@example.org', 'subject', 'text')", "mail", {"someone@example.org", "subject", "text"}},
    {"index", "assert(true)", "assert", {"1"}},
    // A parameter pattern marked for it puts the request in RCE logger mode: from here on
    // hits are logged, not blocked.
    {"index", "exec('true || curl http://127.0.0.1:9/')", "exec", {"true || curl http://127.0.0.1:9/"}},
    {"index", "fsockopen('127.0.0.1', 465, $errno, $errstr, 1)", "fsockopen", {"127.0.0.1", "465", "", "", "1"}},
};

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The temporary tree: the site, the output directory, and one root per rule source.
struct Tree {
    zt::TempDir dir;
    std::string base, www, out;

    Tree()
    {
        base = std::filesystem::canonical(dir.path()).string();
        www = base + "/www";
        out = base + "/out";
        zt::make_dirs(out);
        zt::make_dirs(www + "/site/wp-includes/js/tinymce/plugins");
        zt::make_dirs(www + "/site/wp-admin/includes");
        // As the extension's .phpt tests do: the example's paths under the tree, and its
        // "no code from /tmp" exclusion narrowed to files lying directly in /tmp.
        std::string pack = zt::read_file(std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml");
        pack = replace_all(pack, "/var/www/", www + "/");
        pack = std::regex_replace(pack, std::regex(R"(\^/\(tmp\|var/tmp\|dev/shm\)/)"), "^/(tmp|var/tmp|dev/shm)/[^/]+$");
        YAML::Node source = YAML::Load(pack);
        build(root("pd"), source, {});
        build(root("rules"), source, {"rules", "script-rules", "whitelists", "marks", "exclusions"});
        zt::write_file(www + "/site/wp-includes/js/tinymce/plugins/wp-cache.php", "<?php echo \"marked file ran\\n\";\n");
    }

    std::string root(const std::string &source) const { return base + "/root-" + source; }

    static void build(const std::string &root, const YAML::Node &source, const std::set<std::string> &only)
    {
        packer::PackOptions o;
        o.outroot = root;
        if (!only.empty())
            o.only = only;
        packer::write_pack(source, o);
        zt::write_file(root + ZARN_PATH_LOCK_FILE, "");
        zt::RunResult r = zt::run({ZARN_FILTER_COMPILER}, {{"ZARN_ROOT=" + root}});
        EXPECT_EQ(r.status, 0) << r.err;
    }

    std::string paths(const std::string &s) const { return replace_all(replace_all(s, "WWW", www), "OUT", out); }

    std::string script_of(const std::string &file) const
    {
        if (file == "index")
            return www + "/site/index.php";
        if (file == "plain")
            return www + "/site/plain.php";
        return www + "/site/wp-admin/includes/class-pclzip.php";
    }

    // Every PHP file of the sequence; index.php also defines the wrapper.
    void write_php() const
    {
        std::vector<std::string> files = {"index", "plain", "pclzip"};
        for (const std::string &f : files) {
            std::string code = "<?php\n";
            if (f == "index")
                code +=
                    "function zc(int $n, callable $f): void {\n"
                    "    try { $f(); echo \"case $n ran\\n\"; }\n"
                    "    catch (ZarnBlockedError $e) { echo \"case $n blocked \", $e->getCode(), \"\\n\"; }\n"
                    "}\n";
            for (size_t i = 0; i < kCalls.size(); ++i)
                if (f == kCalls[i].file)
                    code += "zc(" + std::to_string(i) + ", function () { " + paths(kCalls[i].php) + "; });\n";
            zt::write_file(script_of(f), code);
        }
    }

    // The trace of what the extension sees, with the request's group keys.
    std::string write_trace(const std::string &main_script) const
    {
        std::ostringstream t;
        t << json{{"kind", "request"}, {"script", main_script}, {"key", {1, 2, 3, 4}}}.dump() << "\n";
        std::string current = main_script;
        for (const Call &c : kCalls) {
            std::string file = script_of(c.file);
            if (file != current) {
                t << json{{"kind", "script"}, {"script", file}}.dump() << "\n";
                current = file;
            }
            std::vector<std::string> params;
            for (const std::string &p : c.params)
                params.push_back(paths(p));
            t << json{{"kind", "call"}, {"function", c.function}, {"params", params}}.dump() << "\n";
        }
        std::string path = base + "/trace.jsonl";
        zt::write_file(path, t.str());
        return path;
    }
};

// A hit as the extension logs it: the rule and whether the call (or request) was stopped.
struct Hit {
    int rule;
    bool blocked;
    bool operator==(const Hit &o) const { return rule == o.rule && blocked == o.blocked; }
};

std::ostream &operator<<(std::ostream &os, const Hit &h)
{
    return os << (h.blocked ? "blocked " : "logged ") << h.rule;
}

struct PhpRun {
    std::map<int, int> outcome;  // case -> 0 ran, else the blocking rule
    std::vector<Hit> hits;       // every zarn line of the log, in order
    std::vector<bool> request_hit;
    std::string text;
};

PhpRun run_php(const Tree &tree, const std::string &source, const std::string &main_script)
{
    std::string log = tree.base + "/php-" + source + ".log";
    std::remove(log.c_str());
    std::string root = tree.root(source);
    zt::RunResult r = zt::run({ZARN_PHP_BINARY, "-n", "-d", "extension=" ZARN_PHP_EXT, "-d", "zarn.root=" + root, "-d",
                               "zarn.marks_dir=" + root + "/marks", "-d", "zarn.groups=1,2,3,4", "-d",
                               "error_log=" + log, "-d", "log_errors=1", "-d", "display_errors=0", "-d",
                               "sendmail_path=/bin/true", main_script});
    PhpRun run;
    run.text = r.out + r.err;
    std::regex line(R"(^case (\d+) (ran|blocked (\d+))$)");
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            run.outcome[std::stoi(m[1])] = m[3].matched ? std::stoi(m[3]) : 0;
    }
    std::string text;
    zt::read_file(log, &text);
    std::regex hit(R"(zarn: (blocked|logged) rule (\d+) .* on (\S+) in )");
    std::istringstream lin(text);
    for (std::string l; std::getline(lin, l);) {
        std::smatch m;
        if (std::regex_search(l, m, hit)) {
            run.hits.push_back({std::stoi(m[2]), m[1] == "blocked"});
            run.request_hit.push_back(m[3] == "request");
        }
    }
    return run;
}

std::vector<json> run_replay(const Tree &tree, const std::string &source, const std::string &trace)
{
    std::string out = tree.base + "/replay-" + source + ".jsonl";
    zt::RunResult r = zt::run({ZARN_REPLAY, "--root", tree.root(source), "--json", out, "--quiet", trace});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> results;
    std::istringstream in(zt::read_file(out));
    for (std::string l; std::getline(in, l);)
        results.push_back(json::parse(l));
    return results;
}

class SameVerdicts : public ::testing::TestWithParam<const char *> {};

TEST_P(SameVerdicts, ExtensionAndReplayAgreeOnEveryCall)
{
    const std::string source = GetParam();
    Tree tree;
    tree.write_php();
    std::string main_script = tree.script_of("index");
    PhpRun php = run_php(tree, source, main_script);
    std::vector<json> replay = run_replay(tree, source, tree.write_trace(main_script));
    ASSERT_EQ(replay.size(), kCalls.size() + 1) << php.text;

    // Every call ran or was blocked in PHP as the replay's action says, by the same rule.
    std::vector<Hit> replay_hits;
    ASSERT_EQ(replay[0]["kind"], "request");
    if (replay[0]["verdict"] == 1 && replay[0]["code"] != 2)
        replay_hits.push_back({replay[0]["rule"].get<int>(), replay[0]["action"] != 0});
    int blocked = 0, logged = 0;
    for (size_t i = 0; i < kCalls.size(); ++i) {
        const json &r = replay[i + 1];
        SCOPED_TRACE("case " + std::to_string(i) + ": " + kCalls[i].php);
        ASSERT_EQ(r["kind"], "call");
        EXPECT_EQ(r["function"], kCalls[i].function);
        EXPECT_EQ(r["hooked"], true);
        ASSERT_TRUE(php.outcome.count((int)i)) << php.text;
        bool hit = r["verdict"] == 1 && r["code"] != 2;
        bool stops = hit && r["action"] != 0;
        EXPECT_EQ(php.outcome[(int)i], stops ? r["rule"].get<int>() : 0) << r.dump();
        if (hit)
            replay_hits.push_back({r["rule"].get<int>(), stops});
        blocked += stops;
        logged += hit && !stops;
    }
    // And the log holds the same hits in the same order, the logged-only ones included.
    EXPECT_EQ(php.hits, replay_hits) << php.text;
    // The sequence reaches blocked calls, a call that is only logged, and calls that run.
    EXPECT_GE(blocked, 5) << php.text;
    EXPECT_GE(logged, 1);
    EXPECT_GE((int)kCalls.size() - blocked - logged, 5);
}

// A request whose main script lies in the upload directory is stopped at its start, before
// any of its code runs; the replay's request start says the same.
TEST_P(SameVerdicts, RequestStartAgrees)
{
    const std::string source = GetParam();
    Tree tree;
    std::string script = tree.www + "/site/wp-content/uploads/2026/12/cache.php";
    zt::write_file(script, "<?php echo \"upload ran\\n\";\n");
    PhpRun php = run_php(tree, source, script);
    std::string trace = tree.base + "/request.jsonl";
    zt::write_file(trace, json{{"kind", "request"}, {"script", script}, {"key", {1, 2, 3, 4}}}.dump() + "\n");
    std::vector<json> replay = run_replay(tree, source, trace);
    ASSERT_EQ(replay.size(), 1u);
    ASSERT_EQ(replay[0]["verdict"], 1);
    EXPECT_EQ(replay[0]["rule"], 10014);
    ASSERT_EQ(php.hits.size(), 1u) << php.text;
    EXPECT_EQ(php.hits[0], (Hit{replay[0]["rule"].get<int>(), replay[0]["action"] != 0}));
    EXPECT_TRUE(php.request_hit[0]);
    EXPECT_EQ(php.text.find("upload ran"), std::string::npos) << php.text;
}

INSTANTIATE_TEST_SUITE_P(BothSources, SameVerdicts, ::testing::Values("pd", "rules"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

}  // namespace
