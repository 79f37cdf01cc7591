// The small predicates and accessors that the extension uses around the chain.
#include "chain_fixture.h"

#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using chain::Source;

// The action comes back unchanged, negative values and 0 included, except under recognizer code 5,
// which turns any action into 0: {5, 7} gives 0 while {4, -3} gives -3.
TEST(ResultAction, ZeroOnlyForTheInternalRecognizer)
{
    struct Case {
        int code;
        int action;
        int want;
    } const cases[] = {{5, 7, 0}, {4, 7, 7}, {2, 7, 7}, {0, 7, 7}, {5, 0, 0}, {4, -3, -3}};
    for (const Case &c : cases) {
        check_result r;
        memset(&r, 0, sizeof r);
        r.recognizer_code = c.code;
        EXPECT_EQ(zarn_result_action(&r, c.action), c.want) << "code " << c.code << " action " << c.action;
    }
}

TEST(MakeAnyopOld, PacksTheTwoValues)
{
    // Only the low byte of each input survives: a goes to bits 16-23, b to bits 24-31, and the low
    // half is the constant 1. So 0xABCD and 0x12 keep 0xCD and 0x12 and give 0x12CD0001; wider
    // values are cut, not refused.
    struct Case {
        uint32_t a, b, want;
    } const cases[] = {
        {2, 3, 0x03020001u}, {0, 0, 0x00000001u}, {0x1FF, 0x1FF, 0xFFFF0001u}, {0xABCD, 0x12, 0x12CD0001u}};
    for (const Case &c : cases)
        EXPECT_EQ(zarn_make_anyop_old(c.a, c.b), c.want) << c.a << " " << c.b;
}

class OpenRead : public ::testing::Test {
protected:
    // Captured parameters are process-wide, so the last case's mode would otherwise still be there
    // for the next test.
    void TearDown() override { zarn_free_func_params_new(); }
};

TEST_F(OpenRead, ReadOnlyOpensInTheBand)
{
    // A 1 needs action 4, a rule id from 80000 to 119999 with both ends included, and a call that
    // can only read. file_get_contents qualifies by name alone. fopen also needs a captured mode
    // of one or two characters that starts with r in either case and has no plus, so "rbt" gets 0
    // for its length although it only reads.
    struct Case {
        const char *name;
        const char *func;
        std::vector<std::string> params;
        int action;
        int32_t rule_id;
        int want;
    } const cases[] = {
        {"FileGetContents", "file_get_contents", {}, 4, 80000, 1},
        {"FileGetContentsBandEnd", "file_get_contents", {}, 4, 119999, 1},
        {"ModeR", "fopen", {"/f", "r"}, 4, 80001, 1},
        {"ModeRb", "fopen", {"/f", "rb"}, 4, 80001, 1},
        {"ModeUpperRt", "fopen", {"/f", "Rt"}, 4, 80001, 1},
        {"ModeRPlus", "fopen", {"/f", "r+"}, 4, 80001, 0},
        {"ModeW", "fopen", {"/f", "w"}, 4, 80001, 0},
        {"ThreeCharacterMode", "fopen", {"/f", "rb+"}, 4, 80001, 0},
        {"ThreeCharacterReadMode", "fopen", {"/f", "rbt"}, 4, 80001, 0},
        {"EmptyMode", "fopen", {"/f", ""}, 4, 80001, 0},
        {"ModeNotCaptured", "fopen", {"/f"}, 4, 80001, 0},
        {"InternalId", "fopen", {"/f", "r"}, 4, 120000, 0},
        {"BelowTheBand", "file_get_contents", {}, 4, 79999, 0},
        {"OtherAction", "fopen", {"/f", "r"}, 1, 80001, 0},
        {"OtherFunction", "readfile", {"/f", "r"}, 4, 80001, 0},
        {"NameOnlyStartsLikeFopen", "fopen2", {"/f", "r"}, 4, 80001, 0},
        {"NullName", nullptr, {"/f", "r"}, 4, 80001, 0},
    };
    for (const auto &c : cases) {
        // The check is not handed the mode: it finds it among the captured parameters, so these
        // must be set before the call.
        chain::set_call(nullptr, c.params);
        EXPECT_EQ(zarn_check_open_read(c.func, nullptr, c.action, c.rule_id), c.want) << c.name;
    }
}

