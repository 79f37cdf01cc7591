// The request-start checks: the rules file's request-init rules and the pd database's
// request-init record.
#include "chain_fixture.h"

namespace {

using chain::Expect;
using chain::Source;

const Expect kUpload = {1, 4, 603, "Request to an upload script", "Common recognizer", 0};
const Expect kSkip = {1, 4, 604, "Request to a skip script", "Common recognizer", 0};
const Expect kNo = chain::kNothing;

struct StartCase {
    const char *name;
    const char *script;
    int level, key, log, rce;
    Expect rules;
    unsigned rules_needs;  // besides nothing: the rules file's walk needs these to answer
    Expect pd;
};

const StartCase kStarts[] = {
    {"UploadScriptFires", "/var/www/s/up.php", 2, 0, 0, 0, kUpload, 0, kUpload},
    {"LevelUpToTheRules", "/var/www/s/up.php", 0, 5, 0, 0, kUpload, 0, kUpload},
    {"LevelAboveTheRulesSkipsIt", "/var/www/s/up.php", 3, 0, 0, 0, kNo, 0, kNo},
    {"OtherScriptNothing", "/var/www/s/other.php", 2, 0, 0, 0, kNo, chain::kScriptExt, kNo},
    {"LogWhenNothingFires", "/var/www/s/other.php", 2, 0, 1, 0, chain::kLogResult, chain::kScriptExt,
     chain::kLogResult},
    // The mode is set by request text: it never turns a hit that acts into a logged one.
    {"RceLogModeKeepsTheHit", "/var/www/s/up.php", 2, 0, 0, 1, kUpload, 0, kUpload},
    {"RceLogModeKeepsTheLogResult", "/var/www/s/other.php", 2, 0, 1, 1, chain::kLogResult, chain::kScriptExt,
     chain::kLogResult},
    // The rules file's false-positive table vetoes with the empty subject; the pd database
    // has no such table.
    {"FalsePositiveVetoes", "/var/www/s/fpveto.php", 2, 0, 0, 0, kNo, chain::kFalsePos, kUpload},
    // Marked skip_fp, the rule fires whatever the false-positive table says.
    {"SkipFpMarkModeFires", "/var/www/s/skip.php", 2, 0, 0, 0, kSkip, chain::kScriptExt, kNo},
    // A target script is spared by the rules file.
    {"TargetScriptSpared", "/var/www/s/tgt/up.php", 2, 0, 0, 0, kNo, chain::kTargets, kUpload},
};

struct StartParam {
    Source source;
    StartCase c;
};

void PrintTo(const StartParam &p, std::ostream *os)
{
    *os << chain::source_name(p.source) << " " << p.c.name;
}

std::vector<StartParam> start_params()
{
    std::vector<StartParam> v;
    for (Source s : {Source::rules, Source::pd})
        for (const StartCase &c : kStarts)
            v.push_back({s, c});
    return v;
}

class RequestStart : public ::testing::TestWithParam<StartParam> {
protected:
    void TearDown() override { rce_log_mode = 0; }
    chain::Loaded pack;
};

TEST_P(RequestStart, Scenario)
{
    const Source source = GetParam().source;
    const StartCase &c = GetParam().c;
    const Expect &want = source == Source::rules ? c.rules : c.pd;
    if (source == Source::rules)
        CHAIN_NEEDS(c.rules_needs);
    else if (want.rule_id != 0)
        CHAIN_NEEDS(chain::kMatcher);
    ASSERT_TRUE(pack.load(source));
    chain::set_call(c.script, {});
    rce_log_mode = c.rce;
    check_result r = chain::dirty_result();
    zarn_check_chain_rinit(&r, c.log, c.level, c.key, c.script);
    chain::expect_result(r, want);
}

INSTANTIATE_TEST_SUITE_P(Starts, RequestStart, ::testing::ValuesIn(start_params()),
                         [](const ::testing::TestParamInfo<StartParam> &i) {
                             return std::string(chain::source_name(i.param.source)) + "_" + i.param.c.name;
                         });

// The pd part alone: 0 and nothing touched without a pd database; 1 otherwise, and the result
// is the caller's to clear.
TEST(PdRequestStart, AnswersWhetherADatabaseIsMapped)
{
    chain::Loaded pack;
    ASSERT_TRUE(pack.load(Source::rules));
    check_result r = chain::dirty_result();
    const check_result before = r;
    char empty[1] = {0};
    EXPECT_EQ(zarn_pd_database_check_rinit(&r, 0, 0, empty, 0), 0);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);

    ASSERT_TRUE(pack.load(Source::pd));
    chain::set_call("/var/www/s/other.php", {});
    EXPECT_EQ(zarn_pd_database_check_rinit(&r, 0, 0, empty, 0), 1);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << "a miss leaves the record as it was";
}

TEST(PdRequestStart, HitRecordedIntoTheCallersRecord)
{
    CHAIN_NEEDS(chain::kMatcher);
    chain::Loaded pack;
    ASSERT_TRUE(pack.load(Source::pd));
    chain::set_call("/var/www/s/up.php", {});
    check_result r;
    memset(&r, 0, sizeof r);
    char empty[1] = {0};
    EXPECT_EQ(zarn_pd_database_check_rinit(&r, 2, 0, empty, 0), 1);
    chain::expect_result(r, kUpload);
}

TEST(PdRequestStart, DatabaseWithoutRequestInitRecord)
{
    YAML::Node root = YAML::Load(chain::kPack);
    root["pd_database"].remove("request_init");
    root["pd_database"]["databases"].remove("places");
    chain::Loaded pack;
    ASSERT_TRUE(pack.load(Source::pd, root));
    chain::set_call("/var/www/s/up.php", {});
    check_result r = chain::dirty_result();
    const check_result before = r;
    char empty[1] = {0};
    EXPECT_EQ(zarn_pd_database_check_rinit(&r, 0, 0, empty, 0), 1);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
    // The request-start check then finds nothing, and never falls back to the rules file.
    zarn_check_chain_rinit(&r, 0, 0, 0, "/var/www/s/up.php");
    chain::expect_result(r, chain::kNothing);
}

// Timing: each request-init rule under its id; the pd request-init check under 301.
TEST(RequestStartCounters, TimedUnderRuleIdsOr301)
{
    zarn_counter_saver_set_active(1, 1);
    for (Source source : {Source::rules, Source::pd}) {
        SCOPED_TRACE(chain::source_name(source));
        chain::Loaded pack;
        ASSERT_TRUE(pack.load(source));
        chain::set_call("/var/www/s/up.php", {});
        zarn_counter_saver_reset();
        check_result r;
        zarn_check_chain_rinit(&r, 0, 0, 0, "/var/www/s/up.php");
        std::set<uint32_t> ids;
        int cursor = 0;
        for (counter_item *it = zarn_counter_saver_iterate(&cursor); it != nullptr;
             it = zarn_counter_saver_iterate(&cursor))
            ids.insert(it->id);
        // 603 is the first request-init rule of the walk, and it fires.
        EXPECT_EQ(ids, source == Source::rules ? std::set<uint32_t>{603} : std::set<uint32_t>{301});
    }
    zarn_counter_saver_reset();
    zarn_counter_saver_set_active(0, 0);
}

}  // namespace
