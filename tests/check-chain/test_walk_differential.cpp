// The rules-file walk against the walk without any of its shortcuts, over random rule sets
// and random calls.
//
// zarn_check_chain walks each group through its index (only the rules that can begin with
// the subject's first letter, one run per distinct subject pattern, the call's facts worked
// out once) and runs the patterns the builder tagged with PCRE's start-up optimisations.
// The reference here walks every rule of every taken group in order through
// zarn_default_recognizer_rule_match, which runs every pattern with the plain options and
// works every fact out again for each rule. Both must give the same result record and leave
// the subject (which a rule may mark) the same. With counting on, the chain walks every rule
// too; that walk is compared as well. Every other rule set is loaded with the JIT on.
//
// The patterns come from a pool that holds what can trip the shortcuts: caseless letters,
// alternations and classes of first letters, anchors, empty matches, backtracking-control
// verbs and callouts (never tagged), patterns that match only after the first character.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/detect/check_keys.h"
#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "test_support.h"
#include "zarn/context.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/detect.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

struct Function {
    const char *name;
    char letter;
};
const Function kFunctions[] = {{"eval", 'e'},  {"system", 'x'}, {"base64_decode", 'b'}, {"fopen", 'f'},
                               {"include", 'i'}, {"exec", 'c'},  {"assert", 'a'},        {"mail", 'm'}};
constexpr int kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];

// Subject patterns (YAML single-quoted): anchored at the newest call by the walk.
const char *const kSubjectPatterns[] = {
    "e\\|",          "x\\|",        "(?i)e\\|",        "E\\|",           "[bx]\\|",        "(?:e|b)\\|f\\|",
    "e\\|b\\|",      ".\\|e\\|",     "(?i)[a-c]\\|",     "\\w\\|",          "(*COMMIT)e\\|",   "(*PRUNE)x|b",
    "(?C1)e\\|",     "(?:)",        "e?\\|",           "(?i)X\\|b",        "b|x|e",          "\\|",
    "[^e]\\|",       "(*UTF8)e\\|", "i\\|(?:.\\|)*e",  "(?=e)e\\|",         "a\\|",           "(?i)m\\|"};
// Parameter and script patterns (not anchored).
const char *const kParamPatterns[] = {
    "tool",         "(?i)TOOL[0-9]",  "^/var/www",       "\\.php$",          "payload\\d+",   "(*COMMIT)tool",
    "(*SKIP)a|tool", "a(*THEN)b|tool", "(?C)tool",        "t(?=o)",          "[tx]ool",      "(?:)",
    "x*",           "etc/passwd",     "(?i)base64",      "o{2}l",           "\\bcat\\b",     "(*MARK:m)tool|php",
    "^$",           "index\\.php$",   "(?i)WWW",         "up.oad",          "\\s-r",         "(*ACCEPT)z"};
const char *const kScriptPatterns[] = {"/index\\.php$", "(?i)/SITE/", "upload", "(*COMMIT)site", "^/var", "(?:)"};
const char *const kParams[] = {"tool7 -opt3 /tmp/x",   "TOOL9",          "/var/www/site/index.php",
                               "../../../etc/passwd",  "cat payload12",  "aGVsbG8gd29ybGQ=",
                               "",                     "upload.php",     "x",
                               "/var/www/s/tgt/a.php", "base64_decode",  "ab",
                               "zz tool",              "r",              "rb",
                               "w",                    "mail.example.org:25", "tooo"};
const char *const kScripts[] = {"/var/www/site/index.php", "/var/www/site/upload.php", "/srv/other/x.php",
                                "/var/www/s/tgt/t.php", ""};

std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

