// Reloading between requests: telling from file status alone whether the files a load would
// choose have changed, and a reload that keeps the rule set in use when its successor fails.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "loading_fixture.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/params.h"

namespace {

using rlt::LoadingTest;

// One version of a pack: the same rule both as a rules-file rule and as a pd candidate, so
// that either rule source answers eval() with this version's rule id. The whitelist lets the
// version's rule pass for one script, and "*" script rules answer fsockopen().
std::string version_source(int id, uint64_t sig)
{
    std::string i = std::to_string(id), s = std::to_string(sig);
    return R"(
signature: )" + s + R"(
functions:
  - {name: eval, letter: e, flags: 0x4}
  - {name: fsockopen, letter: s, flags: 0x4}
rules:
  - {id: )" + i + R"(, message: version )" + i + R"(, subject: {prefix: "e|"}}
groups:
  - {id: 1, name: all, always: true, rules: [)" + i + R"(]}
script_rules:
  index:
    "*": everywhere
  sets:
    everywhere:
      - {id: )" + std::to_string(id + 1) + R"(, message: socket, subject: {prefix: "s|"}}
whitelists:
  - version: 4
    entries:
      - {script: /var/www/allowed.php, rules: [)" + i + R"(]}
pd_database:
  signature: )" + s + R"(
  bits: [e_call]
  initial_bits: [active, arg_not_excluded, script_not_excluded, not_read_only]
  groups:
    all: {id: 1, always: true}
  databases:
    calls:
      - {match: '^e\|', bit: e_call}
  records:
    eval:
      data_database: calls
      candidates:
        - {id: )" + i + R"(, group: all, message: version )" + i + R"(, when: [e_call]}
    fsockopen:
      data_database: calls
)";
}

const void *g_record;
const char *g_wanted;
void find_record(const char *name, const void *, int, int, const void *record)
{
    if (name && !g_record && strcmp(name, g_wanted) == 0)
        g_record = record;
}

// The rule id that fires for a call of function (letter) from script, through whichever rule
// source is loaded; 0 when nothing fires.
int judge(const char *function, char letter, const char *script)
{
    zarn_set_cur_php_fname(script, nullptr, 1);
    zarn_queue_buffer_init(0);
    zarn_queue_buffer_add(letter);
    char subject[64];
    uint64_t len = zarn_queue_buffer_string_len();
    memcpy(subject, zarn_queue_buffer_string(), len);
    subject[len] = '\0';
    zarn_free_func_params_new();
    zarn_add_func_param_new("x", 1, nullptr);
    check_result r;
    memset(&r, 0, sizeof r);
    if (database_version == 1) {
        g_wanted = function;
        g_record = nullptr;
        zarn_pd_database_func_foreach(find_record);
        if (!g_record)
            return -1;
        zarn_pd_database_check(&r, static_cast<const uint8_t *>(g_record), subject, len, 0, 0, 1);
    } else {
        zarn_check_chain(0, &r, 0, function, subject, len, 0, 1);
    }
    zarn_set_cur_php_fname(nullptr, nullptr, 1);
    return r.verdict == 1 ? r.rule_id : 0;
}

enum class Source { pd, rules_mmap, rules_plain };

const char *source_name(Source s)
{
    return s == Source::pd ? "pd" : s == Source::rules_mmap ? "rules (mmap dump)" : "rules (plain)";
}

class Reload : public LoadingTest, public ::testing::WithParamInterface<Source> {
protected:
    void SetUp() override
    {
        LoadingTest::SetUp();
        make_lock_file();
    }
    // Writes version (id, sig) of the pack into the root, as the rule source under test.
    // Written into a fresh root first and renamed into place file by file, as an updater does,
    // so every file gets a new inode.
    void install(int id, uint64_t sig)
    {
        zt::TempDir stage;
        packer::PackOptions o = options(false, true, GetParam() == Source::rules_mmap);
        o.outroot = stage.path();
        if (GetParam() != Source::pd)
            o.only = {"rules", "script-rules", "whitelists"};
        keep_places();
        packer::write_pack(YAML::Load(version_source(id, sig)), o);
        move_tree(stage.path(), dir.path());
        // A pd pack also leaves a rules file; the rules-file variants have no pd database.
    }
    static void move_tree(const std::string &from, const std::string &to)
    {
        for (const std::string &name : zt::list_dir(from)) {
            std::string src = from + "/" + name, dst = to + "/" + name;
            struct stat st;
            ASSERT_EQ(lstat(src.c_str(), &st), 0) << src;
            if (S_ISDIR(st.st_mode)) {
                zt::make_dirs(dst);
                move_tree(src, dst);
            } else {
                ASSERT_EQ(rename(src.c_str(), dst.c_str()), 0) << src << " -> " << dst;
            }
        }
    }
    void expect_version(int id, uint64_t sig, const std::string &what)
    {
        EXPECT_EQ(zarn_get_current_db_sig(), (int64_t)sig) << what;
        EXPECT_EQ(database_version, GetParam() == Source::pd ? 1 : 0) << what;
        EXPECT_EQ(judge("eval", 'e', "/var/www/index.php"), id) << what << ": the common rule";
        EXPECT_EQ(judge("eval", 'e', "/var/www/allowed.php"), 0) << what << ": the whitelist";
        EXPECT_EQ(judge("fsockopen", 's', "/var/www/index.php"), id + 1) << what << ": the script rules";
    }
    // The mmap dumps' address reservations go, as in make().
    int reload()
    {
        free_places();
        return zarn_reload_global_copy(nullptr);
    }
    // Whether the loaded rules region is a mapping of a file under the root.
    bool region_mapped() const { return rlt::mappings_under(dir.path() + "/usr/share") > 0; }
};

