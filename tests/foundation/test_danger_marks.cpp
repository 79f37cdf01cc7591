// Fingerprints and the danger-mark test, against a temporary marks directory and real files
// and symbolic links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/foundation/danger_marks.h"
#include "test_support.h"

namespace {

// Checks a lookup that treats a path as dangerous when a marks directory holds an entry named
// after the path's 64-character SHA-256 text. The fixture builds a small site beside such a
// directory and opens the directory as a descriptor. A test drops marks with mark(), then asks
// check() about a path as seen from a given script. The expected path is spelled out by hand, so
// each case pins how relative names, dot segments and links turn into the text that is hashed.
std::string fingerprint(const std::string &s)
{
    char out[65];
    zarn_make_sha256_ex(s.data(), s.size(), out);
    // The digest call writes 64 characters and no terminator, so this byte must be set before the
    // buffer can become a string.
    out[64] = '\0';
    return out;
}

TEST(Fingerprint, KnownDigests)
{
    char out[66];
    // The filler makes a write past the digest visible: out[64] must still be '#' afterwards.
    memset(out, '#', sizeof out);
    zarn_make_sha256_ex("", 0, out);
    EXPECT_EQ(std::string(out, 64), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(out[64], '#');
    // A null pointer is accepted with length 0 and gives the digest of empty input.
    zarn_make_sha256_ex(nullptr, 0, out);
    EXPECT_EQ(std::string(out, 64), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    zarn_make_sha256_ex("abc", 3, out);
    EXPECT_EQ(std::string(out, 64), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(out[64], '#');
    // Bytes after a NUL count: the length decides.
    EXPECT_NE(fingerprint(std::string("a\0b", 3)), fingerprint("a"));
}

TEST(DangerMarks, ProcessWideDirectoryStartsUnset)
{
    // Holds only while nothing run earlier in the process has set these globals; the tests below
    // hand over a descriptor as an argument instead.
    EXPECT_EQ(malware_directory, nullptr);
    EXPECT_EQ(malware_directory_fd, -1);
}

// A site under www/, a marks directory under marks/, opened as a descriptor.
class Marks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resolves links in the temporary path itself, so the only links in play are those a test
        // creates.
        root = std::filesystem::canonical(tmp.path()).string();
        www = root + "/www";
        zt::make_dirs(www + "/inc");
        zt::make_dirs(root + "/marks");
        zt::write_file(www + "/index.php", "<?php");
        fd = open((root + "/marks").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // A failed assertion in SetUp skips the test body but still runs TearDown, so fd may be -1
        // here.
        if (fd >= 0)
            close(fd);
    }
    // Hashes the text exactly as given, without tidying it; the entry's content is irrelevant and
    // left empty.
    void mark(const std::string &path) { zt::write_file(root + "/marks/" + fingerprint(path), ""); }
    int check(const std::string &path, const std::string &script)
    {
        return zarn_check_if_file_marked_as_danger(path.c_str(), script.c_str(), fd);
    }
    // The assertion returns from this helper alone; the calling test carries on after a failure.
    void link(const std::string &target, const std::string &at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at; }

    zt::TempDir tmp;
    std::string root, www;
    int fd = -1;
};

TEST_F(Marks, MarkedAndUnmarkedFiles)
{
    zt::write_file(www + "/bad.php", "x");
    zt::write_file(www + "/good.php", "x");
    mark(www + "/bad.php");
    std::string script = www + "/index.php";
    EXPECT_EQ(check(www + "/bad.php", script), 1);
    EXPECT_EQ(check(www + "/good.php", script), 0);
    EXPECT_EQ(check(www + "/missing.php", script), 0);
    // The mark is only a name: the file need not exist.
    mark(www + "/gone.php");
    EXPECT_EQ(check(www + "/gone.php", script), 1);
}

TEST_F(Marks, NoDescriptorMeansNoMarks)
{
    mark(www + "/index.php");
    EXPECT_EQ(zarn_check_if_file_marked_as_danger((www + "/index.php").c_str(), (www + "/index.php").c_str(), -1), 0);
    EXPECT_EQ(zarn_check_if_file_marked_as_danger((www + "/index.php").c_str(), (www + "/index.php").c_str(), -7), 0);
    // The control: with a real descriptor the same mark is found, so both zeros above come from
    // the negative descriptor.
    EXPECT_EQ(check(www + "/index.php", www + "/index.php"), 1);
}

TEST_F(Marks, RelativePathsAndDotSegments)
{
    // Neither marked file is created, so the cases rest on path text: "../x.php" from
    // www/inc/lib.php becomes www/x.php and matches, while "x.php" from there becomes
    // www/inc/x.php and does not.
    mark(www + "/inc/a.php");
    mark(www + "/x.php");
    std::string script = www + "/index.php";
    struct {
        const char *name;
        std::string path, script;
        int want;
    } cases[] = {
        {"relative to the script's directory", "inc/a.php", script, 1},
        {"relative with dot segments", "./inc/../inc/a.php", script, 1},
        {"relative from a sub-directory script", "../x.php", www + "/inc/lib.php", 1},
        {"double slash and dot", www + "//./x.php", script, 1},
        {"up and back down", www + "/inc/../x.php", script, 1},
        {"same name elsewhere", "x.php", www + "/inc/lib.php", 0},
        {"script path with runs of slashes", "inc/a.php", root + "//www//index.php", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(c.path, c.script), c.want) << c.name;
}

TEST_F(Marks, ScriptWithoutSlashUsesDot)
{
    // With no slash in the script name the directory is ".", and the joined text "./p.php" is
    // hashed with its leading dot kept.
    mark("./p.php");
    EXPECT_EQ(check("p.php", "index.php"), 1);
    EXPECT_EQ(check("q.php", "index.php"), 0);
    // The inclusion pre-check passes one path as both arguments.
    mark(www + "/inc/t.php");
    EXPECT_EQ(check(www + "/inc/t.php", www + "/inc/t.php"), 1);
}

TEST_F(Marks, OneLevelOfSymbolicLink)
{
    zt::write_file(root + "/store/evil.php", "x");
    mark(root + "/store/evil.php");
    std::string script = www + "/index.php";

    link(root + "/store/evil.php", www + "/abs.php");
    EXPECT_EQ(check("abs.php", script), 1) << "absolute target";

    // The target is joined to the link's own directory: www/../store/evil.php reduces to the
    // marked store/evil.php.
    link("../store/evil.php", www + "/rel.php");
    EXPECT_EQ(check("rel.php", script), 1) << "relative target from the link's directory";

    link("./../../store//evil.php", www + "/inc/rel2.php");
    EXPECT_EQ(check("inc/rel2.php", script), 1) << "relative target with dot segments";

    // Following one link from twice.php ends at www/abs.php, which has no mark, although its own
    // target has one.
    link(www + "/abs.php", www + "/twice.php");
    EXPECT_EQ(check("twice.php", script), 0) << "a link to a link is not followed further";

    link(root + "/store/missing.php", www + "/dangling.php");
    EXPECT_EQ(check("dangling.php", script), 0);
    mark(root + "/store/missing.php");
    EXPECT_EQ(check("dangling.php", script), 1) << "the target's mark counts, not its existence";

    link("evil.php", root + "/store/peer.php");
    EXPECT_EQ(check(root + "/store/peer.php", script), 1) << "bare relative target";
}

TEST_F(Marks, AbsoluteTargetIsFingerprintedAsRead)
{
    // Unlike a relative target, an absolute one keeps its double slash, so the mark for the tidy
    // spelling misses and only the mark for this exact text matches.
    std::string doubled = root + "//store/t.php";
    zt::write_file(root + "/store/t.php", "x");
    link(doubled, www + "/l.php");
    mark(root + "/store/t.php");
    EXPECT_EQ(check(www + "/l.php", www + "/index.php"), 0);
    mark(doubled);
    EXPECT_EQ(check(www + "/l.php", www + "/index.php"), 1);
}

TEST_F(Marks, MarksThatAreLinksAreFollowed)
{
    std::string name = root + "/marks/" + fingerprint(www + "/a.php");
    link(root + "/nowhere", name);
    EXPECT_EQ(check(www + "/a.php", www + "/index.php"), 0) << "a dangling mark is no mark";
    // The name must be freed before another kind of entry can be created under it.
    unlink(name.c_str());
    link(www + "/index.php", name);
    EXPECT_EQ(check(www + "/a.php", www + "/index.php"), 1);
    unlink(name.c_str());
    zt::make_dirs(name);
    EXPECT_EQ(check(www + "/a.php", www + "/index.php"), 1) << "any type of entry counts";
}

TEST_F(Marks, PathsThatCannotBeFormedGiveZero)
{
    std::string long_rel(5000, 'a');
    EXPECT_EQ(check(long_rel, www + "/index.php"), 0);
    // Here the file name is short and the script's directory is what makes the joined path too
    // long.
    std::string long_script = "/" + std::string(5000, 's') + "/index.php";
    EXPECT_EQ(check("x.php", long_script), 0);
    EXPECT_EQ(zarn_check_if_file_marked_as_danger(nullptr, "/x", fd), 0);
    EXPECT_EQ(zarn_check_if_file_marked_as_danger("/x", nullptr, fd), 0);
}

}  // namespace