struct Gen {
    std::mt19937 rng;
    explicit Gen(uint32_t seed) : rng(seed) {}
    int below(int n) { return (int)(rng() % (uint32_t)n); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T, size_t N>
    const T &pick(const T (&a)[N])
    {
        return a[below((int)N)];
    }
};

std::string matcher(Gen &g)
{
    if (g.chance(30))
        return std::string("{prefix: ") + quoted(std::string(g.pick(kParams)).substr(0, 3)) + "}";
    return std::string("{regex: ") + quoted(g.pick(kParamPatterns)) + "}";
}

// A random pack source: functions, targets, rules, groups and a global false-positive table.
std::string random_source(Gen &g, int rule_count, bool all_always = false)
{
    std::ostringstream s;
    s << "functions:\n";
    for (const Function &f : kFunctions)
        s << "  - {name: " << f.name << ", letter: " << f.letter << "}\n";
    s << "targets: [/var/www/s/tgt, wp-config.php]\n";
    s << "rules:\n";
    for (int i = 0; i < rule_count; i++) {
        s << "  - id: " << 1000 + i << "\n    message: rule " << i << "\n";
        int kind = g.below(10);
        if (kind < 6)
            s << "    subject: {regex: " << quoted(g.pick(kSubjectPatterns)) << "}\n";
        else if (kind < 8)
            s << "    subject: {prefix: " << quoted(std::string(1, g.pick(kFunctions).letter) + "|") << "}\n";
        else
            s << "    subject: {first: " << (g.chance(20) ? 'E' : g.pick(kFunctions).letter) << "}\n";
        if (g.chance(40))
            s << "    args: " << matcher(g) << "\n";
        if (g.chance(20))
            s << "    arg0: " << matcher(g) << "\n";
        if (g.chance(15))
            s << "    arg1: " << matcher(g) << "\n";
        if (g.chance(15))
            s << "    script: {regex: " << quoted(g.pick(kScriptPatterns)) << "}\n";
        if (g.chance(10))
            s << "    param_suffix: .php\n";
        if (g.chance(20))
            s << "    level: " << g.below(4) << "\n";
        if (g.chance(25)) {
            int first = g.below(kFunctionCount), second = (first + 1 + g.below(kFunctionCount - 1)) % kFunctionCount;
            s << "    functions: [" << kFunctions[first].name;
            if (g.chance(50))
                s << ", " << kFunctions[second].name;
            s << "]\n";
        }
        if (g.chance(20)) {
            const char *modes[] = {"skip_fp", "mark", "3", "-1", "none"};
            s << "    mark_mode: " << g.pick(modes) << "\n";
        }
        if (g.chance(8)) {
            const char *checks[] = {"dangerous", "dangerous_or_excluded", "5", "-2"};
            s << "    file_check: " << g.pick(checks) << "\n";
        }
        if (g.chance(10))
            s << "    param_set: [.php, passwd]\n";
        if (g.chance(15)) {
            const char *flags[] = {"[script_target]", "[param_target]", "[write_target]", "3", "16", "-4", "6"};
            s << "    flags: " << g.pick(flags) << "\n";
        }
        if (g.chance(5))
            s << "    mail_check: true\n";
    }
    s << "  - {id: 999, message: every eval, subject: {prefix: 'e|'}}\n";
    s << "groups:\n";
    int groups = 1 + g.below(4);
    for (int k = 0; k < groups; k++) {
        s << "  - {id: " << k + 1 << ", name: g" << k << ", always: " << (all_always || g.chance(50) ? "true" : "false")
          << ", rules: [";
        int n = 1 + g.below(rule_count);
        for (int j = 0; j < n; j++)
            s << (j ? ", " : "") << 1000 + g.below(rule_count);
        s << "]}\n";
    }
    // Last, a group whose one rule fires for every eval call the groups before let pass.
    s << "  - {id: 99, name: last, always: true, rules: [" << 999 << "]}\n";
    s << "false_positives:\n  /site/index.php: [{subject: " << quoted(g.pick(kSubjectPatterns)) << "}]\n";
    return s.str();
}

struct Call {
    const Function *function;
    std::vector<std::string> params;
    std::string script;
    std::string subject;
    int level;
    int key;
};

Call random_call(Gen &g)
{
    Call c;
    c.function = &kFunctions[g.below(kFunctionCount)];
    int n = g.below(4);
    for (int i = 0; i < n; i++)
        c.params.push_back(g.pick(kParams));
    c.script = g.pick(kScripts);
    // The letter queue: the call's letter first, then earlier calls, some of them marked.
    c.subject = std::string(1, g.chance(10) ? (char)toupper(c.function->letter) : c.function->letter) + "|";
    int earlier = g.below(4);
    for (int i = 0; i < earlier; i++) {
        char l = g.pick(kFunctions).letter;
        c.subject += std::string(1, g.chance(20) ? (char)toupper(l) : l) + "|";
    }
    c.level = g.below(4);
    c.key = g.below(5);
    return c;
}

void set_call(const Call &c)
{
    zarn_free_func_params_new();
    for (const std::string &p : c.params)
        zarn_add_func_param_new(p.data(), p.size(), nullptr);
    snprintf(cur_php_fname, sizeof cur_php_fname, "%s", c.script.c_str());
    cur_php_fname_len = strlen(cur_php_fname);
}

void record(check_result *r, const uint8_t *rule)
{
    uint64_t id = rule_id(rule);
    if (rule_action(rule) == 1 || (id >= 80000 && id <= 119999))
        r->rule_class = 1;
    if (rule_action(rule) != 4 && rule_file_check(rule) == 2)
        r->rule_class = 2;
    r->verdict = 1;
    r->recognizer_code = 4;
    r->rule_id = (int32_t)(uint32_t)id;
    r->message = rule_message(rule);
    r->recognizer = "Common recognizer";
}

// The walk without shortcuts: every rule of every taken group, in order.
void reference_walk(check_result *r, const Call &c, char *subject)
{
    memset(r, 0, sizeof *r);
    for (const uint8_t *g = global_copy_root_groups(global_copy); g; g = rule_group_next(g)) {
        if (!((c.key > 0 && (uint32_t)c.key == rule_group_id(g)) || rule_group_always(g)))
            continue;
        for (const uint8_t *it = rule_group_items(g); it; it = rule_group_item_next(it)) {
            const uint8_t *rule = rule_group_item_rule(it);
            if (!rule || c.level > rule_level(rule) || (rule_flags(rule) & 8))
                continue;
            if (zarn_default_recognizer_rule_match(rule, subject, c.subject.size(), c.function->name)) {
                record(r, rule);
                if (r->rule_id > 119999 || zarn_is_rce_logger_log_mode() == 1) {
                    r->recognizer_code = 5;
                    r->recognizer = "Internal recognizer";
                }
                return;
            }
        }
    }
}

std::string describe(const check_result &r)
{
    return "verdict " + std::to_string(r.verdict) + " rule " + std::to_string(r.rule_id) + " class " +
           std::to_string(r.rule_class) + " code " + std::to_string(r.recognizer_code);
}

bool same(const check_result &a, const check_result &b)
{
    return a.verdict == b.verdict && a.rule_id == b.rule_id && a.rule_class == b.rule_class &&
           a.recognizer_code == b.recognizer_code && a.message == b.message;
}

class WalkDifferential : public ::testing::TestWithParam<uint32_t> {};

TEST_P(WalkDifferential, SameResultsAsTheWalkWithoutShortcuts)
{
    Gen g(GetParam());
    zt::TempDir dir;
    std::string source = random_source(g, 8 + g.below(40));
    packer::PackOptions o;
    o.outroot = dir.path();
    o.only = {"rules"};
    o.mmap = g.chance(50);
    packer::write_pack(YAML::Load(source), o);
    std::ofstream(dir.path() + ZARN_PATH_LOCK_FILE) << "";
    ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
    // Every other seed loads with the JIT for the patterns that may use it.
    bool jit = GetParam() % 2 == 0;
    zarn_set_rules_jit(jit);
    ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
    zarn_set_rules_jit(0);
    ASSERT_EQ(database_version, 0);

    int fired = 0;
    for (int n = 0; n < 300; n++) {
        Call c = random_call(g);
        set_call(c);
        std::vector<char> want_subject(c.subject.begin(), c.subject.end()), got_subject = want_subject,
                                                                             counted_subject = want_subject;
        want_subject.push_back('\0');
        got_subject.push_back('\0');
        counted_subject.push_back('\0');
        check_result want, got, counted;
        reference_walk(&want, c, want_subject.data());
        zarn_check_chain(0, &got, 0, c.function->name, got_subject.data(), c.subject.size(), c.level, c.key);
        zarn_counter_saver_set_active(1, 1);
        zarn_check_chain(0, &counted, 0, c.function->name, counted_subject.data(), c.subject.size(), c.level, c.key);
        zarn_counter_saver_set_active(0, 0);
        zarn_counter_saver_reset();
        fired += want.verdict;
        std::string where = "seed " + std::to_string(GetParam()) + (jit ? " (JIT)" : "") + ", call " + std::to_string(n) + ": " +
                            c.function->name + " subject " + c.subject + " level " + std::to_string(c.level) +
                            " key " + std::to_string(c.key) + "\n" + source;
        ASSERT_TRUE(same(want, got)) << "want " << describe(want) << ", got " << describe(got) << " at " << where;
        ASSERT_TRUE(same(want, counted)) << "counting on: want " << describe(want) << ", got " << describe(counted)
                                         << " at " << where;
        ASSERT_EQ(std::string(want_subject.data()), std::string(got_subject.data())) << "marking differs at " << where;
        ASSERT_EQ(std::string(want_subject.data()), std::string(counted_subject.data())) << where;
    }
    // Some calls fire (at least the last group's eval rule does) and some do not.
    EXPECT_GT(fired, 0);
    EXPECT_LT(fired, 300);
    zarn_free_global_copy();
    zarn_free_func_params_new();
    zarn_set_root(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WalkDifferential, ::testing::Range(1u, 41u));

// A list of keys answers as the keys asked one by one over the same subject (which a rule
// may mark on the way), also where every group is marked always and the walk stops after
// the first key.
class KeyListDifferential : public ::testing::TestWithParam<uint32_t> {};

TEST_P(KeyListDifferential, AnswersAsTheKeysAskedOneByOne)
{
    Gen g(GetParam());
    zt::TempDir dir;
    std::string source = random_source(g, 8 + g.below(30), GetParam() % 2 == 0);
    packer::PackOptions o;
    o.outroot = dir.path();
    o.only = {"rules"};
    packer::write_pack(YAML::Load(source), o);
    std::ofstream(dir.path() + ZARN_PATH_LOCK_FILE) << "";
    ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
    ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
    for (int n = 0; n < 200; n++) {
        Call c = random_call(g);
        set_call(c);
        const int32_t keys[3] = {c.key, g.below(5), g.below(100)};
        std::vector<char> want_subject(c.subject.begin(), c.subject.end()), got_subject = want_subject;
        want_subject.push_back('\0');
        got_subject.push_back('\0');
        check_result want, got;
        int want_at = -1;
        for (int k = 0; k < 3 && want_at < 0; k++) {
            zarn_check_chain(0, &want, 0, c.function->name, want_subject.data(), c.subject.size(), c.level, keys[k]);
            if (want.verdict)
                want_at = k;
        }
        int got_at = chain_check_keys(&got, 0, c.function->name, got_subject.data(), c.subject.size(), c.level, keys, 3);
        std::string where = "seed " + std::to_string(GetParam()) + ", call " + std::to_string(n) + ": " +
                            c.function->name + " subject " + c.subject + "\n" + source;
        ASSERT_EQ(got_at, want_at) << where;
        ASSERT_TRUE(same(want, got)) << "want " << describe(want) << ", got " << describe(got) << " at " << where;
        ASSERT_EQ(std::string(want_subject.data()), std::string(got_subject.data())) << where;
    }
    zarn_free_global_copy();
    zarn_free_func_params_new();
    zarn_set_root(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeyListDifferential, ::testing::Range(1u, 21u));

// A rule that marks the call without firing (its false-positive check drops the hit) makes the
// next key walk again over the marked letter, even when every group is marked always: the
// rule for the marked letter comes first in the group, so only the second key reaches it.
TEST(KeyLists, AMarkWithoutAHitSendsTheNextKeyOverTheMarkedLetter)
{
    zt::TempDir dir;
    std::string source = R"(
functions:
  - {name: eval, letter: e}
rules:
  - {id: 701, message: marked eval, subject: {first: E}}
  - id: 702
    message: marks eval
    subject: {first: e}
    mark_mode: mark
    false_positives: {/site/index.php: [{subject: 'E'}]}
groups:
  - {id: 1, name: g, always: true, rules: [701, 702]}
)";
    packer::PackOptions o;
    o.outroot = dir.path();
    o.only = {"rules"};
    packer::write_pack(YAML::Load(source), o);
    std::ofstream(dir.path() + ZARN_PATH_LOCK_FILE) << "";
    ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
    ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
    Call c{&kFunctions[0], {}, "/var/www/site/index.php", "e|", 0, 0};
    set_call(c);
    const int32_t keys[2] = {0, 1};
    char subject[] = "e|";
    check_result got;
    EXPECT_EQ(chain_check_keys(&got, 0, "eval", subject, 2, 0, keys, 2), 1);
    EXPECT_EQ(got.rule_id, 701);
    EXPECT_STREQ(subject, "E|");
    zarn_free_global_copy();
    zarn_free_func_params_new();
    zarn_set_root(nullptr);
}

}  // namespace
