// zarn-update installing rule packs: the files of the pack replace the live ones by rename,
// files the pack lacks go, files that are no rule files stay, and a wait for the lock ends
// at the time limit with nothing changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "packer/pack.h"
#include "test_support.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

const std::string kOpts = "/usr/share/zarn-php-opts/";

void build(const std::string &root, const std::string &source, std::set<std::string> only = {}, bool mmap = true)
{
    packer::PackOptions o;
    o.outroot = root;
    o.only = std::move(only);
    o.mmap = mmap;
    packer::write_pack(YAML::LoadFile(std::string(ZARN_SOURCE_DIR) + "/" + source), o);
}

// Every file under dir, relative, sorted.
void walk(const std::string &dir, const std::string &prefix, std::vector<std::string> *out)
{
    for (const std::string &name : zt::list_dir(dir)) {
        struct stat st;
        std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            walk(path, prefix + name + "/", out);
        else
            out->push_back(prefix + name);
    }
}

std::vector<std::string> files_under(const std::string &dir)
{
    std::vector<std::string> out;
    walk(dir, "", &out);
    std::sort(out.begin(), out.end());
    return out;
}

// The live directory holds exactly the pack's rule files (plus the extra names), byte for byte.
::testing::AssertionResult holds_pack(const std::string &live_root, const std::string &pack_root,
                                      std::vector<std::string> extra = {})
{
    std::vector<std::string> want = files_under(pack_root + kOpts);
    want.insert(want.end(), extra.begin(), extra.end());
    std::sort(want.begin(), want.end());
    std::vector<std::string> have = files_under(live_root + kOpts);
    if (have != want) {
        std::string h, w;
        for (auto &x : have)
            h += x + " ";
        for (auto &x : want)
            w += x + " ";
        return ::testing::AssertionFailure() << "live holds " << h << "\nwanted " << w;
    }
    for (const std::string &rel : files_under(pack_root + kOpts))
        if (zt::read_file(live_root + kOpts + rel) != zt::read_file(pack_root + kOpts + rel))
            return ::testing::AssertionFailure() << rel << " differs";
    return ::testing::AssertionSuccess();
}

zt::RunResult update(std::vector<std::string> args, zt::RunOptions o = {})
{
    args.insert(args.begin(), ZARN_UPDATE);
    return zt::run(args, o);
}

struct Packs {
    zt::TempDir dir;
    std::string full = dir / "full", other = dir / "other", live = dir / "live";
    Packs()
    {
        build(full, "examples/pack.yaml");
        build(other, "soak/pack-b.yaml", {"rules", "whitelists"}, false);
    }
};

TEST(UpdateInstall, InstallsEveryFileOfThePack)
{
    Packs p;
    zt::RunResult r = update({"--root", p.live, p.full});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("installed "), std::string::npos) << r.out;
    EXPECT_TRUE(holds_pack(p.live, p.full, {".zarn-lock"}));
    // The lock file it created is readable by the workers, which open it read-only.
    struct stat st;
    ASSERT_EQ(stat((p.live + kOpts + ".zarn-lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0444, 0444u);
    // Each file keeps the pack's mode.
    for (const std::string &rel : files_under(p.full + kOpts)) {
        struct stat a, b;
        ASSERT_EQ(stat((p.full + kOpts + rel).c_str(), &a), 0);
        ASSERT_EQ(stat((p.live + kOpts + rel).c_str(), &b), 0);
        EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777) << rel;
    }
}

TEST(UpdateInstall, RemovesWhatThePackLacksAndKeepsWhatIsNoRuleFile)
{
    Packs p;
    ASSERT_EQ(update({"--root", p.live, p.full}).status, 0);
    // Files of other owners in the live directory: the filter compiler's output, a note.
    zt::write_file(p.live + kOpts + "pd-combined-compiled", "compiled");
    zt::write_file(p.live + kOpts + "README.local", "note");
    zt::write_file(p.live + kOpts + "applications/notes.txt", "note");
    zt::RunResult r = update({"--root", p.live, p.other});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds_pack(p.live, p.other,
                           {".zarn-lock", "pd-combined-compiled", "README.local", "applications/notes.txt"}));
    // And back: what the small pack lacked comes again.
    r = update({"--root", p.live, p.full});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds_pack(p.live, p.full,
                           {".zarn-lock", "pd-combined-compiled", "README.local", "applications/notes.txt"}));
}

TEST(UpdateInstall, TheLiveRootComesFromTheEnvironment)
{
    Packs p;
    zt::RunOptions o;
    o.env = {"ZARN_ROOT=" + p.live};
    zt::RunResult r = update({p.other}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds_pack(p.live, p.other, {".zarn-lock"}));
}

