// The test of the current call's parameters against the loaded pattern: how paths are
// resolved, which parameters count, the option.
#include <unistd.h>

#include <cstring>

#include "exclude_test_util.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/params.h"

using namespace et;

namespace {

// The option as the library starts with it, read before any test sets it.
const int32_t initial_opt = exclude_list_opt;

// A root with a small site and a pattern loaded from the filter compiler's output:
//   site/index.php  site/x.php  site/sub/y.php  real/target.php  site/link.php -> ../real/target.php
struct Site {
    Root root;
    // Members are initialised in declaration order, so root has to stay above dir.
    std::string dir = root.dir.path();
    Site()
    {
        for (const char *f : {"site/index.php", "site/x.php", "site/sub/y.php", "real/target.php"})
            zt::write_file(root.dir / f, "<?php\n");
        // The link's target is relative to the directory holding the link, so it leads from site/
        // up to real/target.php.
        EXPECT_EQ(symlink("../real/target.php", (root.dir / "site/link.php").c_str()), 0);
    }
    // Compiles and loads the pattern lines.
    bool load(const std::string &lines)
    {
        // Freeing also zeroes the remembered modification time. Without it, a second load in one
        // test could find a file that is no newer and keep the old pattern.
        zarn_free_exclude_list();
        if (!root.compile(lines))
            return false;
        zarn_load_exclude_list(nullptr);
        return exclude_pattern != nullptr;
    }
    // "@" at the start of a text stands for the root directory.
    std::string at(const std::string &text) const
    {
        // Only a leading "@" is replaced: "@/site/x.php" becomes the root directory followed by
        // "/site/x.php". Relative names and the empty text pass through unchanged.
        return !text.empty() && text[0] == '@' ? dir + text.substr(1) : text;
    }
};

struct PathCase {
    const char *name;
    const char *lines;   // the filter compiler's input
    const char *script;  // "@" for the root
    std::vector<std::string> params;
    int32_t expect;
};

// GoogleTest finds this overload through the argument's type and prints the case name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.name;
}

class Paths : public testing::TestWithParam<PathCase> {};

// Loads the pattern first, then writes the script name and the parameters, since the check reads
// all three from globals. The script itself need not exist: site/sub/index.php is never created,
// and its directory alone serves to resolve "../x.php".
TEST_P(Paths, ParametersAreResolvedThenMatchedAnywhere)
{
    const PathCase &c = GetParam();
    Site site;
    ASSERT_TRUE(site.load(c.lines));
    set_script(site.at(c.script));
    std::vector<std::string> params;
    for (const std::string &p : c.params)
        params.push_back(site.at(p));
    set_params(params);
    EXPECT_EQ(zarn_check_exclude_list(), c.expect);
}

