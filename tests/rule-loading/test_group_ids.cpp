// The group ids of the loaded rule set (what a caller given no group keys checks) from either
// rule source, and the account of the files a load tried.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "loading_fixture.h"

namespace {

using rlt::LoadingTest;

const std::string kExample = std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml";

std::vector<uint32_t> group_ids(int32_t capacity = 64)
{
    std::vector<uint32_t> ids((size_t)capacity);
    int32_t n = zarn_rule_set_group_ids(ids.data(), capacity);
    if (n < 0)
        return {0xffffffffu};
    ids.resize((size_t)n);
    return ids;
}

TEST_F(LoadingTest, GroupIdsOfEitherSource)
{
    // The example pack: groups 1 to 4, and 100 that is always checked.
    const struct {
        const char *name;
        std::vector<std::string> drop;  // files removed so that the other source loads
        int version;
    } rows[] = {
        {"pd database", {}, 1},
        {"rules file", {ZARN_PATH_PD_DEFAULT}, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        zarn_free_global_copy();
        EXPECT_EQ(zarn_rule_set_group_ids(nullptr, 0), 0) << "nothing loaded";
        pack(zt::read_file(kExample), options());
        make_lock_file();
        for (const std::string &f : row.drop)
            ASSERT_EQ(unlink(path(f.c_str()).c_str()), 0);
        global_copy_args args = {nullptr, nullptr};
        ASSERT_EQ(make(&args), 0);
        ASSERT_EQ(zarn_get_database_version(), row.version);
        EXPECT_EQ(group_ids(), (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(group_ids(4), (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(group_ids(3), (std::vector<uint32_t>{0xffffffffu})) << "more than fit";
        EXPECT_EQ(zarn_rule_set_group_ids(nullptr, 0), -1);
    }
}

// A rule set of always groups only has no group of its own to list.
TEST_F(LoadingTest, AlwaysGroupsAreNotListed)
{
    pack(rlt::rules_source(1), options());
    make_lock_file();
    global_copy_args args = {nullptr, nullptr};
    ASSERT_EQ(make(&args), 0);
    EXPECT_EQ(group_ids(), std::vector<uint32_t>{});
}

// The account names the root and every file tried, with what was found at each.
TEST_F(LoadingTest, DescribeRuleFiles)
{
    const std::string r = dir.path();
    const std::string opts = r + ZARN_DIR_OPTS;
    struct Row {
        const char *name;
        std::function<void()> make_root;
        std::vector<std::string> parts;
    } rows[] = {
        {"empty root", [] {},
         {"root " + r + ": ", opts + "sigs/PA_RULES_VERSION/.rules.v2 missing", opts + ".rules.v2 missing",
          opts + ".rules missing", opts + ".rulesdump missing", "lock file " + opts + ".zarn-lock missing"}},
        {"plain rules file without its lock file",
         [&] { pack(rlt::rules_source(1), options(false, true, false)); },
         {opts + ".rules present but not read: the plain rules file is read under the lock file's lock",
          "lock file " + opts + ".zarn-lock missing"}},
        {"damaged pd database and a directory in place of the rules file",
         [&] {
             zt::write_file(opts + ".rules.v2", "not a database");
             zt::make_dirs(opts + ".rules");
             make_lock_file();
         },
         {opts + ".rules.v2 present but refused (damaged, or not for this build)", opts + ".rules not a regular file",
          "lock file " + opts + ".zarn-lock present"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(r + "/usr");
        row.make_root();
        global_copy_args args = {nullptr, nullptr};
        EXPECT_NE(make(&args), 0);
        char text[4096];
        int n = zarn_describe_rule_files(text, sizeof text);
        EXPECT_EQ(n, (int)strlen(text));
        for (const std::string &part : row.parts)
            EXPECT_NE(std::string(text).find(part), std::string::npos) << part << "\nin: " << text;
    }
    // A short buffer is cut and still ends with a NUL.
    char small[16];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(zarn_describe_rule_files(small, sizeof small), 15);
    EXPECT_EQ(small[15], '\0');
    EXPECT_EQ(zarn_describe_rule_files(nullptr, 0), 0);
}

}  // namespace
