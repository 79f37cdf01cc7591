// The false-positive check: the script's list of a table (found by path suffix), its pattern
// rules and empty-subject rules, and the any-script entry for callers that ask for it.
#include <string>
#include <vector>

#include "recognizer_fixture.h"

namespace {

using drt::match;
using drt::rule;
using drt::set_call;

// Exercises the veto check directly, by calling zarn_check_fp_inner on tables from a loaded rule
// pack. The fixture loads this source and changes the parsed tables before the rules file is laid
// out, which adds entries the source cannot express. The check takes the script from the current
// call, so set_call has to run before it, while subject, length, any-script flag and table are
// passed as arguments. An answer of 1 means a false-positive rule applied, 0 that none did.
std::string fp_source()
{
    return R"(
functions:
  - {name: eval, letter: e}
rules:
  - id: 1
    message: own table
    subject: {first: e}
    false_positives:
      /own.php: [{subject: 'o\|'}]
false_positives:
  /gfp.php: [{subject: 'e\|'}, {subject: 'b\|'}]
  /empty.php: [{empty_subject: true}]
  /mixed.php: [{subject: 'z\|'}]
  "***": [{subject: 'b\|'}]
)";
}

// The first entry with this path is used. An unknown path fails the test and gives null, while an
// index past the entry's rules makes at() throw. The pointer leads into the entry's own list, so
// it is good only until that list changes.
packer::RuleDef *fp_entry_rule(packer::FpTableDef &fp, const std::string &path, size_t i)
{
    for (auto &e : fp.entries)
        if (e.first == path)
            return &e.second.at(i);
    ADD_FAILURE() << "no entry " << path;
    return nullptr;
}

class FalsePositives : public drt::RecognizerTest {
protected:
    void SetUp() override
    {
        drt::RecognizerTest::SetUp();
        // Rules the source refuses on purpose, since they can never veto anything or are never
        // tried: a rule without a pattern, an "A" rule with a pattern, "A" rules under "***",
        // and a script entry without rules.
        load(fp_source(), [](packer::RuleSetDef &def) {
            // The rules are copied out before the loop, because inserting into the lists can move
            // the elements these pointers refer to.
            packer::RuleDef empty_rule = *fp_entry_rule(def.fp, "/empty.php", 0);
            packer::RuleDef e_rule = *fp_entry_rule(def.fp, "/gfp.php", 0);
            // It keeps the pattern 'e\|' of the copied rule and changes only the text, so "e|"
            // against /mixed.php shows whether an "A" rule's pattern is ignored.
            packer::RuleDef a_with_pattern = e_rule;
            a_with_pattern.text = "A pattern";
            packer::RuleDef no_pattern;
            no_pattern.text = "plain";
            for (auto &e : def.fp.entries) {
                // The new rules go in front of 'z\|', so "z|" gets its answer of 1 only if the
                // check passes over both of them and goes on.
                if (e.first == "/mixed.php")
                    e.second.insert(e.second.begin(), {no_pattern, a_with_pattern});
                if (e.first == "***")
                    e.second.insert(e.second.begin(), {empty_rule, a_with_pattern, no_pattern});
            }
            // A listed path with no rules has to behave like an unlisted one: with try_any set,
            // "b|" still reaches the "***" entry.
            def.fp.entries.push_back({"/nolist.php", {}});
        });
    }
};

