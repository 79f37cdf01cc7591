// The walk's memo of pattern answers: a tagged argument or script pattern that already ran
// over the same bytes answers from the memo. These cases drive the memo where a few random
// calls do not: past its room (it empties itself and starts again), past the length it
// keeps, past the number of pattern classes it keeps, and across script changes of texts
// that differ in one byte or in length only. Every answer is compared with what the rules
// say, and with the recognizer that tests the rule on its own, without the walk.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_index.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "test_support.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

class WalkMemo : public ::testing::TestWithParam<bool> {
protected:
    zt::TempDir dir;

    void load(const std::string &source)
    {
        packer::PackOptions o;
        o.outroot = dir.path();
        o.only = {"rules"};
        packer::write_pack(YAML::Load(source), o);
        std::ofstream(dir.path() + ZARN_PATH_LOCK_FILE) << "";
        ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
        zarn_set_rules_jit(GetParam() ? 1 : 0);
        ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
        zarn_set_rules_jit(0);
        ASSERT_NE(rule_index_for(global_copy), nullptr);
        ASSERT_NE(rule_index_for(global_copy)->memo_on, 0) << "the rule set's patterns are not remembered";
    }

    void TearDown() override
    {
        zarn_free_global_copy();
        zarn_free_func_params_new();
        cur_php_fname[0] = '\0';
        cur_php_fname_len = 0;
        zarn_set_root(nullptr);
    }

    // The rule id the chain answers for a call of func (0: none), checked against the
    // recognizer over every rule of the set, one by one.
    int32_t check(const char *func, char letter, const std::vector<std::string> &params, const std::string &script)
    {
        zarn_free_func_params_new();
        for (const std::string &p : params)
            zarn_add_func_param_new(p.data(), p.size(), nullptr);
        snprintf(cur_php_fname, sizeof cur_php_fname, "%s", script.c_str());
        cur_php_fname_len = strlen(cur_php_fname);
        char subject[3] = {letter, '|', '\0'};
        check_result got;
        zarn_check_chain(0, &got, 0, func, subject, 2, 0, 0);
        int32_t want = 0;
        for (const uint8_t *g = global_copy_root_groups(global_copy); g && want == 0; g = rule_group_next(g))
            for (const uint8_t *it = rule_group_items(g); it && want == 0; it = rule_group_item_next(it)) {
                char fresh[3] = {letter, '|', '\0'};
                if (zarn_default_recognizer_rule_match(rule_group_item_rule(it), fresh, 2, func))
                    want = (int32_t)rule_id(rule_group_item_rule(it));
            }
        EXPECT_EQ(got.verdict ? got.rule_id : 0, want) << func << " " << (params.empty() ? "" : params[0]) << " in "
                                                       << script;
        return got.verdict ? got.rule_id : 0;
    }
};

const char kFunctions[] = "functions:\n  - {name: include, letter: i}\n  - {name: fopen, letter: f}\n";

TEST_P(WalkMemo, AnswersStayRightAfterTheMemoFillsAndStartsAgain)
{
    load(std::string(kFunctions) + R"(
rules:
  - {id: 501, message: upload, subject: {first: i}, functions: [include], arg0: {regex: '/up/[^/]*\.php$'}}
  - {id: 502, message: hidden, subject: {first: i}, functions: [include], arg0: {regex: '/\.[^/]*$'}}
groups:
  - {id: 1, name: g, always: true, rules: [501, 502]}
)");
    rule_index *index = rule_index_for(global_copy);
    // More distinct texts than the memo holds, then the same again: the second round meets
    // texts remembered, texts forgotten when it emptied, and texts remembered since.
    const int n = RULE_MEMO_SLOTS + 500;
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < n; i++) {
            std::string path = i % 7 == 0   ? "/var/www/up/f" + std::to_string(i) + ".php"
                               : i % 11 == 0 ? "/var/www/a/.f" + std::to_string(i)
                                             : "/var/www/a/up/b" + std::to_string(i) + "/c.php";
            int32_t want = i % 7 == 0 ? 501 : i % 11 == 0 ? 502 : 0;
            ASSERT_EQ(check("include", 'i', {path}, "/var/www/a/index.php"), want) << path;
        }
    EXPECT_LE(index->memo_slots_used, RULE_MEMO_SLOTS / 4 * 3);
    EXPECT_GT(index->memo_slots_used, 0u);
}