TEST_P(Reload, NewVersionReplacesTheOldAndOnlyThen)
{
    SCOPED_TRACE(source_name(GetParam()));
    install(1000, 11);
    ASSERT_EQ(make(nullptr), 0);
    expect_version(1000, 11, "first load");
    EXPECT_EQ(zarn_rule_files_changed(nullptr), 0) << "nothing changed since the load";

    install(2000, 22);
    EXPECT_EQ(zarn_rule_files_changed(nullptr), 1) << "every file was replaced";
    expect_version(1000, 11, "a look at the files changes nothing");
    ASSERT_EQ(reload(), 0);
    expect_version(2000, 22, "after the reload");
    EXPECT_EQ(zarn_rule_files_changed(nullptr), 0) << "after the reload";
    if (GetParam() == Source::rules_mmap) {
        EXPECT_TRUE(region_mapped()) << "the new rules region is mapped from its dump";
    }
    if (GetParam() == Source::pd) {
        EXPECT_EQ(rlt::mappings_under(dir.path()), 1) << "only the new database stays mapped";
    }

    // And back: the first version's files are written again (new inodes, maybe the same
    // mmap addresses as before).
    install(1000, 11);
    ASSERT_EQ(zarn_rule_files_changed(nullptr), 1);
    ASSERT_EQ(reload(), 0);
    expect_version(1000, 11, "after the second reload");
}

