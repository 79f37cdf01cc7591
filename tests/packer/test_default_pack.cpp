// The default rule pack (packs/default/pack.yaml): the two rule sources are written side by
// side in one source, so a rule added to one of them only, or left out of every group, would
// be decided by one source and not the other. The corpus (tests/corpus) checks the verdicts;
// this checks the bookkeeping over every rule, including those no corpus case reaches.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <string>

#include "test_support.h"

namespace {

const std::string kDefault = std::string(ZARN_SOURCE_DIR) + "/packs/default/pack.yaml";

void collect_candidates(const YAML::Node &record, std::map<uint64_t, std::set<std::string>> &out,
                        const std::string &where)
{
    for (const YAML::Node &c : record["candidates"])
        out[c["id"].as<uint64_t>()].insert(where);
}

TEST(DefaultPack, BothRuleSourcesHoldTheSameRules)
{
    YAML::Node root = YAML::LoadFile(kDefault);
    std::map<uint64_t, std::set<std::string>> rules_functions;
    std::set<uint64_t> request_rules;
    for (const YAML::Node &r : root["rules"]) {
        uint64_t id = r["id"].as<uint64_t>();
        EXPECT_LT(id, 120000u) << id << ": ids above 119999 are only logged";
        EXPECT_GE(r["level"].as<int>(), 1) << id << ": the extension's default level must use it";
        bool rinit = false;
        for (const YAML::Node &f : r["flags"])
            rinit |= f.as<std::string>() == "request_init";
        if (rinit)
            request_rules.insert(id);
        else
            for (const YAML::Node &f : r["functions"])
                rules_functions[id].insert(f.as<std::string>());
        EXPECT_TRUE(rinit || r["functions"].IsSequence()) << id << ": a call rule names its functions";
    }
    std::set<uint64_t> grouped;
    for (const YAML::Node &g : root["groups"]) {
        EXPECT_TRUE(g["always"].as<bool>()) << g["name"].as<std::string>() << ": not used by default";
        for (const YAML::Node &id : g["rules"])
            grouped.insert(id.as<uint64_t>());
    }
    std::map<uint64_t, std::set<std::string>> pd_functions, pd_request;
    const YAML::Node pd = root["pd_database"];
    for (const auto &kv : pd["records"])
        collect_candidates(kv.second, pd_functions, kv.first.as<std::string>());
    collect_candidates(pd["request_init"], pd_request, "request");
    for (const auto &kv : pd["groups"])
        EXPECT_TRUE(kv.second["always"].as<bool>()) << kv.first.as<std::string>();

    // Every rule of the rules file is grouped and has pd candidates for the same functions.
    for (const auto &[id, functions] : rules_functions) {
        EXPECT_TRUE(grouped.count(id)) << id << " is in no group";
        ASSERT_TRUE(pd_functions.count(id)) << id << " has no pd candidate";
        EXPECT_EQ(pd_functions[id], functions) << id << ": the two sources judge different functions";
    }
    for (const auto &[id, where] : pd_functions)
        EXPECT_TRUE(rules_functions.count(id)) << "pd candidate " << id << " has no rule in the rules file";
    std::set<uint64_t> pd_rinit;
    for (const auto &kv : pd_request)
        pd_rinit.insert(kv.first);
    EXPECT_EQ(pd_rinit, request_rules);
}

TEST(DefaultPack, BuildsEveryKind)
{
    zt::TempDir out;
    zt::RunResult r = zt::run({ZARN_PACK, kDefault, out.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *f : {"/usr/share/zarn-php-opts/.rules", "/usr/share/zarn-php-opts/.rulesdump",
                          "/usr/share/zarn-php-opts/.rules.v2"})
        EXPECT_TRUE(zt::file_exists(out / f)) << f;
}

}  // namespace
