// The whitelist fuzzer's seeds are builder output: this test checks that the committed seeds
// are what the builder writes for their sources, and rewrites them when ZARN_UPDATE_SEEDS is
// set (ZARN_UPDATE_SEEDS=1 ./test_whitelist --gtest_filter='WhitelistSeeds.*').
#include "whitelist_test_util.h"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace wlt;

namespace {

struct Seed {
    const char *file;
    Whitelist wl;
    size_t cut;  // 0: the whole file
};

const Seed kSeeds[] = {
    {"v3-global-and-all.bin", {3, {{"", {52001, 0, 7}}, {"/var/www/a.php", {}}, {"/var/www/b.php", {9, 3}}}}, 0},
    {"v4-mixed.bin",
     {4,
      {{"", {0, 7}},
       {"/var/www/index.php", {3, 1, 2}},
       {"/var/www/zeros.php", {0}},
       {"", {8}},
       {"/var/www/index.php", {5}},
       {"/var/www/none.php", {}}}},
     0},
    {"v4-cut.bin", {4, {{"/a.php", {1, 2}}, {"/b.php", {0xFFFFFFFF}}}}, 20},
    {"v4-empty.bin", {4, {}}, 0},
};

TEST(WhitelistSeeds, CommittedSeedsAreBuilderOutput)
{
    const std::string dir = std::string(ZARN_SOURCE_DIR) + "/fuzz/rules/corpus/whitelist/";
    bool update = std::getenv("ZARN_UPDATE_SEEDS") != nullptr;
    for (const Seed &s : kSeeds) {
        SCOPED_TRACE(s.file);
        std::string bytes = packer::pd::build_rules_whitelist(s.wl);
        if (s.cut)
            bytes.resize(s.cut);
        if (update)
            zt::write_file(dir + s.file, bytes);
        std::string have;
        ASSERT_TRUE(zt::read_file(dir + s.file, &have)) << "missing seed; run with ZARN_UPDATE_SEEDS=1";
        EXPECT_EQ(have, bytes) << "stale seed; run with ZARN_UPDATE_SEEDS=1";
    }
}

}  // namespace