class FileSize : public ::testing::Test {
protected:
    // The script name is global and decides how relative paths resolve; clearing it here also
    // covers a test that an ASSERT ends early.
    void TearDown() override { zarn_set_cur_php_fname(nullptr, nullptr, 1); }
    zt::TempDir dir;
};

TEST_F(FileSize, MissingOrEmptyFiles)
{
    zt::write_file(dir / "empty.txt", "");
    zt::write_file(dir / "full.txt", "x");
    zt::write_file(dir / "sub/rel.txt", "data");
    zt::write_file(dir / "sub/rel_empty.txt", "");
    zt::make_dirs(dir / "a_dir");
    const std::string script = dir / "sub/index.php";
    // The answer is 1 for a file that is missing or has no bytes. Relative paths start from the
    // script's directory: with sub/index.php as the script, "../full.txt" names the one-byte
    // full.txt above sub and gives 0.
    struct Case {
        const char *name;
        const char *script;
        std::string path;
        int want;
    } const cases[] = {
        {"Missing", nullptr, dir / "missing.txt", 1},
        {"Empty", nullptr, dir / "empty.txt", 1},
        {"WithContent", nullptr, dir / "full.txt", 0},
        {"RelativeToTheScript", script.c_str(), "rel.txt", 0},
        {"RelativeEmpty", script.c_str(), "rel_empty.txt", 1},
        {"RelativeUpward", script.c_str(), "../full.txt", 0},
        {"RelativeMissing", script.c_str(), "nothing.txt", 1},
    };
    for (const Case &c : cases) {
        // Cleared first, so a case without a script does not inherit the name set by the case
        // before it.
        zarn_set_cur_php_fname(nullptr, nullptr, 1);
        if (c.script != nullptr)
            zarn_set_cur_php_fname(c.script, nullptr, 1);
        EXPECT_EQ(zarn_check_null_file_size(c.path.c_str()), c.want) << c.name;
    }
    // With no path to look at, the answer is the same as for a missing file.
    EXPECT_EQ(zarn_check_null_file_size(nullptr), 1);
    EXPECT_EQ(zarn_check_null_file_size(""), 1);
    // A script directly under "/" resolves relative paths against "/", never against the
    // worker's working directory (here a directory whose etc/passwd is empty).
    zt::write_file(dir / "etc/passwd", "");
    // chdir acts on the whole process, so the old directory is kept here and restored before the
    // two answers are checked.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    zarn_set_cur_php_fname("/index.php", nullptr, 1);
    int at_root = zarn_check_null_file_size("etc/passwd");
    // A name without any "/" has an empty directory: the relative path stands as it is given,
    // so here it names the empty etc/passwd of the working directory, not the one under "/".
    zarn_set_cur_php_fname("index.php", nullptr, 1);
    int no_dir = zarn_check_null_file_size("etc/passwd");
    ASSERT_EQ(chdir(cwd), 0);
    // This relies on the host having a non-empty /etc/passwd; the empty copy in the temporary
    // directory would have given 1.
    EXPECT_EQ(at_root, 0);
    EXPECT_EQ(no_dir, 1);
    zarn_set_cur_php_fname(nullptr, nullptr, 1);
    // A directory has a size of its own.
    struct stat st;
    // The size a directory reports depends on the file system, so the expected answer is worked
    // out from stat instead of being fixed.
    ASSERT_EQ(stat((dir / "a_dir").c_str(), &st), 0);
    EXPECT_EQ(zarn_check_null_file_size((dir / "a_dir").c_str()), st.st_size == 0 ? 1 : 0);
}