TEST(UpdateInstall, RefusesPacksThatWouldEmptyOrMisleadTheLiveDirectory)
{
    Packs p;
    ASSERT_EQ(update({"--root", p.live, p.full}).status, 0);
    zt::TempDir d;
    struct Case {
        const char *name;
        std::function<std::string()> make;  // returns the pack root
    };
    const Case cases[] = {
        {"missing pack", [&] { return d / "none"; }},
        {"empty pack",
         [&] {
             zt::make_dirs(d / "empty" + kOpts);
             return d / "empty";
         }},
        {"whitelists only",
         [&] {
             build(d / "wl", "soak/pack-b.yaml", {"whitelists"});
             return d / "wl";
         }},
        {"a symbolic link in the pack",
         [&] {
             build(d / "link", "soak/pack-b.yaml", {"rules", "whitelists"});
             EXPECT_EQ(symlink("/etc/passwd", (d / "link" + kOpts + "applications_rules_whitelist").c_str()), 0);
             return d / "link";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zt::RunResult r = update({"--root", p.live, c.make()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(holds_pack(p.live, p.full, {".zarn-lock"})) << "nothing was changed";
    }
}

TEST(UpdateInstall, RefusesBadUse)
{
    Packs p;
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no pack", {"--root", p.live}},
        {"two packs", {"--root", p.live, p.full, p.other}},
        {"bad time limit", {"--root", p.live, "--lock-timeout", "soon", p.full}},
        {"negative time limit", {"--root", p.live, "--lock-timeout", "-1", p.full}},
        {"cycle option with a pack", {"--root", p.live, "--updates", "1", p.full}},
        {"pack with versions", {"--root", p.live, "--version", p.full, "--version", p.other, p.full}},
        {"unknown option", {"--root", p.live, "--force", p.full}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zt::RunResult r = update(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_FALSE(zt::file_exists(p.live + kOpts + ".rules"));
    }
}

// A reader's shared lock (the library holds one over each load): the update waits for it at
// most the time limit, then gives up with nothing changed; once it is gone the update runs.
TEST(UpdateInstall, WaitsForTheLockAtMostTheTimeLimit)
{
    Packs p;
    ASSERT_EQ(update({"--root", p.live, p.full}).status, 0);
    int fd = open((p.live + kOpts + ".zarn-lock").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);

    auto t0 = std::chrono::steady_clock::now();
    zt::RunResult r = update({"--root", p.live, "--lock-timeout", "0.3", p.other});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("still locked"), std::string::npos) << r.err;
    EXPECT_GE(waited, 0.3);
    EXPECT_TRUE(holds_pack(p.live, p.full, {".zarn-lock"}));

    r = update({"--root", p.live, "--lock-timeout", "0", p.other});
    EXPECT_EQ(r.status, 3) << r.err;

    close(fd);
    r = update({"--root", p.live, "--lock-timeout", "0", p.other});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds_pack(p.live, p.other, {".zarn-lock"}));
}

// An updater killed between writing and renaming leaves temporary files; the next install
// removes them.
TEST(UpdateInstall, RemovesTemporaryFilesOfAnUpdaterThatDied)
{
    Packs p;
    ASSERT_EQ(update({"--root", p.live, p.full}).status, 0);
    const std::vector<std::string> left = {".rules.zarn-update.99999", "phpolvane.compiled.rules/x.srule.zarn-update.1"};
    for (const std::string &rel : left)
        zt::write_file(p.live + kOpts + rel, "partial");
    ASSERT_EQ(update({"--root", p.live, p.other}).status, 0);
    EXPECT_TRUE(holds_pack(p.live, p.other, {".zarn-lock"}));
}

// A file that cannot be written whole (here: past the file size limit) fails the update
// before anything was renamed, and leaves no temporary file.
TEST(UpdateInstall, AWriteFailureChangesNothing)
{
    Packs p;
    ASSERT_EQ(update({"--root", p.live, p.other}).status, 0);
    zt::RunResult r = zt::run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$@\"", ZARN_UPDATE,
                               "--root", p.live, p.full});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
    EXPECT_TRUE(holds_pack(p.live, p.other, {".zarn-lock"}));
}

// A worker that mapped the mmap dump keeps using it after the update renamed a new one over
// it, and its next load gets the new version.
TEST(UpdateInstall, AMappedRuleSetOutlivesTheUpdate)
{
    zt::TempDir d;
    const std::string a = d / "a", b = d / "b", live = d / "live";
    build(a, "soak/pack-a.yaml", {"rules", "whitelists"});
    build(b, "soak/pack-b.yaml", {"rules", "whitelists"});
    ASSERT_EQ(update({"--root", live, a}).status, 0);
    zarn_set_root(live.c_str());
    std::string none = live + "/no-pd";
    zarn_pd_set_v2_database_paths(none.c_str(), none.c_str());
    ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
    int64_t before = zarn_get_current_db_sig();
    ASSERT_EQ(update({"--root", live, b}).status, 0);
    // Reading the old mapping whole: a file rewritten in place would fault here.
    EXPECT_EQ(zarn_get_current_db_sig(), before);
    zarn_free_global_copy();
    ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
    EXPECT_NE(zarn_get_current_db_sig(), before);
    zarn_free_global_copy();
    zarn_set_root(nullptr);
}

}  // namespace