TEST_P(WalkMemo, TextsAroundTheLongestRememberedAndTextsThatDifferOnlyInLength)
{
    load(std::string(kFunctions) + R"(
rules:
  - {id: 511, message: php at the end, subject: {first: i}, functions: [include], arg0: {regex: '/up/.*\.php$'}}
  - {id: 512, message: script, subject: {first: f}, functions: [fopen], script: {regex: '/up/.*\.php$'}}
groups:
  - {id: 1, name: g, always: true, rules: [511, 512]}
)");
    for (int round = 0; round < 3; round++) {
        // Parameters, up to the longest a call captures (1024 bytes).
        for (int len : {8, 500, 1000, 1023}) {
            std::string match = "/up/" + std::string((size_t)len - 8, 'a') + ".php";
            std::string miss = match.substr(0, match.size() - 1);  // ".ph": one byte shorter
            std::string longer = match + "s";                      // ".phps"
            ASSERT_EQ(match.size(), (size_t)len);
            EXPECT_EQ(check("include", 'i', {match}, "/s.php"), 511);
            EXPECT_EQ(check("include", 'i', {miss}, "/s.php"), 0);
            EXPECT_EQ(check("include", 'i', {longer}, "/s.php"), 0);
        }
        // Script names around the longest text the memo keeps, and far beyond it.
        for (int len : {RULE_MEMO_TEXT - 1, RULE_MEMO_TEXT, RULE_MEMO_TEXT + 1, 3000}) {
            std::string match = "/up/" + std::string((size_t)len - 8, 'b') + ".php";
            ASSERT_EQ(match.size(), (size_t)len);
            EXPECT_EQ(check("fopen", 'f', {"/x"}, match), 512);
            EXPECT_EQ(check("fopen", 'f', {"/x"}, match.substr(0, match.size() - 1)), 0);
            EXPECT_EQ(check("fopen", 'f', {"/x"}, match + "s"), 0);
        }
    }
}

TEST_P(WalkMemo, MorePatternsThanTheMemoKeepsClassesFor)
{
    std::string source = std::string(kFunctions) + "rules:\n";
    std::string items;
    const int count = RULE_MEMO_CLASSES + 10;
    for (int k = 0; k < count; k++) {
        source += "  - {id: " + std::to_string(600 + k) + ", message: m, subject: {first: i}, functions: [include], " +
                  "arg0: {regex: 'x" + std::to_string(k) + "y$'}}\n";
        items += (k ? ", " : "") + std::to_string(600 + k);
    }
    source += "groups:\n  - {id: 1, name: g, always: true, rules: [" + items + "]}\n";
    load(source);
    EXPECT_EQ(rule_index_for(global_copy)->memo_class_count, (uint32_t)count);
    for (int round = 0; round < 2; round++)
        for (int k = 0; k < count; k++) {
            EXPECT_EQ(check("include", 'i', {"/a/x" + std::to_string(k) + "y"}, "/s.php"), 600 + k);
            EXPECT_EQ(check("include", 'i', {"/a/x" + std::to_string(k) + "z"}, "/s.php"), 0);
        }
}

TEST_P(WalkMemo, ScriptPatternsFollowTheRunningScript)
{
    // Two rules share the script pattern (one class); the read-only opens pass the write rule
    // before any pattern runs, the others reach it.
    load(std::string(kFunctions) + R"(
rules:
  - {id: 521, message: write, subject: {first: f}, functions: [fopen], flags: [write_target], script: {regex: '/up/'}}
  - {id: 522, message: read, subject: {first: f}, functions: [fopen], script: {regex: '/up/'}, arg0: {regex: 'secret'}}
groups:
  - {id: 1, name: g, always: true, rules: [521, 522]}
)");
    const char *scripts[] = {"/var/www/up/a.php", "/var/www/uq/a.php", "/var/www/up/a.ph", "/var/www/up/a.php",
                             "/var/www/up/", "/var/www/up", ""};
    for (int round = 0; round < 2; round++)
        for (const char *script : scripts) {
            bool untrusted = strstr(script, "/up/") != nullptr;
            EXPECT_EQ(check("fopen", 'f', {"/etc/secret", "r"}, script), untrusted ? 522 : 0);
            EXPECT_EQ(check("fopen", 'f', {"/etc/other", "rb"}, script), 0);
            EXPECT_EQ(check("fopen", 'f', {"/etc/secret", "w"}, script), untrusted ? 521 : 0);
            EXPECT_EQ(check("include", 'i', {"/etc/secret"}, script), 0);
        }
}

INSTANTIATE_TEST_SUITE_P(Jit, WalkMemo, ::testing::Bool());

}  // namespace