// An existing path is matched in its resolved form: "link.php" beside site/index.php becomes the
// root's real/target.php, so a pattern for /link.php fails. A path that does not resolve is
// matched exactly as given, with its ".." and double slashes kept. Two cases expect 0 from
// patterns that would otherwise match: "^" fits any text, so no_parameters shows that nothing was
// tested, and "^$|/site$" would fit both the empty text and the script's directory.
const PathCase path_cases[] = {
    {"relative_resolved_against_the_script_dir", "/site/x\\.php$\n", "@/site/index.php", {"x.php"}, 1},
    {"relative_not_matched_as_written_once_resolved", "^x\\.php$\n", "@/site/index.php", {"x.php"}, 0},
    {"relative_with_dot_dot", "/site/x\\.php$\n", "@/site/sub/index.php", {"../x.php"}, 1},
    {"relative_through_a_symlink", "/real/target\\.php$\n", "@/site/index.php", {"link.php"}, 1},
    {"symlink_name_is_not_what_is_matched", "/link\\.php$\n", "@/site/index.php", {"link.php"}, 0},
    {"script_dir_itself", "/site$\n", "@/site/index.php", {"."}, 1},
    {"missing_file_matched_as_written", "^nosuch/\\.\\./gone\\.php$\n", "@/site/index.php", {"nosuch/../gone.php"}, 1},
    {"missing_file_not_joined_to_the_dir", "/site/gone\\.php\n", "@/site/index.php", {"gone.php"}, 0},
    {"absolute_existing", "/sub/y\\.php$\n", "@/site/index.php", {"@/site/sub/y.php"}, 1},
    {"absolute_existing_canonicalised", "^[^.]*/site/sub/y\\.php$\n", "@/site/index.php", {"@/site/./sub//../sub/y.php"}, 1},
    {"absolute_missing_as_written", "^/nosuch-zarn//a/\\.\\./b$\n", "@/site/index.php", {"/nosuch-zarn//a/../b"}, 1},
    {"unanchored", "tmp\n", "@/site/index.php", {"/nosuch-zarn/var/tmp/a"}, 1},
    {"anchored_by_the_pattern", "^tmp\n", "@/site/index.php", {"/nosuch-zarn/var/tmp/a"}, 0},
    {"case_sensitive", "TMP\n", "@/site/index.php", {"/nosuch-zarn/tmp"}, 0},
    {"later_parameter_matches", "tmp\n", "@/site/index.php", {"/nosuch-zarn/a", "/nosuch-zarn/b", "/nosuch-zarn/tmp"}, 1},
    {"no_parameter_matches", "zzq\n", "@/site/index.php", {"/nosuch-zarn/a", "x.php"}, 0},
    {"no_parameters", "^\n", "@/site/index.php", {}, 0},
    {"empty_parameter_skipped", "^$|/site$\n", "@/site/index.php", {""}, 0},
    {"script_without_slash_uses_the_root", "^/$\n", "index.php", {"."}, 1},
    {"no_script_uses_the_root", "^/$\n", "", {"."}, 1},
    {"script_directly_under_the_root", "^/$\n", "/index.php", {"."}, 1},
};

// Case names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Paths, testing::ValuesIn(path_cases),
                         [](const auto &p) { return std::string(p.param.name); });

