// A parameter longer than its 1,024-byte buffer is judged over its whole value: a payload
// behind padding fires the same rule as the bare payload, on both rule sources, through
// every check that reads parameter text (the pd database's parameter, parameter-0/1,
// transformed and exclude scans; the rules file's argument patterns, parameter suffix,
// parameter set and parameter patterns), while the buffers and their accessors keep the cut
// form.
#include "chain_fixture.h"

#include "core/detect/rule_matching.h"

namespace {

using chain::Source;

// Each rule twice, as a rules file rule and as a pd candidate of the same id; the pd side
// scans the text the rules side tests.
const char kWholePack[] = R"(
signature: 91
functions:
  - {name: system,            letter: x, flags: 0x8}
  - {name: exec,              letter: c, flags: 0x20}
  - {name: file_put_contents, letter: w, flags: 0x40}
  - {name: passthru,          letter: p, flags: 0x8}
  - {name: shell_exec,        letter: s, flags: 0x20}
  - {name: popen,             letter: o, flags: 0x80}
  - {name: eval,              letter: e, flags: 0x8, param_flags: 4}
  - {name: assert,            letter: a, flags: 0x8}
param_patterns:
  - pattern: '\s*system\('
rules:
  - {id: 901, message: Argument pattern, subject: {prefix: "x|"}, args: {regex: 'pwned'}}
  - {id: 902, message: Argument 0 pattern, subject: {prefix: "c|"}, arg0: {regex: 'pwned'}}
  - {id: 903, message: Argument 1 pattern, subject: {prefix: "w|"}, arg1: {regex: '<\?php'}}
  - {id: 904, message: Parameter suffix, subject: {prefix: "p|"}, param_suffix: '.phtml'}
  - {id: 905, message: Argument 0 decoded, subject: {prefix: "s|"}, arg0: {regex: '%70wned'}}
  - {id: 906, message: Parameter set, subject: {prefix: "o|"}, param_set: ['/evil.inc']}
  - {id: 907, message: Marked eval, subject: {prefix: "E|"}}
  - {id: 908, message: Argument prefix, subject: {prefix: "a|"}, args: {prefix: "XX"}}
groups:
  - {id: 100, name: common, always: true, rules: [901, 902, 903, 904, 905, 906, 907, 908]}
pd_database:
  signature: 91
  bits: [hit]
  initial_bits: [active, arg_not_excluded, script_not_excluded, not_read_only]
  groups:
    common: {id: 100, always: true}
  databases:
    pwned:
      - {match: 'pwned', bit: hit}
    php:
      - {match: '<\?php', bit: hit}
    phtml:
      - {match: '\.phtml$', bit: hit}
    evil:
      - {match: '/evil\.inc$', bit: hit}
    call:
      - {match: 'system\(', bit: hit}
    start:
      - {match: '^XX', bit: hit}
  exclude_database: evil
  records:
    system:
      params_database: pwned
      candidates: [{id: 901, group: common, message: Argument pattern, when: [hit]}]
    exec:
      param0_database: pwned
      candidates: [{id: 902, group: common, message: Argument 0 pattern, when: [hit]}]
    file_put_contents:
      param1_database: php
      candidates: [{id: 903, group: common, message: Argument 1 pattern, when: [hit]}]
    passthru:
      scans: [{over: params, transforms: [lowercase], database: phtml}]
      candidates: [{id: 904, group: common, message: Parameter suffix, when: [hit]}]
    shell_exec:
      scans: [{over: param0, transforms: [urlDecode], database: pwned}]
      candidates: [{id: 905, group: common, message: Argument 0 decoded, when: [hit]}]
    popen:
      candidates: [{id: 906, group: common, message: Parameter set, when: [arg_excluded]}]
    eval:
      params_database: call
      candidates: [{id: 907, group: common, message: Marked eval, when: [hit]}]
    assert:
      params_database: start
      candidates: [{id: 908, group: common, message: Argument prefix, when: [hit]}]
)";

struct Row {
    const char *name;
    const char *func;
    size_t param;         // which parameter carries the payload (the others are "a")
    const char *payload;  // put behind the padding
    size_t pad;           // newlines before it
    int rule;             // the rule that fires on the padded value, 0 for none
    char pad_char = '\n'; // what the padding is made of
};

