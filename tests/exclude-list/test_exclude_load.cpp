// Loading the compiled-pattern file: when it is read again, what a failed read leaves, and
// the files that are refused.
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "exclude_test_util.h"
#include "zarn/exclude.h"
#include "zarn/rules.h"

using namespace et;

namespace {

// 1 when the loaded pattern matches path (given as the call's only parameter).
int32_t matches(const std::string &path)
{
    set_params({path});
    return zarn_check_exclude_list();
}

struct ReloadCase {
    const char *name;
    int64_t sec, nsec;  // the second modification time, after a first of kBaseSec, 500
    bool reloads;
};

void PrintTo(const ReloadCase &c, std::ostream *os)
{
    *os << c.name;
}

class Reload : public testing::TestWithParam<ReloadCase> {};

TEST_P(Reload, OnlyWhenTheModificationTimeMovesForward)
{
    const ReloadCase &c = GetParam();
    Root root;
    std::string alpha = compiled_file("alpha\n"), beta = compiled_file("beta\n");
    ASSERT_FALSE(alpha.empty());
    ASSERT_FALSE(beta.empty());
    zt::write_file(root.compiled, alpha);
    if (!root.set_mtime(kBaseSec, 500))
        GTEST_SKIP() << "the file system does not keep nanoseconds";
    zarn_load_exclude_list(nullptr);
    ASSERT_EQ(matches("/alpha"), 1);
    EXPECT_EQ(exclude_mtime.sec, kBaseSec);
    EXPECT_EQ(exclude_mtime.nsec, 500);

    root.install(beta, c.sec, c.nsec);
    zarn_load_exclude_list("ignored");
    EXPECT_EQ(matches("/alpha"), c.reloads ? 0 : 1);
    EXPECT_EQ(matches("/beta"), c.reloads ? 1 : 0);
    EXPECT_EQ(exclude_mtime.sec, c.reloads ? c.sec : kBaseSec);
    EXPECT_EQ(exclude_mtime.nsec, c.reloads ? c.nsec : 500);
}

const ReloadCase reload_cases[] = {
    {"unchanged", kBaseSec, 500, false},
    {"one_nanosecond_later_same_second", kBaseSec, 501, true},
    {"next_second", kBaseSec + 1, 500, true},
    {"next_second_fewer_nanoseconds", kBaseSec + 1, 0, true},
    {"one_nanosecond_earlier", kBaseSec, 499, false},
    {"earlier_second_more_nanoseconds", kBaseSec - 1, 999999999, false},
    {"long_ago", 1, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Times, Reload, testing::ValuesIn(reload_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(ExcludeLoad, ReadsTheFilterCompilersFile)
{
    Root root;
    ASSERT_TRUE(root.compile("evil[0-9]+\\.php$\n^/srv/\n"));
    EXPECT_EQ(exclude_pattern, nullptr);
    zarn_load_exclude_list(nullptr);
    ASSERT_NE(exclude_pattern, nullptr);
    struct stat st;
    ASSERT_EQ(stat(root.compiled.c_str(), &st), 0);
    EXPECT_EQ(exclude_mtime.sec, st.st_mtim.tv_sec);
    EXPECT_EQ(exclude_mtime.nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(memcmp(exclude_pattern, zt::read_file(root.compiled).data(), (size_t)st.st_size), 0);
    EXPECT_EQ(matches("/var/www/evil42.php"), 1);
    EXPECT_EQ(matches("/srv/a"), 1);
    EXPECT_EQ(matches("/var/srv/a"), 0);
}

TEST(ExcludeLoad, MissingOrEmptyFileKeepsTheCurrentPattern)
{
    Root root;
    root.install(compiled_file("alpha\n"), kBaseSec, 0);
    zarn_load_exclude_list(nullptr);
    ASSERT_EQ(matches("/alpha"), 1);

    ASSERT_EQ(unlink(root.compiled.c_str()), 0);
    zarn_load_exclude_list(nullptr);
    EXPECT_EQ(matches("/alpha"), 1) << "missing file";

    root.install("", kBaseSec + 10, 0);
    zarn_load_exclude_list(nullptr);
    EXPECT_EQ(matches("/alpha"), 1) << "empty file";
    EXPECT_EQ(exclude_mtime.sec, kBaseSec);
}

TEST(ExcludeLoad, FailedLoadIsRetriedOnlyOnceTheFileChanges)
{
    Root root;
    std::string good = compiled_file("alpha\n");
    root.install(good, kBaseSec, 0);
    zarn_load_exclude_list(nullptr);
    ASSERT_EQ(matches("/alpha"), 1);

    root.install(good.substr(0, good.size() - 1), kBaseSec + 1, 0);
    zarn_load_exclude_list(nullptr);
    EXPECT_EQ(exclude_pattern, nullptr) << "a refused file leaves no pattern, not the old one";
    EXPECT_EQ(matches("/alpha"), 0);
    EXPECT_EQ(exclude_mtime.sec, kBaseSec + 1) << "the time is stored before the read";

    root.install(good, kBaseSec + 1, 0);
    zarn_load_exclude_list(nullptr);
    EXPECT_EQ(matches("/alpha"), 0) << "same time: not read again";

    ASSERT_TRUE(root.set_mtime(kBaseSec + 2, 0));
    zarn_load_exclude_list(nullptr);
    EXPECT_EQ(matches("/alpha"), 1);
}

TEST(ExcludeLoad, UnreadableFileLeavesNoPattern)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads a file of mode 0";
    Root root;
    root.install(compiled_file("alpha\n"), kBaseSec, 0);
    zarn_load_exclude_list(nullptr);
    ASSERT_EQ(matches("/alpha"), 1);
    ASSERT_EQ(chmod(root.compiled.c_str(), 0), 0);
    ASSERT_TRUE(root.set_mtime(kBaseSec + 1, 0));
    zarn_load_exclude_list(nullptr);
    EXPECT_EQ(exclude_pattern, nullptr);
    EXPECT_EQ(matches("/alpha"), 0);
}

TEST(ExcludeLoad, FreeThenLoadReadsTheUnchangedFileAgain)
{
    Root root;
    root.install(compiled_file("alpha\n"), kBaseSec, 7);
    zarn_load_exclude_list(nullptr);
    ASSERT_EQ(matches("/alpha"), 1);

    zarn_free_exclude_list();
    EXPECT_EQ(exclude_pattern, nullptr);
    EXPECT_EQ(exclude_mtime.sec, 0);
    EXPECT_EQ(exclude_mtime.nsec, 0);
    EXPECT_EQ(matches("/alpha"), 0);
    zarn_free_exclude_list();  // nothing loaded: harmless

    zarn_load_exclude_list(nullptr);
    EXPECT_EQ(matches("/alpha"), 1);
    EXPECT_EQ(exclude_mtime.sec, kBaseSec);
    EXPECT_EQ(exclude_mtime.nsec, 7);
}

TEST(ExcludeLoad, GlobalCopyLoadAndReleaseLeaveThePatternAlone)
{
    Root root;
    root.install(compiled_file("alpha\n"), kBaseSec, 0);
    zarn_load_exclude_list(nullptr);
    ASSERT_EQ(matches("/alpha"), 1);
    zarn_make_global_copy(nullptr);  // nothing to load under this root
    zarn_free_global_copy();
    EXPECT_EQ(matches("/alpha"), 1);
    EXPECT_EQ(exclude_mtime.sec, kBaseSec);
}

// ---- Files that are not a compiled pattern of this PCRE build -----------------------------

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)(gen() & 0xFF);
    return s;
}

// The pattern with its header fields in the other byte order, as a big-endian host would
// have written it: the six 32-bit fields, then the twelve 16-bit ones.
std::string other_byte_order(std::string p)
{
    for (size_t off = 0; off < 24; off += 4)
        std::reverse(p.begin() + off, p.begin() + off + 4);
    for (size_t off = 24; off < 48; off += 2)
        std::reverse(p.begin() + off, p.begin() + off + 2);
    return p;
}

// The same text compiled with character tables of this process: the stored pattern then
// holds the tables' address.
std::string with_own_tables(const char *text)
{
    // Kept for the whole run: the address stays taken, so no later pattern can point at
    // live tables by accident.
    static const unsigned char *const tables = pcre_maketables();
    const char *err = nullptr;
    int off = 0;
    pcre *re = pcre_compile(text, 0, &err, &off, tables);
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    std::string bytes((const char *)re, size);
    pcre_free(re);
    return bytes;
}

// A pattern with named groups whose name count is raised so that the name table would run
// past the end of the pattern (the count is the 16-bit field at offset 38).
std::string name_table_past_end(std::string p)
{
    p[38] = (char)0xFF;
    p[39] = (char)0x7F;
    return p;
}

struct DamageCase {
    std::string name;
    std::string bytes;
};

void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << c.name;
}

// The good file every damaged one is made from: it matches "/var/tmp/a".
const std::string &good_file()
{
    static const std::string bytes = compiled_file("tmp\n");
    return bytes;
}

const std::string &named_file()
{
    static const std::string bytes = compiled_file("(?<dir>tmp)\n");
    return bytes;
}

std::vector<DamageCase> damage_cases()
{
    const std::string &g = good_file();
    std::vector<DamageCase> cases = {
        {"random_bytes_of_the_good_size", random_bytes(g.size(), 1)},
        {"random_bytes_short", random_bytes(3, 2)},
        {"random_bytes_long", random_bytes(4096, 3)},
        {"empty_file", ""},
        {"appended_one_byte", g + "x"},
        {"appended_a_block", g + std::string(64, '\0')},
        {"other_byte_order", other_byte_order(g)},
        {"own_character_tables", with_own_tables("(tmp)")},
        {"name_table_past_the_end", name_table_past_end(named_file())},
    };
    for (size_t cut : {(size_t)1, (size_t)4, (size_t)8, (size_t)47, (size_t)63, (size_t)64, (size_t)65,
                       g.size() / 2, g.size() - 2, g.size() - 1})
        cases.push_back({"cut_to_" + std::to_string(cut) + "_of_" + std::to_string(g.size()), g.substr(0, cut)});
    return cases;
}

class DamagedFile : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedFile, KeepsNoPatternAndNeverMatches)
{
    const DamageCase &c = GetParam();
    ASSERT_FALSE(good_file().empty());
    Root root;
    root.install(c.bytes, kBaseSec, 0);
    zarn_load_exclude_list(nullptr);
    EXPECT_EQ(exclude_pattern, nullptr);
    EXPECT_EQ(matches("/var/tmp/a"), 0);
    EXPECT_EQ(matches(c.bytes.substr(0, 1000)), 0);

    // A good file put in its place, with a later time, is taken.
    root.install(good_file(), kBaseSec + 1, 0);
    zarn_load_exclude_list(nullptr);
    EXPECT_NE(exclude_pattern, nullptr);
    EXPECT_EQ(matches("/var/tmp/a"), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFile, testing::ValuesIn(damage_cases()),
                         [](const auto &p) { return p.param.name; });

TEST(ExcludeLoad, IntactFilesOfTheSameKindsAreTaken)
{
    // The controls of the damaged cases: the files they were made from load and match.
    struct Case {
        const char *name;
        std::string bytes;
        const char *path;
    } cases[] = {
        {"plain", good_file(), "/var/tmp/a"},
        {"named_groups", named_file(), "/var/tmp/a"},
        {"several_lines", compiled_file("^/srv/\n\\.inc$\ntmp\n"), "/var/tmp/a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Root root;
        root.install(c.bytes, kBaseSec, 0);
        zarn_load_exclude_list(nullptr);
        EXPECT_NE(exclude_pattern, nullptr);
        EXPECT_EQ(matches(c.path), 1);
    }
}

}  // namespace