// Ten buffers are filled each time and only the count varies, so a match sitting at index 5 must
// be ignored when the count is 5 and found at index 4. Counts above ten must stop at the tenth
// buffer, and a negative count must read none.
TEST(ExcludeCheck, OnlyTheFirstTenParametersBelowTheCount)
{
    Site site;
    ASSERT_TRUE(site.load("tmp\n"));
    set_script(site.dir + "/site/index.php");
    std::vector<std::string> ten(10, "/nosuch-zarn/a");
    struct Case {
        const char *name;
        int match_at;  // index of the one matching parameter, or -1
        int count;
        int32_t expect;
    } cases[] = {
        {"tenth_matches", 9, 10, 1},
        {"first_matches", 0, 10, 1},
        {"none_of_ten_match", -1, 10, 0},
        {"count_above_ten_reads_ten", -1, 11, 0},
        {"count_above_ten_tenth_matches", 9, 1000, 1},
        {"matching_buffer_at_the_count", 5, 5, 0},
        {"matching_buffer_below_the_count", 4, 5, 1},
        {"negative_count", 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> params = ten;
        if (c.match_at >= 0)
            params[c.match_at] = "/nosuch-zarn/tmp";
        set_params(params);
        // Has to follow set_params, which sets the count to ten.
        param_count = c.count;
        EXPECT_EQ(zarn_check_exclude_list(), c.expect);
    }
}

// The value has 17 characters. A length of 13 leaves "/nosuch-zarn/", which lacks "tmp", while
// 100000 must be limited to the value area and still match. The text stays in the buffer
// throughout, so the zero and negative cases show that the length alone causes the skip.
TEST(ExcludeCheck, RecordedLengthsDecideWhatIsMatched)
{
    Site site;
    ASSERT_TRUE(site.load("tmp\n"));
    set_script(site.dir + "/site/index.php");
    struct Case {
        const char *name;
        int32_t len;
        int32_t expect;
    } cases[] = {
        {"whole_text", 17, 1},
        {"cut_before_the_match", 13, 0},
        {"zero_is_skipped", 0, 0},
        {"negative_is_skipped", -5, 0},
        {"beyond_the_value_area_is_bounded", 100000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_params({"/nosuch-zarn/tmp/"});
        // Overrides the true length that set_params has just recorded.
        param_lens[0] = c.len;
        EXPECT_EQ(zarn_check_exclude_list(), c.expect);
    }
}

// A pattern with more capturing groups than PCRE's output vector holds still matches (PCRE
// answers 0 for such a match, not a positive count).
TEST(ExcludeCheck, ManyCapturingGroupsStillMatch)
{
    Site site;
    // Fourteen groups spell "nosuch-zarn/tmp" one character at a time, with the slash outside
    // them. The "/nosuch-zarn/var" parameter gets through the first eleven and fails at "t".
    ASSERT_TRUE(site.load("(n)(o)(s)(u)(c)(h)(-)(z)(a)(r)(n)/(t)(m)(p)\n"));
    set_script(site.dir + "/site/index.php");
    set_params({"/nosuch-zarn/tmp"});
    EXPECT_EQ(zarn_check_exclude_list(), 1);
    set_params({"/nosuch-zarn/var"});
    EXPECT_EQ(zarn_check_exclude_list(), 0);
}

TEST(ExcludeCheck, ValueAreaWithoutTerminatorIsReadWithinItself)
{
    Site site;
    // The match needs 1027 b's in a row reaching the end of the text, so losing even one of them
    // gives 0.
    ASSERT_TRUE(site.load("b{1027}$\n"));
    set_script(site.dir + "/site/index.php");
    set_params({std::string(1027, 'b'), "/nosuch-zarn/a"});
    param_lens[0] = 1027;
    EXPECT_EQ(zarn_check_exclude_list(), 1);
}

TEST(ExcludeCheck, LongScriptNameIsReadWithinItsBuffer)
{
    Site site;
    ASSERT_TRUE(site.load("^x\\.php$\n"));
    std::string name(4096, 'a');
    name[0] = '/';
    // The last slash is at index 4000, so the script's directory is "/" and 3999 a's, a name too
    // long to exist on common file systems. Resolving "x.php" there fails, which leaves the bare
    // name for the anchored pattern.
    name[4000] = '/';
    set_script(name);  // fills the whole buffer, no NUL
    set_params({"x.php"});
    EXPECT_EQ(zarn_check_exclude_list(), 1);  // no such directory: matched as written
}

// Any value but zero enables the check, including -1. The closing zero shows that it can be turned
// off again after having been on. The parameter is absolute, so no script name is needed.
TEST(ExcludeCheck, OptionSwitchesTheTest)
{
    EXPECT_EQ(initial_opt, 1);
    Site site;
    ASSERT_TRUE(site.load("tmp\n"));
    set_params({"/nosuch-zarn/tmp"});
    struct Case {
        int32_t opt;
        int32_t expect;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {-1, 1}, {0, 0}};
    for (const Case &c : cases) {
        zarn_set_exclude_list_opt(c.opt);
        EXPECT_EQ(exclude_list_opt, c.opt);
        EXPECT_EQ(zarn_check_exclude_list(), c.expect) << "opt " << c.opt;
    }
}

TEST(ExcludeCheck, NothingLoadedAnswersZero)
{
    // The constructor has released any earlier pattern and no compiled file exists here, so the
    // pattern is null both before and after the load.
    Root root;
    set_params({"/nosuch-zarn/tmp"});
    EXPECT_EQ(exclude_pattern, nullptr);
    EXPECT_EQ(zarn_check_exclude_list(), 0);
    zarn_load_exclude_list(nullptr);  // no file
    EXPECT_EQ(zarn_check_exclude_list(), 0);
}

}  // namespace
