// Danger marks under their fingerprint names, and the exclusion list's lines.
#include "pd/exclusions.h"
#include "pd/marks.h"

#include "pack_source.h"
#include "test_support.h"

#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zarn/foundation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace packer::pd;

namespace {

// Calculates the expected mark name directly with OpenSSL, apart from the packer's own
// danger_mark_name, so the two can disagree.
std::string sha256_hex(const std::string &s)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
    // 64 digits plus the terminating zero. Each snprintf writes two digits and a zero that the
    // next call overwrites; the last one, at offset 62, puts its zero in hex[64].
    char hex[65];
    for (int i = 0; i < 32; ++i)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 64);
}

// Directory order is not defined, so the names go into a set and can be compared as a whole.
std::set<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names = zt::list_dir(dir);
    return std::set<std::string>(names.begin(), names.end());
}

TEST(DangerMarks, NamedByTheFingerprintOfThePath)
{
    // Fixed digests pin the name to plain SHA-256 in lower-case hex, with nothing added to the
    // path before hashing.
    EXPECT_EQ(danger_mark_name("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(danger_mark_name(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    zt::TempDir dir;
    std::string marks = dir / "malware";
    zt::make_dirs(marks);
    zt::write_file(marks + "/" + std::string(64, 'a'), "");  // a mark written earlier stays
    packer::write_danger_marks(YAML::Load("marks:\n  - /var/www/site/uploads/shell.php\n  - /var/www//site/x.php\n"),
                               marks);
    // The double slash in the second path is hashed as written: the packer does not normalise
    // paths, so this name differs from that of the path with a single slash.
    std::set<std::string> want = {std::string(64, 'a'), sha256_hex("/var/www/site/uploads/shell.php"),
                                  sha256_hex("/var/www//site/x.php")};
    EXPECT_EQ(entries(marks), want);
    EXPECT_EQ(zt::read_file(marks + "/" + sha256_hex("/var/www/site/uploads/shell.php")),
              "/var/www/site/uploads/shell.php\n");

    // The library finds them, also through a path it has to normalise first.
    int fd = open(marks.c_str(), O_RDONLY | O_DIRECTORY);
    // Stops here on failure, since the lookups below take this descriptor as the directory to
    // search.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zarn_check_if_file_marked_as_danger("/var/www/site/uploads/shell.php", "/var/www/site/index.php", fd), 1);
    // The relative path is taken from the directory of the script: /var/www/site plus
    // uploads/./shell.php becomes /var/www/site/uploads/shell.php, whose mark exists.
    EXPECT_EQ(zarn_check_if_file_marked_as_danger("uploads/./shell.php", "/var/www/site/index.php", fd), 1);
    EXPECT_EQ(zarn_check_if_file_marked_as_danger("/var/www/site/uploads/other.php", "/var/www/site/index.php", fd), 0);
    close(fd);

    // No marks: the directory is still made, for the library to open.
    packer::write_danger_marks(YAML::Load("functions: []\n"), dir / "empty");
    EXPECT_TRUE(entries(dir / "empty").empty());
    // ... and a file where the directory should be is an error even then.
    zt::write_file(dir / "plain", "");
    EXPECT_THROW(packer::write_danger_marks(YAML::Load("functions: []\n"), dir / "plain"), std::runtime_error);
}

TEST(DangerMarks, MalformedListsNameTheirPlace)
{
    struct Case {
        const char *name, *yaml, *expect;
    } cases[] = {
        {"relative", "marks:\n  - inc/a.php\n", "2:5: marks item 1: 'inc/a.php' is not an absolute path"},
        {"not a list", "marks: /a.php\n", "1:8: marks must be a list"},
        {"twice", "marks: [/a.php, /a.php]\n", "marks item 2: '/a.php' is listed twice"},
        {"map item", "marks:\n  - {path: /a.php}\n", "must be a text"},
        {"NUL byte", "marks: [\"/a\\0b.php\"]\n", "1:9: marks item 1 must not contain a NUL character"},
    };
    zt::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            packer::write_danger_marks(YAML::Load(c.yaml), dir / "m");
            // Reached only if the writer did not throw. An exception of another type is not caught
            // here and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const packer::SourceError &e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
    }
}

// Patterns are written exactly as given: outer spaces stay, and a leading # does not turn the line
// into a comment.
TEST(ExclusionList, OnePatternPerLfEndedLine)
{
    zt::TempDir dir;
    std::string path = dir / "etc/pd-combined.txt";
    packer::write_exclusion_list(YAML::Load(R"(
exclusions:
  - '^/var/www/[^/]+/wp-content/cache/'
  - ' spaced '
  - '#not a comment'
  - 'a|b'
)"),
                                 path);
    EXPECT_EQ(zt::read_file(path), "^/var/www/[^/]+/wp-content/cache/\n spaced \n#not a comment\na|b\n");
    // Writing an empty list over the earlier file must replace it with an empty one, not leave the
    // old patterns in place.
    packer::write_exclusion_list(YAML::Load("exclusions: []\n"), path);
    EXPECT_EQ(zt::read_file(path), "");
}

// One pattern per line leaves no way to store an empty pattern or one with a line break, so these
// are refused together with patterns that do not compile.
TEST(ExclusionList, LinesThatCannotSurviveAreRefused)
{
    struct Case {
        const char *name, *yaml, *expect;
    } cases[] = {
        {"empty", "exclusions: ['a', '']\n", "1:19: exclusions item 2: an empty pattern"},
        {"line break", "exclusions: [\"a\\nb\"]\n", "a pattern holding a line break"},
        {"carriage return", "exclusions: [\"ab\\r\"]\n", "a pattern holding a line break"},
        {"bad regex", "exclusions:\n  - 'ok'\n  - '(open'\n", "3:5: exclusions item 2: pattern '(open' does not compile"},
        {"not a list", "exclusions: abc\n", "must be a list"},
    };
    zt::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            packer::write_exclusion_list(YAML::Load(c.yaml), dir / "x");
            ADD_FAILURE() << "accepted";
        } catch (const packer::SourceError &e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
        // The cases share one target path, so a file left by any refused list would show up here.
        EXPECT_FALSE(zt::file_exists(dir / "x"));
    }
    // Calls the builder without YAML, which shows that the line break check also covers lists that
    // never went through the parser.
    EXPECT_THROW(build_exclusion_list({"a", "b\n"}), packer::SourceError);
}

}  // namespace

namespace {

// A file that cannot be put in place leaves the old state and no temporary file behind.
TEST(AtomicWrite, FailedRenameLeavesNoTemporaryFile)
{
    zt::TempDir dir;
    zt::make_dirs(dir / "target/inner");  // a non-empty directory where the file should go
    // A rename cannot replace a non-empty directory with a file, so the write fails at its last
    // step, when a temporary file may already exist.
    EXPECT_THROW(packer::write_exclusion_list(YAML::Load("exclusions: [a]\n"), dir / "target"), std::runtime_error);
    // Comparing the full listing is what reveals a leftover temporary file, whatever its name.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target"});
    EXPECT_EQ(entries(dir / "target"), std::set<std::string>{"inner"});

    zt::write_file(dir / "plain", "x");  // a file where a directory is needed
    // The parent of the target is a regular file, so the write fails earlier, before anything can
    // be created below it.
    EXPECT_THROW(packer::write_exclusion_list(YAML::Load("exclusions: [a]\n"), dir / "plain/list"), std::runtime_error);
    EXPECT_EQ(zt::read_file(dir / "plain"), "x");
}

}  // namespace
