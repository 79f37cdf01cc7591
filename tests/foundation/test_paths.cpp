// Path normalisation, joining and canonicalisation, including the 4095/4096 limits.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/foundation/paths.h"
#include "test_support.h"

namespace {

// Checks three path functions mostly through tables of input and expected text: a textual
// clean-up, a join with a base directory, and a lookup that follows symbolic links on disk. The
// resolve and local wrappers turn a null result into the marker below, so failures sit in the same
// string tables as successes, and both check that a result points at the caller's buffer. The
// length cases rest on a limit of 4095 characters plus the terminator, applied while the text is
// being built and not just to the final result.
constexpr const char *fails = "<null>";

std::string resolve(const std::string &in)
{
    char out[4096];
    const char *r = zarn_resolve_path(in.c_str(), out);
    if (!r)
        return fails;
    EXPECT_EQ(r, out);
    return r;
}

// Allocates 16 bytes more than the function is told about and fills everything with '#', so a
// write just past out_size changes a byte the wrapper can inspect. That check runs only when a
// result comes back; a null return becomes the marker first.
std::string local(const std::string &path, const char *base, int out_size = 4096)
{
    std::string out(static_cast<size_t>(out_size > 0 ? out_size : 1) + 16, '#');
    const char *r = zarn_realpath_local(path.c_str(), base, out.data(), out_size);
    if (!r)
        return fails;
    EXPECT_EQ(r, out.data());
    EXPECT_EQ(out[static_cast<size_t>(out_size)], '#') << "wrote past the output size";
    return r;
}

// A dot segment is resolved only when a slash follows it, so "/a/.." and "/a/." stay as they are
// while "/a/b/../c" becomes "/a/c". Going up past the root stays at the root. Removing the first
// segment of a relative path leaves its slash, which is why "a/../b" gives "/b".
TEST(ResolvePath, Examples)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/../a", "/a"},
        {"/a/..", "/a/.."},
        {"/a/.", "/a/."},
        {"//", "/"},
        {"/", "/"},
        {"", ""},
        {"a/../b", "/b"},
        {"/a/b/../../c", "/c"},
        {"/a/./b", "/a/b"},
        {"/a/", "/a"},
        {"///a///b///", "/a/b"},
        {"/./", "/"},
        {"a/./b", "a/b"},
        {"./a", "./a"},
        {"/a/b/c/../../../../d", "/d"},
        {"/a/..b/c", "/a/..b/c"},
        {"/a/.b/c", "/a/.b/c"},
        {"/x/../../", "/"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolve(c.in), c.out) << "input " << c.in;
}

// The limit applies to the longest intermediate text. With 80 b's the path reaches 1 + 4000 + 1 +
// 80 = 4082 characters before "/../" shortens it, so it fits; with 200 b's it reaches 4202 and
// fails, although the final text would be just as short.
TEST(ResolvePath, LengthLimits)
{
    std::string a4095(4095, 'a');
    std::string a4096(4096, 'a');
    std::string slash_a4094 = "/" + std::string(4094, 'a');
    struct {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"4095 characters fit", a4095, a4095},
        {"4096 characters do not", a4096, fails},
        {"absolute 4095 characters", slash_a4094, slash_a4094},
        {"final slash after 4095 is dropped", a4095 + "/", a4095},
        {"final slashes after 4095 are dropped", a4095 + "//", a4095},
        {"more after 4095 does not fit", a4095 + "/b", fails},
        {"4096 reached before a later /../ shortens it", a4096 + "/../x", fails},
        {"long run before /../ that fits",
         "/" + std::string(4000, 'a') + "/" + std::string(80, 'b') + "/../c", "/" + std::string(4000, 'a') + "/c"},
        {"too long before /../", "/" + std::string(4000, 'a') + "/" + std::string(200, 'b') + "/../c", fails},
        {"dot segments only shrink", "/" + std::string(4094, 'a') + "/./" , slash_a4094},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolve(c.in), c.out) << c.name;
}

