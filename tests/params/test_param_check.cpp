// The hooked-function test, the parameter flags and the parameter check, over rule sets
// written by the builder and loaded the way a process loads them.
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "params_fixture.h"
#include "rules/region_builder.h"
#include "test_support.h"
#include "zarn/brp.h"
#include "zarn/debug_log.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

// Some domains are picked for the parameter cases: x.io is four bytes long, one short of what gets
// looked up; abc is shorter than the name looked up before it; and qrszzzzz.net is what qrs would
// become if the tail of zzzzzzzz.net stayed behind it.
const char kRules[] = R"(
signature: 7
functions:
  - {name: eval, letter: e, param_flags: 4}
  - {name: fopen, letter: f, param_flags: 2}
  - {name: system, letter: x, flags: 0x21C, param_flags: 6}
  - {name: mail, letter: m, flags: 0x811}
  - {name: base64_decode, letter: b}
  - {name: wide, letter: w, param_flags: 0x4f}
domains:
  - pastebin.com
  - paste.ee
  - x.io
  - abc
  - qrszzzzz.net
param_patterns:
  - pattern: 'php://input'
  - pattern: '(?i)(wget|curl)\s'
    rce_log: true
  - pattern: 'z'
rules:
  - {id: 1, message: any, subject: {prefix: "e|"}}
)";

// How a rule set reaches the process.
enum class Source { read, mapped };

// Runs each test twice, with the rules read into memory and with them mapped. The loaded copy, the
// root path and the parameter buffers outlive a test, so SetUp and TearDown both reset them.
class RuleSetTest : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override
    {
        zarn_free_global_copy();
        ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
        ptest::reset_buffers();
        rce_log_mode = 0;
    }
    void TearDown() override
    {
        zarn_free_global_copy();
        zarn_set_root(nullptr);
        ptest::reset_buffers();
        rce_log_mode = 0;
    }
    // Writes the pack and loads it as the standard rules file.
    void load(const char *source, const std::set<std::string> &only = {"rules"})
    {
        packer::PackOptions o;
        o.outroot = dir.path();
        o.mmap = GetParam() == Source::mapped;
        o.only = only;
        zt::write_file(dir.path() + ZARN_PATH_LOCK_FILE, "");
        {
            // The mmap dump's address range stays reserved until right before the load, so
            // that nothing of this process (the sanitizers' allocators in particular) settles
            // there first: the lock file is written before.
            packer::MmapPlaces places;
            packer::write_pack(YAML::Load(source), o);
        }
        ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
        // The release function tells which way the rules came in, so a mapped run that had loaded
        // the plain dump instead would stop here.
        ASSERT_EQ(global_copy_release, o.mmap ? mmapdumpfile_free : free);
    }
    zt::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Sources, RuleSetTest, ::testing::Values(Source::read, Source::mapped),
                         [](const ::testing::TestParamInfo<Source> &i) {
                             return std::string(i.param == Source::read ? "Read" : "Mapped");
                         });

// ---- Hooked functions and their flags ----------------------------------------------------------

TEST_P(RuleSetTest, HookedFunctions)
{
    load(kRules);
    struct Case {
        const char *name;
        const char *info;  // three bytes, or null when the function is not hooked
        int flags;
    };
    // The bytes are the letter, a byte that is 'd' for the two entries with flags and '0' for the
    // others, and '0' plus the parameter flags. For wide that is 0x30 + 0x4f = 0x7f; for mail, 'P'
    // is 0x50, which reads back as 32. system has both fields, and its param_flags decide the
    // third byte.
    const Case cases[] = {
        {"eval", "e04", 4},
        {"fopen", "f02", 2},
        {"system", "xd6", 6},
        {"mail", "mdP", 32},  // no param_flags: the byte the pd flags give
        {"base64_decode", "b00", 0},
        {"wide", "w0\x7f", 79},
        {"unknown", nullptr, 0},
        {"", nullptr, 0},
        {"EVAL", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The two extra bytes show a write past the third, and the filler shows a write for a name
        // that is not hooked.
        char out[5] = {'#', '#', '#', '#', '#'};
        char *got = zarn_is_function_hooked(c.name, out);
        if (!c.info) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(std::string(out, 5), "#####") << "out is untouched";
            continue;
        }
        ASSERT_EQ(got, out);
        EXPECT_EQ(std::string(out, 3), std::string(c.info, 3));
        EXPECT_EQ(std::string(out + 3, 2), "##") << "no terminator is added";
        EXPECT_EQ(zarn_get_params_flags(out), c.flags);
    }
}