// All three files have the same content and are written after the pack, so only the path can tell
// a marked file from a clean one.
TEST(InclusionPrecheck, MarkedFilesOutsideIndex)
{
    zt::TempDir dir;
    const std::string marked = dir / "w/evil.php";
    const std::string marked_index = dir / "w/index.php";
    const std::string clean = dir / "w/clean.php";
    packer::PackOptions o;
    o.outroot = dir.path();
    o.only = {"marks"};
    o.marks_dir = dir / "marks";
    YAML::Node root;
    root["marks"] = YAML::Load("[" + marked + ", " + marked_index + "]");
    packer::write_pack(root, o);
    for (const std::string &p : {marked, marked_index, clean})
        zt::write_file(p, "<?php\n");

    // Without a marks directory nothing is looked at.
    zarn_set_malware_directory_config(nullptr);
    EXPECT_EQ(zarn_precheck_params_for_inclusion_rinit(marked.c_str()), 0);

    const std::string marks = dir / "marks";
    zarn_set_malware_directory_config(marks.c_str());
    EXPECT_EQ(zarn_precheck_params_for_inclusion_rinit(marked.c_str()), 1);
    EXPECT_EQ(zarn_precheck_params_for_inclusion_rinit(clean.c_str()), 0);
    EXPECT_EQ(zarn_precheck_params_for_inclusion_rinit(marked_index.c_str()), 0) << "index.php is never looked at";
    EXPECT_EQ(zarn_precheck_params_for_inclusion_rinit("/var/www/site/index.php"), 0);
    EXPECT_EQ(zarn_precheck_params_for_inclusion_rinit(nullptr), 0);
    // The setting outlives the test, and would leave later tests pointed at this test's temporary
    // directory.
    zarn_set_malware_directory_config(nullptr);
}

// The answer is 0 only when a dictionary is loaded and eval is not a key in it. Having no
// dictionary at all counts as 1, whether nothing is loaded or the source is the pd database.
TEST(EvalInFuncList, AbsentDictionaryOrEvalKey)
{
    zarn_free_global_copy();
    EXPECT_EQ(zarn_is_eval_in_func_list(), 1) << "nothing loaded";
    {
        chain::Loaded pack;
        ASSERT_TRUE(pack.load(Source::rules));
        EXPECT_EQ(zarn_is_eval_in_func_list(), 1);
    }
    {
        chain::Loaded pack;
        ASSERT_TRUE(pack.load(Source::rules, "functions:\n  - {name: system, letter: x}\n"
                                             "marked_functions: [eval]\n"));
        EXPECT_EQ(zarn_is_eval_in_func_list(), 0) << "a marked name is not a hooked one";
    }
    {
        chain::Loaded pack;
        ASSERT_TRUE(pack.load(Source::pd));
        EXPECT_EQ(zarn_is_eval_in_func_list(), 1) << "the pd database has no dictionary";
    }
}

struct Seen {
    std::string info;  // first three bytes of the value, or "-" for none
    int a, b;
    bool record;
};
// The callback takes no user pointer, so it can only report through a global. Each test clears it
// before its walk, or names from an earlier walk would count as duplicates.
std::map<std::string, Seen> g_seen;

void collect(const char *name, const void *value, int a, int b, const void *record)
{
    // Exactly three bytes are copied without looking for a terminator, so a non-null value must
    // have at least three readable bytes.
    Seen s{value ? std::string((const char *)value, 3) : std::string("-"), a, b, record != nullptr};
    EXPECT_EQ(g_seen.count(name ? name : ""), 0u) << "listed twice: " << (name ? name : "");
    g_seen[name ? name : ""] = s;
}