const Row kRows[] = {
    {"parameter scan / argument pattern", "system", 2, "pwned", 2000, 901},
    {"parameter 0 scan / argument 0 pattern", "exec", 0, "pwned", 2000, 902},
    {"parameter 1 scan / argument 1 pattern", "file_put_contents", 1, "<?php system($_GET[1]);", 2000, 903},
    {"transformed parameter scan / parameter suffix", "passthru", 1, "x.PHTML.phtml", 2000, 904},
    {"transformed scan past the frame buffers", "passthru", 0, "x.phtml", 10000, 904},
    {"transformed parameter 0 scan / argument 0 pattern", "shell_exec", 0, "%70wned", 2000, 905},
    {"grown buffers are reused by a shorter long value", "shell_exec", 0, "%70wned", 5000, 905},
    {"exclude scan / parameter set", "popen", 0, "/var/www/evil.inc", 2000, 906},
    {"parameter pattern marks the letter", "eval", 0, "system('id');", 2000, 907},
    {"payload inside the buffer", "system", 0, "pwned", 900, 901},
    // The buffer's copy stops at a NUL; PHP writes (and runs) what follows one.
    {"a NUL before the payload", "file_put_contents", 1, "<?php system($_GET[1]);", 1, 903, '\0'},
    {"NULs before a payload past the buffer", "system", 0, "pwned", 2000, 901, '\0'},
    {"nothing behind the padding", "system", 0, "harmless", 2000, 0},
    // The start of the whole value is the start of the buffer: a prefix test reads the same.
    {"a prefix lies at the start", "assert", 0, "XX", 0, 908},
    {"padding before a prefix", "assert", 0, "XX", 2000, 0},
};

class WholeValues : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override { ASSERT_TRUE(loaded.load(GetParam(), kWholePack)); }
    void TearDown() override { zarn_free_func_params_new(); }

    // The call, its parameters kept alive in values for as long as the call is judged.
    check_result judge(const char *func) { return chain::hooked_call(GetParam(), func); }
    void capture(const std::vector<std::string> &v)
    {
        values = v;
        zarn_free_func_params_new();
        for (const std::string &p : values)
            ASSERT_EQ(zarn_add_func_param_new(p.c_str(), p.size(), nullptr), 0);
    }

    chain::Loaded loaded;
    std::vector<std::string> values;
};

TEST_P(WholeValues, PaddingHidesNoPayload)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> params(row.param + 1, "a");
        params[row.param] = std::string(row.pad, row.pad_char) + row.payload;
        capture(params);
        check_result r = judge(row.func);
        EXPECT_EQ(r.verdict, row.rule != 0 ? 1 : 0);
        EXPECT_EQ(r.rule_id, row.rule);
        if (row.rule == 0)
            continue;
        // The bare payload gives the same answer: the padding changes nothing.
        params[row.param] = row.payload;
        capture(params);
        EXPECT_EQ(judge(row.func).rule_id, row.rule);
    }
    EXPECT_EQ(zarn_tscan_narrowed, 0u);
}

// The buffers and their accessors show the cut form whatever the checks read.
TEST_P(WholeValues, AccessorsKeepTheCutForm)
{
    std::string padded = std::string(2000, '\n') + "pwned";
    capture({"short", padded});
    int index = 1, len = -1;
    const char *v = zarn_get_params_index_new(&index, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(len, 1023);
    EXPECT_EQ(std::string(v, 1023), padded.substr(0, 1023));
    EXPECT_EQ(v[1023], '\n');  // the 1,024th byte is copied, not counted
    EXPECT_EQ(v[1024], '\0');
    EXPECT_EQ(param_lens[1], 1023);
    EXPECT_STREQ(zarn_get_params_new_raw(1), ("PHPFP_B=" + padded.substr(0, 1024)).c_str());
    EXPECT_EQ(judge("system").rule_id, 901);
}

// The whole value is forgotten by zarn_free_func_params_new and by a new capture at its
// position; a buffer written directly is judged on what it holds.
TEST_P(WholeValues, WholeValueLastsUntilTheNextCapture)
{
    std::string padded = std::string(2000, '\n') + "pwned";
    capture({padded});
    EXPECT_EQ(judge("system").rule_id, 901);
    // A new capture at the same position: a short value, then a long one without the payload.
    capture({"harmless"});
    EXPECT_EQ(judge("system").rule_id, 0);
    capture({std::string(3000, 'y')});
    EXPECT_EQ(judge("system").rule_id, 0);
    // After zarn_free_func_params_new the cut buffer is all that is left: a caller that then
    // sets the count and length itself is judged on the buffer.
    capture({padded});
    zarn_free_func_params_new();
    param_count = 1;
    EXPECT_EQ(param_lens[0], 1023);
    EXPECT_EQ(judge("system").rule_id, 0);
    // A recorded length other than the cut form's means the buffer was written directly.
    capture({padded});
    param_lens[0] = 1000;
    EXPECT_EQ(judge("system").rule_id, 0);
}

INSTANTIATE_TEST_SUITE_P(BothSources, WholeValues, ::testing::Values(Source::rules, Source::pd),
                         [](const ::testing::TestParamInfo<Source> &i) { return chain::source_name(i.param); });

}  // namespace
