// Running a program as an ordinary user from a checkout that user cannot enter: the test
// support runs a copy from a place the user can reach, with the shared libraries it loads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

constexpr int nobody = 65534;

// The probe and the shared library beside it (under the soname the loader looks for) in a
// private directory (mode 0700, as a home directory); the probe finds the library through
// $ORIGIN first.
struct PrivateCopy {
    zt::TempDir dir;
    std::string home = dir / "home";
    std::string probe = home + "/bin/user_probe";
    PrivateCopy()
    {
        zt::make_dirs(home + "/bin");
        std::filesystem::copy_file(USER_PROBE, probe);
        std::filesystem::copy_file(ZARN_SHARED_LIBRARY,
                                   home + "/bin/" + std::filesystem::path(ZARN_SHARED_LIBRARY).filename().string());
        chmod(dir.path().c_str(), 0755);
        chmod(home.c_str(), 0700);
    }
};

TEST(RunAsUser, ProgramInAPrivateDirectoryRunsFromACopy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    PrivateCopy priv;
    ASSERT_FALSE(zt::user_can_access(nobody, priv.probe, X_OK)) << "the setting of the test";
    zt::RunOptions options;
    options.uid = nobody;
    zt::RunResult r = zt::run({priv.probe}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "65534 65534 0 " + priv.probe + " no-region\n")
        << "the user's own ids, no supplementary groups, the original path as argv[0]";
    EXPECT_EQ(r.err, "");
}

TEST(RunAsUser, CopyHoldsTheUnreadableLibrariesAndGoesAway)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    PrivateCopy priv;
    std::string dir;
    {
        zt::ProgramCopy copy(priv.probe, nobody);
        ASSERT_TRUE(copy.copied());
        dir = copy.dir;
        std::string library = std::filesystem::path(ZARN_SHARED_LIBRARY).filename().string();
        EXPECT_EQ(zt::list_dir(dir), (std::vector<std::string>{library, "user_probe"}));
        EXPECT_TRUE(zt::user_can_access(nobody, copy.path(), X_OK));
        EXPECT_TRUE(zt::user_can_access(nobody, dir + "/" + library, R_OK));
        EXPECT_EQ(copy.env("/x"), std::vector<std::string>{"LD_LIBRARY_PATH=" + dir + ":/x"});
    }
    EXPECT_FALSE(zt::file_exists(dir));

    // A program the user can reach is run where it lies.
    zt::ProgramCopy shell("/bin/sh", nobody);
    EXPECT_FALSE(shell.copied());
    EXPECT_EQ(shell.path(), "/bin/sh");
    EXPECT_TRUE(shell.env(nullptr).empty());
}

TEST(RunAsUser, WithoutSwitchingNothingIsCopied)
{
    PrivateCopy priv;
    zt::ProgramCopy copy(priv.probe, -1);
    EXPECT_FALSE(copy.copied());
    zt::RunResult r = zt::run({priv.probe});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string tail = " " + priv.probe + " no-region\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << "run where it lies: " << r.out;
}

}  // namespace
