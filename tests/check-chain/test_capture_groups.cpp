// A pattern with ten or more capturing groups matches like any other: PCRE answers 0, not a
// count, when a match has more groups than the output vector holds, and that is a match on
// both rule sources (a rules-file argument pattern, a pd database's confirm pattern).
#include "chain_fixture.h"

namespace {

using chain::Source;

const char kGroupsPack[] = R"(
signature: 92
functions:
  - {name: system, letter: x, flags: 0x8}
  - {name: exec,   letter: c, flags: 0x20}
rules:
  - {id: 911, message: Many groups, subject: {prefix: "x|"}, args: {regex: '(p)(w)(n)(e)(d)(1)(2)(3)(4)(5)(6)'}}
  - {id: 912, message: Few groups, subject: {prefix: "c|"}, arg0: {regex: '(p)(w)(n)(e)(d)'}}
groups:
  - {id: 100, name: common, always: true, rules: [911, 912]}
pd_database:
  signature: 92
  bits: [many, few]
  initial_bits: [active, arg_not_excluded, script_not_excluded, not_read_only]
  groups:
    common: {id: 100, always: true}
  databases:
    many:
      - {match: 'pwned', bit: many, confirm: '[\s\S]*?(p)(w)(n)(e)(d)(1)(2)(3)(4)(5)(6)'}
    few:
      - {match: 'pwned', bit: few, confirm: '[\s\S]*?(p)(w)(n)(e)(d)'}
  records:
    system:
      params_database: many
      candidates: [{id: 911, group: common, message: Many groups, when: [many]}]
    exec:
      param0_database: few
      candidates: [{id: 912, group: common, message: Few groups, when: [few]}]
)";

class CaptureGroups : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override { ASSERT_TRUE(loaded.load(GetParam(), kGroupsPack)); }
    void TearDown() override { zarn_free_func_params_new(); }

    int32_t rule_for(const char *func, const std::string &value)
    {
        zarn_free_func_params_new();
        EXPECT_EQ(zarn_add_func_param_new(value.c_str(), value.size(), nullptr), 0);
        return chain::hooked_call(GetParam(), func).rule_id;
    }

    chain::Loaded loaded;
};

TEST_P(CaptureGroups, MatchWhateverTheGroupCount)
{
    EXPECT_EQ(rule_for("system", "id; pwned123456"), 911);
    EXPECT_EQ(rule_for("system", "id; pwned12345"), 0);  // the eleventh group is missing
    EXPECT_EQ(rule_for("exec", "pwned"), 912);
    EXPECT_EQ(rule_for("exec", "pwne"), 0);
}

INSTANTIATE_TEST_SUITE_P(BothSources, CaptureGroups, ::testing::Values(Source::rules, Source::pd),
                         [](const ::testing::TestParamInfo<Source> &i) { return chain::source_name(i.param); });

}  // namespace