TEST_F(FalsePositives, GlobalTable)
{
    struct Case {
        const char *name;
        std::string script;
        std::string subject;
        int32_t try_any;
        int32_t expected;
        // A shorter length cuts the subject: "e|" with length 1 is just "e", which 'e\|' cannot
        // match, and with length 0 it counts as empty.
        int32_t len = -1;  // -1: the subject's length
    } cases[] = {
        {"first rule of the list", "/srv/gfp.php", "e|b|", 0, 1},
        {"second rule of the list", "/srv/gfp.php", "b|e|", 0, 1},
        {"listed by path suffix", "/var/www/site/gfp.php", "e|", 0, 1},
        {"not a suffix at a name boundary", "/srv/xgfp.php", "e|", 0, 0},
        {"patterns are anchored", "/srv/gfp.php", "f|e|", 0, 0},
        {"only len bytes are matched", "/srv/gfp.php", "e|", 0, 0, 1},
        {"listed script: any-script entry not consulted", "/srv/gfp.php", "f|", 1, 0},
        {"script not listed", "/srv/other.php", "b|", 0, 0},
        {"script not listed, any-script entry", "/srv/other.php", "b|", 1, 1},
        {"any-script entry without a match", "/srv/other.php", "e|", 1, 0},
        {"any-script entry passes over empty-subject rules", "/srv/other.php", "", 1, 0},
        {"no script name, any-script entry", "", "b|", 1, 1},
        {"empty-subject rule, empty subject", "/srv/empty.php", "", 0, 1},
        {"empty-subject rule, subject present", "/srv/empty.php", "e|", 0, 0},
        {"empty-subject rule, subject present but len 0", "/srv/empty.php", "e|", 0, 1, 0},
        {"A rule ignores its pattern", "/srv/mixed.php", "e|", 0, 0},
        {"A rule in the middle of a list, empty subject", "/srv/mixed.php", "", 0, 1},
        {"pattern-less rule passed over", "/srv/mixed.php", "z|", 0, 1},
        {"entry without rules, any-script entry", "/srv/nolist.php", "b|", 1, 1},
        {"entry without rules", "/srv/nolist.php", "b|", 0, 0},
    };
    ASSERT_NE(global_fp_table, nullptr);
    for (const Case &c : cases) {
        set_call({c.script, {}, "", nullptr});
        int32_t len = c.len < 0 ? (int32_t)c.subject.size() : c.len;
        EXPECT_EQ(zarn_check_fp_inner(c.subject.c_str(), len, c.try_any, global_fp_table), c.expected) << c.name;
    }
}

TEST_F(FalsePositives, OwnTableAndMissingInputs)
{
    const uint8_t *own = rule_fp_table(rule(1));
    // Without rules in its own table, rule 1 would make the zeros below meaningless.
    ASSERT_GT(fp_table_list_count(own), 0);
    set_call({"/srv/own.php", {}, "", nullptr});
    EXPECT_EQ(zarn_check_fp_inner("o|", 2, 0, own), 1);
    EXPECT_EQ(zarn_check_fp_inner("e|", 2, 0, own), 0);
    set_call({"/srv/other.php", {}, "", nullptr});
    EXPECT_EQ(zarn_check_fp_inner("o|", 2, 1, own), 0) << "a table without an any-script entry";
    EXPECT_EQ(zarn_check_fp_inner("o|", 2, 1, nullptr), 0) << "no table";
    set_call({"/srv/empty.php", {}, "", nullptr});
    // This script's rule vetoes an empty subject, so the 0 comes from the null pointer and not
    // from the length.
    EXPECT_EQ(zarn_check_fp_inner(nullptr, 0, 0, global_fp_table), 0) << "no subject";
    set_call({"/srv/gfp.php", {}, "", nullptr});
    EXPECT_EQ(zarn_check_fp_inner(nullptr, 0, 1, global_fp_table), 0) << "no subject";
}

TEST_F(FalsePositives, EmptyTable)
{
    // A rule's empty table: the check finds nothing, whatever try_any says.
    load(R"(
functions:
  - {name: eval, letter: e}
rules:
  - {id: 2, message: plain, subject: {first: e}}
)");
    // In the fixture's pack this script and "e|" are a match, so a 0 from the global table also
    // shows that the second load replaced it.
    set_call({"/srv/gfp.php", {}, "", nullptr});
    EXPECT_EQ(zarn_check_fp_inner("e|", 2, 1, rule_fp_table(rule(2))), 0);
    EXPECT_EQ(zarn_check_fp_inner("e|", 2, 1, global_fp_table), 0);
}

}  // namespace