TEST(FuncForeach, RulesFileDictionaries)
{
    chain::Loaded pack;
    ASSERT_TRUE(pack.load(Source::rules, "functions:\n"
                                         "  - {name: eval, letter: e, flags: 0x24, param_flags: 4, marked: true}\n"
                                         "  - {name: fopen, letter: f, param_flags: 2}\n"
                                         "marked_functions: [popen]\n"));
    g_seen.clear();
    EXPECT_EQ(zarn_func_foreach(collect), 0);
    // eval is both a function and a marked name, yet it is reported once, which makes three names
    // and not four.
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen["eval"].info[0], 'e');
    // The third byte is param_flags as a digit character: 4 gives '4' here, and 2 gives '2' for
    // fopen.
    EXPECT_EQ(g_seen["eval"].info[2], '4');
    EXPECT_EQ(g_seen["eval"].a, 1);
    EXPECT_EQ(g_seen["eval"].b, 1);
    EXPECT_EQ(g_seen["fopen"].info[0], 'f');
    EXPECT_EQ(g_seen["fopen"].info[2], '2');
    EXPECT_EQ(g_seen["fopen"].a, 1);
    EXPECT_EQ(g_seen["fopen"].b, 0);
    // A name that is only marked has no dictionary value, so popen arrives with a null value, a at
    // 0 and b at 1; fopen, hooked but not marked, is the reverse.
    EXPECT_EQ(g_seen["popen"].info, "-");
    EXPECT_EQ(g_seen["popen"].a, 0);
    EXPECT_EQ(g_seen["popen"].b, 1);
    for (const auto &[name, s] : g_seen)
        EXPECT_FALSE(s.record) << name;
}

TEST(FuncForeach, PdDatabaseRecords)
{
    chain::Loaded pack;
    ASSERT_TRUE(pack.load(Source::pd));
    g_seen.clear();
    // The return value tells the sources apart: 1 for pd records, 0 for the dictionaries.
    EXPECT_EQ(zarn_func_foreach(collect), 1);
    // The count follows the fixture's default pack, so it has to change along with the records
    // there.
    EXPECT_EQ(g_seen.size(), 10u);
    for (const char *name : {"eval", "fopen", "require", "stream_socket_client"}) {
        ASSERT_EQ(g_seen.count(name), 1u) << name;
        EXPECT_TRUE(g_seen[name].record) << name;
    }
}

TEST(FuncForeach, NothingLoaded)
{
    zarn_free_global_copy();
    g_seen.clear();
    // 0 is also the answer for a loaded rules file, so only the empty map shows that nothing was
    // walked.
    EXPECT_EQ(zarn_func_foreach(collect), 0);
    EXPECT_TRUE(g_seen.empty());
}

TEST(GlobalData, TheLoadedRoot)
{
    zarn_free_global_copy();
    EXPECT_EQ(zarn_get_global_data(), nullptr);
    chain::Loaded pack;
    ASSERT_TRUE(pack.load(Source::rules));
    EXPECT_NE(zarn_get_global_data(), nullptr);
    EXPECT_EQ(zarn_get_global_data(), global_copy);
    ASSERT_TRUE(pack.load(Source::pd));
    // For a pd database the root is the address of the static empty_root, so a non-null root does
    // not mean that a rules file is loaded.
    EXPECT_EQ(zarn_get_global_data(), (uint8_t *)&empty_root);
}

TEST(CheckFp, GlobalTableOrNothing)
{
    char subject[] = "e|";
    zarn_free_global_copy();
    EXPECT_EQ(zarn_check_fp(subject, 2, 0), 0) << "no table without a rule set";
    {
        chain::Loaded pack;
        ASSERT_TRUE(pack.load(Source::pd));
        EXPECT_EQ(global_fp_table, nullptr);
        // This script does have a matching entry in the rules file, so the 0 comes from the
        // missing table and not from the choice of script.
        chain::set_call("/var/www/s/fpveto.php", {});
        EXPECT_EQ(zarn_check_fp(subject, 2, 0), 0) << "the pd database has no table";
    }
    chain::Loaded pack;
    ASSERT_TRUE(pack.load(Source::rules));
    chain::set_call("/var/www/s/a.php", {});
    EXPECT_EQ(zarn_check_fp(subject, 2, 0), 0) << "no entry for the script";
    CHAIN_NEEDS(chain::kFalsePos);
    chain::set_call("/var/www/s/fpveto.php", {});
    EXPECT_NE(zarn_check_fp(subject, 2, 0), 0) << "the script's false-positive rule matches";
    // The script is still fpveto.php: having an entry is not enough, its pattern must match the
    // subject too.
    char other[] = "x|";
    EXPECT_EQ(zarn_check_fp(other, 2, 0), 0);
}

}  // namespace
