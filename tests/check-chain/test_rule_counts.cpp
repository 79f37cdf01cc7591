// zarn_rule_set_counts over both rule sources: what a generated pack holds is what is counted,
// also past the numbers a fixed table would hold (many groups, rules shared by records).
#include "chain_fixture.h"

#include <sstream>

namespace {

using chain::Source;

// n rules in n groups (one each); in the pd database every rule has a candidate in the
// records of eval and of system, and the first one also one at request start.
std::string counted_pack(int n)
{
    std::ostringstream s;
    s << "functions:\n  - {name: eval, letter: e, flags: 0x4}\n  - {name: system, letter: x, flags: 0x4}\n";
    s << "rules:\n";
    for (int i = 0; i < n; ++i)
        s << "  - {id: " << 1000 + i << ", message: r" << i << ", subject: {prefix: 'e|'}}\n";
    s << "groups:\n";
    for (int i = 0; i < n; ++i)
        s << "  - {id: " << i + 1 << ", name: g" << i << ", rules: [" << 1000 + i << "]}\n";
    s << "pd_database:\n  signature: 5\n  bits: [e_call]\n  initial_bits: [active]\n  groups:\n";
    for (int i = 0; i < n; ++i)
        s << "    g" << i << ": {id: " << i + 1 << "}\n";
    s << "  databases:\n    calls:\n      - {match: '^e\\|', bit: e_call}\n";
    s << "  request_init:\n    candidates:\n      - {id: 1000, group: g0, message: r0, when: [e_call]}\n";
    s << "  records:\n";
    for (const char *f : {"eval", "system"}) {
        s << "    " << f << ":\n      data_database: calls\n      candidates:\n";
        for (int i = 0; i < n; ++i)
            s << "        - {id: " << 1000 + i << ", group: g" << i << ", message: r" << i << ", when: [e_call]}\n";
    }
    return s.str();
}

struct CountCase {
    int n;
    Source source;
    zarn_rule_counts want;
};

TEST(RuleCounts, CountWhatThePackHolds)
{
    const CountCase cases[] = {
        {3, Source::rules, {3, 0, 3, 0}},
        {3, Source::pd, {3, 7, 3, 2}},
        {100, Source::rules, {100, 0, 100, 0}},
        {100, Source::pd, {100, 201, 100, 2}},
    };
    for (const CountCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " rules, " + chain::source_name(c.source));
        chain::Loaded loaded;
        ASSERT_TRUE(loaded.load(c.source, counted_pack(c.n)));
        zarn_rule_counts got;
        memset(&got, 0xA5, sizeof got);
        ASSERT_EQ(zarn_rule_set_counts(&got), 1);
        EXPECT_EQ(got.rules, c.want.rules);
        EXPECT_EQ(got.entries, c.want.entries);
        EXPECT_EQ(got.groups, c.want.groups);
        EXPECT_EQ(got.records, c.want.records);
    }
}

TEST(RuleCounts, NothingLoadedCountsNothing)
{
    zarn_free_global_copy();
    zarn_rule_counts got;
    memset(&got, 0xA5, sizeof got);
    EXPECT_EQ(zarn_rule_set_counts(&got), 0);
    EXPECT_EQ(got.rules, 0u);
    EXPECT_EQ(got.entries, 0u);
    EXPECT_EQ(got.groups, 0u);
    EXPECT_EQ(got.records, 0u);
}

}  // namespace
