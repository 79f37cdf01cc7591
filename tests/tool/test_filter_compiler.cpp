// The filter compiler, run as a real process against a temporary root.

#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "test_support.h"
#include "zarn/filter.h"

namespace {

// The test programs start this path in two ways: Root::run puts it first in the argument list, and
// the tests that need a resource limit hand it to /bin/sh as $0.
constexpr const char *tool = PD_COMBINED_COMPILE;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A root with the tool's input and output directories, the way an installation has them.
struct Root {
    // Must stay the first member: input and output are built from it, and members are initialised
    // in declaration order. The path macros are appended with no separator, so they have to begin
    // with a slash to land inside the directory.
    zt::TempDir dir;
    std::string input = dir.path() + ZARN_PATH_PD_COMBINED_LIST;
    std::string output = dir.path() + ZARN_PATH_PD_COMBINED_COMPILED;
    Root()
    {
        // Cutting at the last slash leaves the parent directory. The files themselves are not
        // created, so a fresh Root has no input, which is the state
        // MissingInputRemovesEarlierPatternSilently starts from.
        zt::make_dirs(input.substr(0, input.rfind('/')));
        zt::make_dirs(output.substr(0, output.rfind('/')));
    }
    zt::RunResult run(std::vector<std::string> args = {}, zt::RunOptions options = {}) const
    {
        args.insert(args.begin(), tool);
        // zt::run places these settings before the inherited environment, and getenv takes the
        // first of two equal names, so this root wins over one already set in the caller's
        // environment.
        options.env.push_back(std::string(ZARN_ROOT_ENV "=") + dir.path());
        return zt::run(args, options);
    }
};

// The bytes PCRE holds for the compiled text: what the output file must contain.
std::string compiled_bytes(const std::string &text)
{
    // Compiles with the options at 0 and copies the block PCRE allocated, whose length
    // PCRE_INFO_SIZE reports. A text that does not compile yields a marker string, so the
    // comparison in the calling test fails instead of reading through a null pointer.
    const char *error = nullptr;
    int offset = 0;
    pcre *re = pcre_compile(text.c_str(), 0, &error, &offset, nullptr);
    if (!re)
        return "<does not compile>";
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    std::string bytes((const char *)re, size);
    pcre_free(re);
    return bytes;
}

// The input is a std::string so that a row can hold NUL bytes. The name becomes part of the test's
// name, so it has to be unique and made of letters, digits and underscores.
struct LineCase {
    const char *name;
    std::string input;
    const char *combined;  // null: no pattern is written
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of a dump
// of the object's bytes.
void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class CombinedText : public testing::TestWithParam<LineCase> {};

TEST_P(CombinedText, FileHoldsThePatternCompiledFromTheJoinedLines)
{
    const LineCase &c = GetParam();
    Root root;
    // The earlier content makes both outcomes visible: it must be replaced by the new pattern, or
    // be gone when there is none.
    zt::write_file(root.output, "stale");
    zt::write_file(root.input, c.input);
    zt::RunResult r = root.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // The return also keeps a null pointer from reaching compiled_bytes, which takes a
    // std::string.
    if (!c.combined) {
        EXPECT_FALSE(zt::file_exists(root.output));
        return;
    }
    std::string bytes;
    ASSERT_TRUE(zt::read_file(root.output, &bytes));
    EXPECT_EQ(bytes, compiled_bytes(c.combined)) << "expected the compiled form of " << c.combined;
}

// The first non-empty line goes in parentheses and later ones are joined with "|": "a\r\n\nb\n"
// gives "a", an empty line that is skipped, and "b", hence "(a)|b". A line that starts with NUL
// counts as empty. Inputs with embedded NULs pass their length explicitly (9 and 5 bytes), since a
// plain literal would stop at the first one.
const LineCase line_cases[] = {
    {"lf", "foo\nbar\nbaz\n", "(foo)|bar|baz"},
    {"crlf_and_empty_line", "a\r\n\nb\n", "(a)|b"},
    {"cr_ending", "abc\r", "(abc)"},
    {"cr_cr_ending", "abc\r\r", "(abc)"},
    {"lone_cr_inside_is_kept", "a\rb\r", "(a\rb)"},
    {"no_final_newline", "abc", "(abc)"},
    {"cr_before_last_char_cuts", "x\nab\rc", "(x)|ab"},
    {"lone_character", "q", "(q)"},
    {"lone_character_lines", "q\nr", "(q)|r"},
    {"spaces_are_kept", " a b \n\tc\n", "( a b )|\tc"},
    {"nul_ends_the_line", std::string("ab\0cd\nef\n", 9), "(ab)|ef"},
    {"hash_is_no_comment", "#x\n", "(#x)"},
    {"only_empty_lines", "\n\r\n\n\r", nullptr},
    {"nul_first", std::string("\0abc\n", 5), nullptr},
    {"zero_bytes", "", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Lines, CombinedText, testing::ValuesIn(line_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(FilterCompiler, MissingInputRemovesEarlierPatternSilently)
{
    Root root;
    zt::write_file(root.output, "stale");
    zt::RunResult r = root.run({"anything"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(zt::file_exists(root.output));
}

TEST(FilterCompiler, FileIsMode0644WhateverTheUmask)
{
    Root root;
    zt::write_file(root.input, "foo\n");
    zt::RunOptions options;
    // Under this umask a file created with mode 0644 comes out as 0600 (0644 & ~077), so creation
    // alone cannot give the expected mode.
    options.umask_value = 077;
    ASSERT_EQ(root.run({}, options).status, 0);
    struct stat st;
    ASSERT_EQ(stat(root.output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(FilterCompiler, StoredPatternMatchesLikeTheOriginal)
{
    Root root;
    zt::write_file(root.input, "evil[0-9]+\\.php\n^/tmp/\n");
    ASSERT_EQ(root.run().status, 0);
    std::string bytes = zt::read_file(root.output);
    // Points into the string's buffer, so bytes must outlive it and stay unmodified, and pcre_free
    // must not be called on it.
    const pcre *stored = (const pcre *)bytes.data();
    // The joined text is "(evil[0-9]+\.php)|^/tmp/". The anchor belongs to the second alternative
    // alone: evil42.php is found in mid-path, while /var/tmp/x fails. evil.php fails for want of a
    // digit.
    struct Subject { const char *text; bool matches; } subjects[] = {
        {"/var/www/evil42.php", true}, {"/tmp/x", true}, {"/var/tmp/x", false}, {"evil.php", false},
    };
    for (const auto &s : subjects) {
        int ov[30];
        int rc = pcre_exec(stored, nullptr, s.text, (int)strlen(s.text), 0, PCRE_NO_START_OPTIMIZE, ov, 30);
        EXPECT_EQ(rc >= 1, s.matches) << s.text;
    }
}

TEST(FilterCompiler, TestMatchReportsOnStandardOutput)
{
    struct Case { std::vector<std::string> args; const char *out; } cases[] = {
        {{"/var/www/shell.php"}, "/var/www/shell.php match\n"},
        {{"/var/www/index.html"}, "/var/www/index.html no match\n"},
        {{"index.html", "shell.php"}, "index.html no match\n"},  // only the first argument counts
        {{""}, " no match\n"},
    };
    for (const auto &c : cases) {
        Root root;
        zt::write_file(root.input, "shell\\.php$\n");
        zt::RunResult r = root.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// The parentheses put round the first line matter here: "a)" becomes "(a))", which has one too
// many. The argument "ok" would match the first line of two cases, so empty output shows that the
// run stopped before the test match.
TEST(FilterCompiler, FailuresPrintTheirMessageAndLeaveNoFile)
{
    struct Case {
        const char *name;
        const char *input;
        bool remove_output_dir;
        const char *message;  // followed by the output path and " regex\n"
    } cases[] = {
        {"unbalanced parenthesis", "ok\n(broken\n", false, "Can't compile "},
        {"unbalanced by a later line", "a)\n", false, "Can't compile "},
        {"output directory missing", "ok\n", true, "Can't write data for "},
    };
    for (const auto &c : cases) {
        Root root;
        zt::write_file(root.input, c.input);
        std::string dir = root.output.substr(0, root.output.rfind('/'));
        if (c.remove_output_dir) {
            // rmdir succeeds on an empty directory, so no stale output is written beforehand in
            // this test.
            ASSERT_EQ(rmdir(dir.c_str()), 0);
        }
        zt::RunResult r = root.run({"ok"});
        std::string expected = c.message + root.output + " regex\n";
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, expected) << c.name;
        EXPECT_EQ(r.out, "") << c.name;  // no test match after a failure
        EXPECT_FALSE(zt::file_exists(root.output)) << c.name;
    }
}

TEST(FilterCompiler, WriteFailureIsReportedAndLeavesNothingBehind)
{
    // A file size limit of one block cuts the pattern's write short, as a full disk would;
    // the message to standard error still fits.
    Root root;
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "pattern" + std::to_string(i) + "\n";
    zt::write_file(root.input, lines);
    // Checks that the limit will really be hit: the 200 lines make 100 pairs, so the size of a
    // two-line pattern times 100 is the estimate set against 1024 bytes.
    ASSERT_GT(compiled_bytes("(pattern0)|pattern1").size() * 100, 1024u);
    zt::write_file(root.output, "stale");
    // An ignored signal stays ignored across exec, so a write past the limit returns an error to
    // the tool instead of killing it with SIGXFSZ.
    std::string script = "trap '' XFSZ; ulimit -f 1; exec \"$0\"";
    zt::RunResult r = zt::run({"/bin/sh", "-c", script, tool},
                              {{std::string(ZARN_ROOT_ENV "=") + root.dir.path()}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Can't write data for " + root.output + " regex\n");
    EXPECT_FALSE(zt::file_exists(root.output));
    std::string dir = root.output.substr(0, root.output.rfind('/'));
    EXPECT_TRUE(zt::list_dir(dir).empty()) << "temporary file left behind";
}

TEST(FilterCompiler, UnreadableInputIsReported)
{
    Root root;
    zt::write_file(root.input, "foo\n");
    ASSERT_EQ(chmod(root.input.c_str(), 0), 0);
    zt::RunOptions options;
    options.uid = 65534;  // root reads anything; the check needs an ordinary user
    // That user must be able to reach the input, and to remove the output.
    zt::run({"/bin/chmod", "-R", "a+rwX", root.dir.path()});
    // The recursive a+rwX has just given the input its read permission back, so it is taken away
    // again.
    ASSERT_EQ(chmod(root.input.c_str(), 0), 0);
    zt::write_file(root.output, "stale");
    chmod(root.output.c_str(), 0666);
    zt::RunResult r = root.run({}, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Can't open file for reading\n");
    EXPECT_FALSE(zt::file_exists(root.output));
}

TEST(FilterCompiler, BuffersThatCannotBeAllocatedAreReported)
{
    if (sanitized)
        GTEST_SKIP() << "address-space limits do not mix with the sanitizer's shadow memory";
    // Sparse inputs whose size, as stat reports it, is too large for the buffers: the first
    // buffer is size + 1 bytes, the second 2 * size + 2.
    struct Case { const char *name; off_t size; const char *limit_kib; const char *message; } cases[] = {
        {"line buffer", (off_t)1 << 42, "unlimited", "Can't alocate memory for file reading\n"},
        {"pattern buffer", (off_t)3 << 30, "5242880", "Can't alocate memory for file reading. Second buffer\n"},
    };
    // In the first case 4 TiB + 1 bytes are asked for with no limit, relying on the system to
    // refuse. In the second the limit is 5242880 KiB, or 5 GiB: the first buffer of 3 GiB + 1
    // fits, the second of 6 GiB + 2 does not.
    for (const auto &c : cases) {
        Root root;
        zt::write_file(root.input, "");
        ASSERT_EQ(truncate(root.input.c_str(), c.size), 0) << c.name;
        std::string script = std::string("ulimit -v ") + c.limit_kib + "; exec \"$0\"";
        zt::RunResult r = zt::run({"/bin/sh", "-c", script, tool},
                                  {{std::string(ZARN_ROOT_ENV "=") + root.dir.path()}});
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, c.message) << c.name;
        EXPECT_FALSE(zt::file_exists(root.output)) << c.name;
    }
}

// The pattern compiler itself, in this process.

struct CompileAbsRegex : testing::Test {
    zt::TempDir dir;
    std::string path = dir / "compiled";
    // test_text is a global that outlives the fixture, so it is cleared before another test in
    // this process can see it.
    void TearDown() override { test_text = nullptr; }
    // Returns what the call printed. Use it with patterns that compile: a failure exits the
    // process, and the test program with it.
    std::string compile(const char *pattern, const char *text, int anchored)
    {
        test_text = text;
        testing::internal::CaptureStdout();
        zarn_compile_abs_regex(pattern, path.c_str(), anchored);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(CompileAbsRegex, AnchoringDecidesALaterMatch)
{
    EXPECT_EQ(compile("foo", "xfoo", 0), "xfoo match\n");
    EXPECT_EQ(compile("foo", "xfoo", 1), "xfoo no match\n");
    EXPECT_EQ(compile("foo", "foox", 1), "foox match\n");
    EXPECT_EQ(compile("foo", nullptr, 1), "");
    // The last call was anchored, yet the file equals a plain compile of "foo": anchoring affects
    // the test match and is not stored in the pattern.
    EXPECT_EQ(zt::read_file(path), compiled_bytes("foo"));
}

TEST_F(CompileAbsRegex, TooManyGroupsForTheVectorStillMatch)
{
    // Ten capturing groups overflow the vector of 30: PCRE answers 0, a match whose groups
    // did not fit, as the exclude list takes it.
    EXPECT_EQ(compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij", 0), "abcdefghij match\n");
    EXPECT_EQ(compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghiX", 0), "abcdefghiX no match\n");
    // Nine groups and the whole match need ten offset pairs, and PCRE uses three ints per pair, so
    // a vector of 30 is just enough. The tenth group above would need 33.
    EXPECT_EQ(compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)", "abcdefghi", 0), "abcdefghi match\n");
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the tests. The child
// shares the file system, so the check afterwards sees whatever it left at path.
TEST_F(CompileAbsRegex, CompileFailureEndsTheProcess)
{
    EXPECT_EXIT(zarn_compile_abs_regex("(", path.c_str(), 0), testing::ExitedWithCode(255),
                "Can't compile .*/compiled regex");
    EXPECT_FALSE(zt::file_exists(path));
}

}  // namespace