// Each way a new version can fail to load leaves the version in use working, and the failed
// files are not tried again until they change.
TEST_P(Reload, FailedReloadKeepsTheRuleSetInUse)
{
    SCOPED_TRACE(source_name(GetParam()));
    struct Damage {
        const char *name;
        std::function<void(const std::string &)> apply;
    };
    auto garble = [](const std::string &path) {
        std::string bytes;
        ASSERT_TRUE(zt::read_file(path, &bytes)) << path;
        for (size_t i = bytes.size() / 3; i < bytes.size(); i += 7)
            bytes[i] = (char)(bytes[i] ^ 0x5a);
        std::string tmp = path + ".tmp";
        zt::write_file(tmp, bytes);
        ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    };
    const Damage damages[] = {
        {"every rule file removed",
         [](const std::string &root) {
             for (const char *f : {ZARN_PATH_PD_DEFAULT, ZARN_PATH_RULES_DEFAULT, ZARN_PATH_RULESDUMP_DEFAULT})
                 unlink((root + f).c_str());
         }},
        {"the new files damaged",
         [&](const std::string &root) {
             for (const char *f : {ZARN_PATH_PD_DEFAULT, ZARN_PATH_RULES_DEFAULT, ZARN_PATH_RULESDUMP_DEFAULT})
                 if (zt::file_exists((root + f)))
                     garble((root + f));
         }},
        {"the lock file gone (a plain rules file cannot be read)",
         [](const std::string &root) {
             unlink((root + ZARN_PATH_RULESDUMP_DEFAULT).c_str());
             unlink((root + ZARN_PATH_PD_DEFAULT).c_str());
             unlink((root + ZARN_PATH_LOCK_FILE).c_str());
         }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        make_lock_file();
        install(1000, 11);
        ASSERT_EQ(make(nullptr), 0);
        // Served a request first: the script rules load on a script's first check.
        expect_version(1000, 11, "before the update");
        install(2000, 22);
        d.apply(dir.path());
        ASSERT_EQ(zarn_rule_files_changed(nullptr), 1);
        EXPECT_NE(reload(), 0);
        expect_version(1000, 11, "after the failed reload");
        EXPECT_EQ(zarn_rule_files_changed(nullptr), 0) << "the failed files are remembered";
        // The repaired files load.
        make_lock_file();
        install(3000, 33);
        ASSERT_EQ(zarn_rule_files_changed(nullptr), 1);
        ASSERT_EQ(reload(), 0);
        expect_version(3000, 33, "after the repair");
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, Reload, ::testing::Values(Source::pd, Source::rules_mmap, Source::rules_plain),
                         [](const ::testing::TestParamInfo<Source> &i) {
                             return std::string(i.param == Source::pd ? "pd" : i.param == Source::rules_mmap ? "mmap" : "plain");
                         });

// Every kind of change to every file a load looks at is seen; a look that finds no change
// also finds none the second time.
TEST_F(LoadingTest, FileChangesAreSeenByStatus)
{
    make_lock_file();
    pack(version_source(1000, 11) , options(true, true, true));
    struct Change {
        const char *name;
        const char *file;    // a fixed path
        bool absent_before;  // the file is removed before the load
        std::function<void(const std::string &)> apply;
    };
    auto touch_ns = [](const std::string &p) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        ts[1].tv_nsec = (ts[1].tv_nsec + 1) % 1000000000;
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    };
    auto same_times_new_inode = [](const std::string &p) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        std::string tmp = p + ".new";
        zt::write_file(tmp, zt::read_file(p));
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, tmp.c_str(), ts, 0), 0);
        ASSERT_EQ(rename(tmp.c_str(), p.c_str()), 0);
    };
    auto chmod_only = [](const std::string &p) {
        usleep(5000);  // the change time moves on a coarse clock
        ASSERT_EQ(chmod(p.c_str(), 0600), 0);
    };
    auto remove = [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0) << p; };
    auto create = [](const std::string &p) { zt::write_file(p, "x"); };
    const Change changes[] = {
        {"pd database touched by a nanosecond", ZARN_PATH_PD_DEFAULT, false, touch_ns},
        {"versioned pd database replaced with the same times", ZARN_PATH_PD_VERSIONED, false, same_times_new_inode},
        {"versioned rules file mode changed", ZARN_PATH_RULES_VERSIONED, false, chmod_only},
        {"rules mmap dump removed", ZARN_PATH_RULESDUMP_DEFAULT, false, remove},
        {"whitelist replaced", ZARN_PATH_RULES_WHITELIST, false, same_times_new_inode},
        {"whitelist appears", ZARN_PATH_RULES_WHITELIST, true, create},
        {"script index replaced", ZARN_DIR_SCRIPT_RULES ZARN_SCRIPT_INDEX_MMAP, false, same_times_new_inode},
        {"plain script index removed", ZARN_DIR_SCRIPT_RULES ZARN_SCRIPT_INDEX_DUMP, false, remove},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        if (c.absent_before)
            unlink(path(c.file).c_str());
        ASSERT_EQ(make(nullptr), 0);
        ASSERT_EQ(zarn_rule_files_changed(nullptr), 0);
        c.apply(path(c.file));
        EXPECT_EQ(zarn_rule_files_changed(nullptr), 1);
        EXPECT_EQ(zarn_rule_files_changed(nullptr), 1) << "asking again";
    }
    // Files a load with these arguments does not look at change nothing.
    ASSERT_EQ(make(nullptr), 0);
    create(path(ZARN_DIR_APPLICATIONS "shop_rules_whitelist"));
    zt::write_file(path(ZARN_DIR_OPTS "unrelated"), "x");
    EXPECT_EQ(zarn_rule_files_changed(nullptr), 0);
    // Other arguments, another root: other files.
    global_copy_args shop = {nullptr, "shop"};
    EXPECT_EQ(zarn_rule_files_changed(&shop), 1) << "another whitelist";
    ASSERT_EQ(make(&shop), 0);
    EXPECT_EQ(zarn_rule_files_changed(&shop), 0);
    touch_ns(path(ZARN_DIR_APPLICATIONS "shop_rules_whitelist"));
    EXPECT_EQ(zarn_rule_files_changed(&shop), 1) << "the application's whitelist";
    zt::TempDir other;
    ASSERT_EQ(zarn_set_root(other.path().c_str()), 0);
    EXPECT_EQ(zarn_rule_files_changed(&shop), 1) << "another root";
    ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
}

// A named rules file: only it (and the whitelist, the script index) counts; a damaged
// successor keeps the rule set in use.
TEST_F(LoadingTest, NamedRulesFileReload)
{
    make_lock_file();
    pack(version_source(1000, 11), options(false, true, false));
    std::string named = dir.path() + "/named.rules";
    ASSERT_EQ(rename(path(ZARN_PATH_RULES_DEFAULT).c_str(), named.c_str()), 0);
    global_copy_args args = {named.c_str(), nullptr};
    ASSERT_EQ(make(&args), 0);
    EXPECT_EQ(zarn_get_current_db_sig(), 11);
    zt::write_file(path(ZARN_PATH_PD_DEFAULT), "not looked at");
    EXPECT_EQ(zarn_rule_files_changed(&args), 0);
    zt::write_file(named + ".tmp", "garbage");
    ASSERT_EQ(rename((named + ".tmp").c_str(), named.c_str()), 0);
    EXPECT_EQ(zarn_rule_files_changed(&args), 1);
    EXPECT_EQ(zarn_reload_global_copy(&args), 2);
    EXPECT_EQ(zarn_get_current_db_sig(), 11) << "the rule set in use stays";
    EXPECT_NE(global_func_dict, nullptr);
}

}  // namespace