// The flags are the third byte, read as a signed char, minus 0x30: 0x40 gives 64 - 48 = 16, and
// 0x80 gives -128 - 48 = -176. The result is not clamped, so it may be negative.
TEST(ParamsFlags, ThirdInfoByte)
{
    struct Case {
        const char *name;
        const char info[3];
        int flags;
    };
    const Case cases[] = {
        {"pd-derived 16", {'a', 'd', 0x40}, 16},
        {"digit", {'a', '0', '6'}, 6},
        {"zero", {'a', '0', '0'}, 0},
        {"below zero", {'a', '0', '/'}, -1},
        {"highest builder value", {'a', '0', 0x7f}, 79},
        {"high bit read as signed", {'a', '0', (char)0x80}, -128 - 0x30},
        {"first bytes do not count", {(char)0xff, (char)0xff, '2'}, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zarn_get_params_flags(c.info), c.flags) << c.name;
}

// ---- The parameter check --------------------------------------------------------------------

// One captured parameter: its bytes and the length passed (the text's own by default).
struct Param {
    // The constructors are implicit, which lets the case table list plain strings. This one stops
    // at the first NUL; text with NULs inside has to come as a std::string.
    Param(const char *t) : text(t), len(text.size()) {}
    Param(std::string t) : text(std::move(t)), len(text.size()) {}
    Param(std::string t, uint64_t n) : text(std::move(t)), len(n) {}
    // text must stay declared before len: members are initialised in declaration order, and len is
    // taken from text.size() after the argument has been moved from.
    std::string text;
    uint64_t len;
};

struct CheckCase {
    const char *name;
    int flags;
    std::vector<Param> params;
    bool marked;  // the letter is upper-cased
    int rce_log;  // rce_log_mode afterwards (it starts at 0)
};

// Places the tail after n copies of text: with n = 9 it is the tenth parameter, the last that can
// be captured, and with n = 10 the eleventh, which is refused.
std::vector<Param> repeat(const char *text, int n, std::vector<Param> tail = {})
{
    std::vector<Param> out((size_t)n, Param(text));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

const std::vector<CheckCase> &check_cases()
{
    static const std::vector<CheckCase> cases = {
        {"flags 0", 0, {"php://input", "http://pastebin.com/"}, false, 0},
        {"pattern", 4, {"php://input"}, true, 0},
        {"pattern marked for the RCE log", 4, {"curl http://host/x"}, true, 1},
        {"patterns are anchored", 4, {"run php://input"}, false, 0},
        {"one-byte parameters are not tried", 4, {"z", "z", "a"}, false, 0},
        {"two bytes are tried", 4, {"z", "zz"}, true, 0},
        {"parameters in order, each against every pattern", 4, {"wget x", "php://input"}, true, 1},
        {"the first match ends the check", 4, {"php://input", "wget x"}, true, 0},
        {"only the recorded length is matched", 4, {Param("php://input", 10)}, false, 0},
        {"the tenth parameter is tried", 4, repeat("aa", 9, {"php://input"}), true, 0},
        {"an eleventh parameter was never captured", 4, repeat("aa", 10, {"php://input"}), false, 0},
        {"flag 4 does not look up domains", 4, {"http://pastebin.com/"}, false, 0},
        {"domain", 2, {"http://pastebin.com/raw/1"}, true, 0},
        {"domain after www.", 2, {"www.paste.ee"}, true, 0},
        {"domain before a port", 2, {"tcp://paste.ee:80"}, true, 0},
        {"a later parameter's domain", 2, {"hello", "http://pastebin.com"}, true, 0},
        {"four bytes are not looked up", 2, {"x.io"}, false, 0},
        {"five bytes are", 2, {"x.io/"}, true, 0},
        {"unknown domain", 2, {"http://example.com/"}, false, 0},
        {"flag 2 does not run patterns", 2, {"curl http://host/"}, false, 0},
        {"short name after a longer one", 2, {"http://pastebin.org/", "xx://abc"}, true, 0},
        {"no tail of an earlier name", 2, {"http://zzzzzzzz.net/", "yy://qrs"}, false, 0},
        {"short name cut by a NUL after a longer one", 2, {"http://pastebin.org/", std::string("abc\0\0", 5)}, true, 0},
        {"both: patterns first", 6, {"wget x", "http://pastebin.com"}, true, 1},
        {"both: domains when no pattern matches", 6, {"http://pastebin.com"}, true, 0},
        {"both: nothing", 6, {"hello world", "http://example.com"}, false, 0},
        {"negative flags hold every bit", -1, {"php://input"}, true, 0},
        {"pd-derived flags do nothing", 16, {"php://input", "http://pastebin.com"}, false, 0},
        {"no parameters", 6, {}, false, 0},
    };
    return cases;
}

void capture_all(const std::vector<Param> &params)
{
    // Only the count is reset, so captures start again at the first buffer. The results are not
    // checked because the case with eleven parameters relies on the last one being refused.
    zarn_free_func_params_new();
    for (const Param &p : params)
        zarn_add_func_param_new(p.text.c_str(), p.len, nullptr);
}

TEST_P(RuleSetTest, ParamCheck)
{
    load(kRules);
    // The patterns carry study data, so the check runs them with it.
    const uint8_t *first = global_copy_root_param_regexes(global_copy);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(param_regex_extra(first), nullptr);
    for (const CheckCase &c : check_cases()) {
        SCOPED_TRACE(c.name);
        capture_all(c.params);
        // Reset once for each case and not for each letter: the second pass makes the same match,
        // so it leaves the mode as the first did.
        rce_log_mode = 0;
        for (char start : {'e', 'E'}) {
            char letter[2] = {start, '|'};
            zarn_param_check(letter, nullptr, c.flags);
            EXPECT_EQ(letter[0], c.marked ? 'E' : start);
            EXPECT_EQ(letter[1], '|') << "only the letter changes";
            EXPECT_EQ(rce_log_mode, c.rce_log);
        }
        EXPECT_EQ(param_count, (int32_t)std::min<size_t>(c.params.size(), 10)) << "the check captures nothing";
    }
}

// A non-letter has no upper case; the check leaves it as it is.
TEST_P(RuleSetTest, ParamCheckOnANonLetter)
{
    load(kRules);
    // This parameter matches the first pattern, so an unchanged letter cannot come from a check
    // that found nothing.
    capture_all({"php://input"});
    char letter = '#';
    zarn_param_check(&letter, nullptr, 4);
    EXPECT_EQ(letter, '#');
}

// The RCE log mode is only ever switched on here, and only for the calling thread.
TEST_P(RuleSetTest, RceLogModeStaysOnAndPerThread)
{
    load(kRules);
    capture_all({"curl http://host/"});
    // -1 is neither mode value the test expects, so a 1 afterwards must have been stored by the
    // thread, and the join orders that store before the read. The thread checks what the main
    // thread captured, since the parameter buffers belong to the process.
    int in_thread = -1;
    std::thread t([&in_thread] {
        char letter = 'x';
        zarn_param_check(&letter, nullptr, 4);
        in_thread = rce_log_mode;
    });
    t.join();
    EXPECT_EQ(in_thread, 1);
    EXPECT_EQ(rce_log_mode, 0) << "another thread's match does not touch this thread's mode";

    rce_log_mode = 1;
    capture_all({"php://input"});
    char letter = 'e';
    zarn_param_check(&letter, nullptr, 4);
    EXPECT_EQ(letter, 'E');
    EXPECT_EQ(rce_log_mode, 1) << "a match of an unmarked pattern does not switch the mode off";
    capture_all({"nothing"});
    // With both lookups on and nothing found, the mode must not be cleared either.
    zarn_param_check(&letter, nullptr, 6);
    EXPECT_EQ(rce_log_mode, 1);
}

// A rule set without parameter patterns or domains marks nothing.
TEST_P(RuleSetTest, EmptyListsMarkNothing)
{
    load(R"(
functions:
  - {name: eval, letter: e, param_flags: 6}
)");
    EXPECT_EQ(global_copy_root_param_regexes(global_copy), nullptr);
    capture_all({"php://input", "http://pastebin.com/"});
    char letter = 'e';
    // Flags 6 ask for both lookups, so the check has to cope with a null pattern list and with no
    // domains.
    zarn_param_check(&letter, nullptr, 6);
    EXPECT_EQ(letter, 'e');
    EXPECT_EQ(rce_log_mode, 0);
}

// ---- Without a rules file ---------------------------------------------------------------------

class WithoutRulesFile : public ptest::BuffersTest {
protected:
    // The base class clears the buffers first, and TearDown calls it last, after the rule set has
    // been freed. The directory is a member, so it still exists while TearDown runs.
    void SetUp() override
    {
        BuffersTest::SetUp();
        zarn_free_global_copy();
        ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
        rce_log_mode = 0;
    }
    void TearDown() override
    {
        zarn_free_global_copy();
        zarn_set_root(nullptr);
        rce_log_mode = 0;
        BuffersTest::TearDown();
    }
    // Under kRules either of these parameters would mark the letter with flags 6, so an unchanged
    // letter shows that the check had no lists to use.
    void expect_nothing_hooked_or_marked(const char *what)
    {
        SCOPED_TRACE(what);
        char out[3] = {'#', '#', '#'};
        EXPECT_EQ(zarn_is_function_hooked("eval", out), nullptr);
        EXPECT_EQ(std::string(out, 3), "###");
        capture_all({"php://input", "http://pastebin.com/"});
        char letter = 'e';
        zarn_param_check(&letter, nullptr, 6);
        EXPECT_EQ(letter, 'e');
        EXPECT_EQ(rce_log_mode, 0);
    }
    zt::TempDir dir;
};

TEST_F(WithoutRulesFile, NothingLoaded)
{
    ASSERT_EQ(global_copy, nullptr);
    expect_nothing_hooked_or_marked("no rule set");
}

// With the pd database in use the root is the empty one: no function dictionary, no
// parameter patterns, no domains.
TEST_F(WithoutRulesFile, PdDatabaseInUse)
{
    packer::PackOptions o;
    o.outroot = dir.path();
    o.only = {"pd"};
    // eval is listed with a letter here too, so its not being hooked comes from the root in use
    // and not from a function missing in the source.
    packer::write_pack(YAML::Load(R"(
functions:
  - {name: eval, letter: e, flags: 0x24}
pd_database:
  signature: 5
  groups: {g: {id: 3}}
  initial_bits: [active]
  records:
    eval:
      candidates: [{id: 9, group: g, when: [active]}]
)"),
                       o);
    ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
    // The expectations below hold only with the pd database in use, which version 1 tells;
    // otherwise the test is skipped, not failed.
    if (database_version != 1)
        GTEST_SKIP() << "the pd database cannot be used on this machine";
    ASSERT_EQ(global_copy, (uint8_t *)&empty_root);
    expect_nothing_hooked_or_marked("pd database");
}

}  // namespace
