// Target detection: whether a path, as named or resolved on the file system, lies in the
// reversed target set by name or by directory; and the parameter scan over the rule set's
// targets.
#include <unistd.h>

#include <string>
#include <vector>

#include "recognizer_fixture.h"

namespace {

using drt::match;
using drt::rule;
using drt::set_call;

using drt::Call;

// A heap set holding the given texts, released on destruction.
struct HeapSet {
    explicit HeapSet(const std::vector<std::string> &texts)
    {
        zarn_initialize_rev_ordered_set(&set, 16, nullptr);
        // A result of 0xFFFFFFFF is taken as a failed insertion and reported with its text, so a
        // case that expects a hit or a miss does not run unnoticed on an incomplete set.
        for (const std::string &t : texts)
            EXPECT_NE(zarn_rev_ordered_set_insert(&set, t.c_str(), (uint32_t)t.size()), 0xFFFFFFFFu) << t;
    }
    ~HeapSet() { zarn_deallocated_rev_ordered_set(&set); }
    rev_ordered_set set;
};

// Builds a small real tree under real_root, because resolution can only be tested on paths that
// exist.
class TargetDetection : public drt::RecognizerTest {
protected:
    void SetUp() override
    {
        drt::RecognizerTest::SetUp();
        site = real_root + "/site";
        zt::write_file(site + "/index.php", "<?php\n");
        zt::write_file(site + "/data/c.inc", "x");
        // The link lies beside site, so its own directory is not the target one; a hit through it
        // shows that the link was followed. The link cases mean nothing without it, hence the
        // assertion.
        ASSERT_EQ(symlink((site + "/data/c.inc").c_str(), (real_root + "/link.inc").c_str()), 0);
    }
    void TearDown() override
    {
        // cwd stays empty unless a test saved the working directory before changing it. Going back
        // comes before the base tear-down, so the process no longer stands inside the test tree
        // when that runs.
        if (!cwd.empty()) {
            EXPECT_EQ(chdir(cwd.c_str()), 0);
        }
        drt::RecognizerTest::TearDown();
    }
    std::string site, cwd;
};

// An entry hits when the path, or its directory part, ends with the entry's text. "/x/srv/a/b.php"
// has the directory "/x/srv/a", which ends in "/srv/a", so it gives 1; "/srv/a/b/c.php" has
// "/srv/a/b", which does not, so it gives 0.
TEST_F(TargetDetection, ByNameAndByDirectory)
{
    struct Case {
        const char *name;
        std::vector<std::string> set;
        std::string path;
        int32_t expected;
    } cases[] = {
        {"file name in the set", {"config.php"}, "/srv/a/config.php", 1},
        {"directory in the set", {"/srv/a"}, "/srv/a/b.php", 1},
        {"the directory itself", {"/srv/a"}, "/srv/a", 1},
        {"directory with a longer name", {"/srv/a"}, "/srv/ab/c.php", 0},
        {"only the nearest directory counts", {"/srv/a"}, "/srv/a/b/c.php", 0},
        {"directory as a suffix", {"/srv/a"}, "/x/srv/a/b.php", 1},
        {"name followed by more", {"config.php"}, "/srv/a/config.php.bak", 0},
        {"suffix of a longer name", {"config.php"}, "/srv/a/myconfig.php", 1},
        {"name without a directory", {"/srv/a"}, "b.php", 0},
        {"several entries", {"/srv/a", "config.php", "/etc/x"}, "/etc/x/y", 1},
        {"empty set", {}, "/srv/a/config.php", 0},
        // A path that cannot be resolved is matched as written, not in its normalised form.
        {"unresolvable path as written", {"/srv/a"}, "/srv/x/../a/b.php", 0},
    };
    // The expectations rely on the /srv paths not existing. "b.php" is then matched as a bare name
    // and misses; if /srv/a/b.php were a real file, it would resolve into the target directory and
    // hit.
    zarn_set_cur_php_fname("/srv/a/index.php", nullptr, 1);
    for (const Case &c : cases) {
        HeapSet s(c.set);
        EXPECT_EQ(zarn_target_detection_by_map_reverse(c.path.c_str(), &s.set), c.expected) << c.name;
    }
}

// The set holds one absolute directory, so relative paths hit only once resolved. "../link.inc"
// becomes link.inc under real_root and then site/data/c.inc, giving 1. "data/none.inc" does not
// exist, keeps its directory "data" and gives 0. The fixture creates no "x" directory, so
// "/x/../data/c.inc" also requires dot segments to be folded without each of them existing.
TEST_F(TargetDetection, ResolvesAgainstTheScriptsDirectory)
{
    HeapSet data({site + "/data"});
    zarn_set_cur_php_fname((site + "/index.php").c_str(), nullptr, 1);
    struct Case {
        const char *name;
        std::string path;
        int32_t expected;
    } cases[] = {
        {"relative path to an existing file", "data/c.inc", 1},
        {"relative path with dot segments", "./data/../data/c.inc", 1},
        {"relative path to a missing file", "data/none.inc", 0},
        {"absolute path with dot segments", site + "/x/../data/c.inc", 1},
        {"symbolic link into the directory", real_root + "/link.inc", 1},
        {"relative symbolic link", "../link.inc", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zarn_target_detection_by_map_reverse(c.path.c_str(), &data.set), c.expected) << c.name;
}

TEST_F(TargetDetection, ScriptAtTheRootResolvesFromTheRoot)
{
    // A script directly under "/" takes "/" as its directory, never the working directory
    // of the process.
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    // Saved before chdir, so that TearDown can return even if a later assertion ends the test.
    cwd = buf;
    // From here "data/c.inc" does exist relative to the process. A fallback to the working
    // directory would therefore hit the set and return 1, which the expected 0 rules out.
    ASSERT_EQ(chdir(site.c_str()), 0);
    HeapSet data({site + "/data"});
    for (const char *script : {"/x.php", "x.php"}) {
        zarn_set_cur_php_fname(script, nullptr, 1);
        EXPECT_EQ(zarn_target_detection_by_map_reverse("data/c.inc", &data.set), 0) << script;
    }
}

TEST_F(TargetDetection, MissingInputs)
{
    HeapSet s({"config.php"});
    zarn_set_cur_php_fname("/srv/a/index.php", nullptr, 1);
    EXPECT_EQ(zarn_target_detection_by_map_reverse(nullptr, &s.set), 0);
    EXPECT_EQ(zarn_target_detection_by_map_reverse("/srv/config.php", nullptr), 0);
    // Without a script name a relative path cannot be resolved and is matched as written.
    zarn_set_cur_php_fname(nullptr, nullptr, 1);
    EXPECT_EQ(zarn_target_detection_by_map_reverse("config.php", &s.set), 1);
}

TEST_F(TargetDetection, ParametersAgainstTheRuleSetsTargets)
{
    // The scan must cope with a null target set, although the call below already carries a
    // parameter.
    EXPECT_EQ(global_target_set, nullptr);
    set_call({"/srv/a.php", {"/srv/a/config.php"}, "", nullptr});
    EXPECT_EQ(zarn_target_fpa_postivie_detection_by_map_reverse(), 0) << "nothing loaded";

    load(R"(
functions:
  - {name: fopen, letter: f}
targets: [config.php, /srv/private, x.ph]
)");
    ASSERT_NE(global_target_set, nullptr);
    // Parameters shorter than five characters are skipped: "x.ph" is itself a target yet gives 0,
    // while "/x.ph" ends with it and gives 1. A skipped parameter must not end the scan, as the
    // nine short ones before the tenth show.
    struct Case {
        const char *name;
        std::vector<std::string> params;
        int32_t expected;
    } cases[] = {
        {"target by name", {"/srv/a/config.php"}, 1},
        {"target by directory", {"/srv/private/x"}, 1},
        {"target in a later parameter", {"/tmp/a", "w", "/srv/private/y"}, 1},
        {"target in the tenth parameter", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "/srv/private/y"}, 1},
        {"no target", {"/tmp/a", "/srv/public/x"}, 0},
        {"four characters are not looked at", {"x.ph"}, 0},
        {"five characters are", {"/x.ph"}, 1},
        {"short name of a target", {"config.php"}, 1},
        {"no parameters", {}, 0},
    };
    for (const Case &c : cases) {
        set_call({"/srv/a.php", c.params, "", nullptr});
        EXPECT_EQ(zarn_target_fpa_postivie_detection_by_map_reverse(), c.expected) << c.name;
    }
}

// Without a targets list the scan finds nothing, yet the rule flagged param_target still matches
// the same call. The flag alone must not block a rule when the rule set names no targets.
TEST_F(TargetDetection, EmptyTargetSet)
{
    load(R"(
functions:
  - {name: fopen, letter: f}
rules:
  - {id: 1, message: param target, subject: {first: f}, flags: [param_target]}
)");
    Call c{"/srv/a.php", {"/srv/a/config.php"}, "f|", "fopen"};
    set_call(c);
    EXPECT_EQ(zarn_target_fpa_postivie_detection_by_map_reverse(), 0);
    EXPECT_EQ(match(1, c), 1);
}

}  // namespace