TEST(RealpathLocal, JoinsAndNormalises)
{
    const std::string long_base(5000, 'b');
    struct {
        const char *name;
        std::string path;
        const char *base;
        std::string out;
    } cases[] = {
        {"absolute ignores base", "/a/./b//c", "/base", "/a/b/c"},
        {"relative under base", "inc/../a.php", "/var/www/", "/var/www/a.php"},
        {"relative under messy base", "x.php", "/var//www/./", "/var/www/x.php"},
        {"empty base adds no slash", "x/./y", "", "x/y"},
        {"dot base", "p.php", ".", "./p.php"},
        {"up from root base", "../x", "/", "/x"},
        {"null base", "x", nullptr, fails},
        {"base too long", "x", long_base.c_str(), fails},
    };
    for (const auto &c : cases)
        EXPECT_EQ(local(c.path, c.base), c.out) << c.name;
}

TEST(RealpathLocal, LengthLimits)
{
    std::string too_long = "/" + std::string(5000, 'a');
    // An absolute path that cannot be normalised is copied as given, within the output size.
    EXPECT_EQ(local(too_long, "/", 8192), too_long);
    // One byte of the 4096 goes to the terminator, so 4095 characters of the path remain.
    EXPECT_EQ(local(too_long, "/", 4096), too_long.substr(0, 4095));
    // A base that fills the buffer leaves no room to join.
    std::string base4095 = "/" + std::string(4094, 'b');
    EXPECT_EQ(local("c", base4095.c_str()), fails);
    // The added slash counts too: 4093 + 1 + 1 = 4095 characters still fit, while the
    // two-character name makes 4096 and fails.
    std::string base4093 = "/" + std::string(4092, 'b');
    EXPECT_EQ(local("c", base4093.c_str()), base4093 + "/c");
    EXPECT_EQ(local("cd", base4093.c_str()), fails);
    // Small outputs are cut and terminated.
    EXPECT_EQ(local("/var/www/x.php", "/", 5), "/var");
    // The join is made in full before the cut: "/var/www/x.php" loses all but its first five
    // characters, and the sixth byte holds the terminator.
    EXPECT_EQ(local("x.php", "/var/www", 6), "/var/");
    EXPECT_EQ(local("/x", "/", 1), "");
    char out[4];
    EXPECT_EQ(zarn_realpath_local("/x", "/", out, 0), nullptr);
}

TEST(TranslateToRealPath, CanonicalisesExistingFiles)
{
    zt::TempDir tmp;
    // The temporary directory may itself be reached through a link, so its canonical form is
    // needed for the comparisons with resolved paths below.
    std::string dir = std::filesystem::canonical(tmp.path()).string();
    zt::write_file(dir + "/real/file.txt", "x");
    ASSERT_EQ(symlink((dir + "/real/file.txt").c_str(), (dir + "/link").c_str()), 0);
    // This link has a relative target, which the system resolves from the directory holding the
    // link, not from the working directory.
    ASSERT_EQ(symlink("real", (dir + "/dirlink").c_str()), 0);

    char out[4096];
    EXPECT_EQ(zarn_translate_to_real_path((dir + "/link").c_str(), "/", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir + "/real/file.txt");

    EXPECT_EQ(zarn_translate_to_real_path("dirlink/./file.txt", dir.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir + "/real/file.txt");

    // "missing" does not exist, so this succeeds only because "missing/.." is removed as text
    // before the file system is asked.
    EXPECT_EQ(zarn_translate_to_real_path("missing/../real//file.txt", (dir + "/").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir + "/real/file.txt");

    // A missing file: 1, and the output holds the normalised path.
    EXPECT_EQ(zarn_translate_to_real_path("real/./nothing.txt", dir.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir + "/real/nothing.txt");
    EXPECT_EQ(zarn_translate_to_real_path((dir + "//nothing").c_str(), "", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir + "/nothing");

    // A component that is not a directory.
    EXPECT_EQ(zarn_translate_to_real_path((dir + "/real/file.txt/x").c_str(), "", out, sizeof out), 1);

    // Joining failures give 1.
    std::string long_base(5000, 'b');
    EXPECT_EQ(zarn_translate_to_real_path("x", long_base.c_str(), out, sizeof out), 1);
    EXPECT_EQ(zarn_translate_to_real_path("x", nullptr, out, sizeof out), 1);
    std::string too_long = "/" + std::string(5000, 'a');
    EXPECT_EQ(zarn_translate_to_real_path(too_long.c_str(), "/", out, sizeof out), 1);
    // The return value 1 does not mean an empty output: the over-long absolute path has still been
    // copied, cut to the buffer.
    EXPECT_EQ(std::string(out), too_long.substr(0, 4095));
}

}  // namespace
