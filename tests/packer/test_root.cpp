// zarn-pack as a process, on what it leaves in the output root: a root the library can load
// (the lock file included), nothing left over from an earlier pack, fixed modes whatever the
// umask, no symlink inside the root followed, and a warning for function names PHP lacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

#include <cstring>
#include <map>

namespace {

const std::string kOpts = "/usr/share/zarn-php-opts/";
const std::string kScript = kOpts + "phpolvane.compiled.rules/";
const std::string kExclusions = "/etc/sysconfig/tessark/malware-filters-admin-conf/pd-combined.txt";
const std::string kExample = std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml";

zt::RunResult pack(const std::vector<std::string> &args, const zt::RunOptions &options = {})
{
    std::vector<std::string> argv = {ZARN_PACK};
    argv.insert(argv.end(), args.begin(), args.end());
    return zt::run(argv, options);
}

// A second, smaller pack: one function, one rule, one script rule set under another name.
const char kOther[] = R"(functions:
  - {name: eval, letter: e}
rules:
  - {id: 7, message: other, subject: 'e\|'}
groups:
  - {id: 1, name: g, rules: [7]}
script_rules:
  index: {"*": fresh}
  sets:
    fresh:
      - {id: 8, message: n, subject: {first: e}}
)";

// Loads the root in this process as a PHP worker would; returns the load result and which
// source won (1 the pd database).
struct Loaded {
    int code;
    int version;
    std::vector<uint32_t> groups;
};

Loaded load(const std::string &root)
{
    EXPECT_EQ(zarn_set_root(root.c_str()), 0);
    global_copy_args args = {nullptr, nullptr};
    Loaded l{zarn_make_global_copy(&args), (int)zarn_get_database_version(), {}};
    zarn_free_global_copy();
    zarn_set_root(nullptr);
    return l;
}

// A method of an internal class, named in mixed case and with a leading backslash wherever a
// function can be named, once per rule source.
const char kMethods[] = R"(functions:
  - {name: SplFileObject::__construct, letter: o, flags: 0x60}
  - {name: '\ZipArchive::extractTo', letter: z, flags: 0x20}
  - {name: fopen, letter: f, flags: 0x20}
letters: {o: SPLFileObject::__Construct}
rules:
  - {id: 71, message: Method rule, subject: {first: o}, functions: [splfileobject::__CONSTRUCT],
     arg0: {regex: '\.php$'}, arg1: {regex: 'w'}, level: 1}
  - {id: 72, message: Extraction rule, subject: {first: z}, functions: [ZipArchive::extractTo], arg0: {regex: '/up/'}, level: 1}
groups:
  - {id: 1, name: g, always: true, rules: [71, 72]}
pd_database:
  signature: 1
  bits: [php, w, up]
  initial_bits: [active]
  groups: {g: {id: 1, always: true}}
  databases:
    target: [{match: '\.php$', bit: php}]
    mode: [{match: 'w', bit: w}]
    dest: [{match: '/up/', bit: up}]
  records:
    SplFileObject::__CONSTRUCT:
      param0_database: target
      param1_database: mode
      candidates: [{id: 71, group: g, level: 1, message: Method rule, when: [php, w]}]
    ziparchive::EXTRACTTO:
      param0_database: dest
      candidates: [{id: 72, group: g, level: 1, message: Extraction rule, when: [up]}]
)";

// What the loaded rule set hooks, as the extension enumerates it: name, record, info bytes.
struct Hooked {
    const void *record;
    char info[3];
};

std::map<std::string, Hooked> &hooked()
{
    static std::map<std::string, Hooked> names;
    return names;
}

void collect_hooked()
{
    hooked().clear();
    zarn_func_foreach([](const char *n, const void *value, int a, int, const void *record) {
        if (!n || !a || hooked().count(n))
            return;
        Hooked h{record, {}};
        if (record)
            zarn_pd_database_make_info(record, h.info);
        else if (value)
            memcpy(h.info, value, 3);
        hooked()[n] = h;
    });
}

// The rule that stops a call of a hooked name with these parameters, or 0.
int check_call(const char *name, const std::vector<std::string> &params)
{
    zarn_call call;
    memset(&call, 0, sizeof call);
    call.func_name = name;
    call.record = hooked()[name].record;
    memcpy(call.info, hooked()[name].info, 3);
    call.file = "/site/index.php";
    call.action = 1;
    zarn_free_func_params_new();
    for (const std::string &p : params)
        zarn_add_func_param_new(p.c_str(), p.size(), nullptr);
    check_result res;
    zarn_hooked_call(&call, &res);
    zarn_free_func_params_new();
    return res.verdict ? res.rule_id : 0;
}

TEST(PackRoot, MethodNamesAreKeptAsPHPLooksThemUp)
{
    zt::TempDir dir;
    zt::write_file(dir / "pack.yaml", kMethods);
    for (const char *source : {"pd", "rules"}) {
        SCOPED_TRACE(source);
        std::string root = dir / (std::string("R-") + source);
        std::vector<std::string> args = {dir / "pack.yaml", root};
        if (std::string(source) == "rules")
            args.insert(args.begin(), {"--only", "rules"});
        zt::RunResult r = pack(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "both methods are known, in whatever case they are written";
        ASSERT_EQ(zarn_set_root(root.c_str()), 0);
        global_copy_args ga = {nullptr, nullptr};
        ASSERT_EQ(zarn_make_global_copy(&ga), 0);
        EXPECT_EQ((int)zarn_get_database_version(), std::string(source) == "pd" ? 1 : 0);
        collect_hooked();
        // The hooked names are the lower-case keys, each once, with its letter.
        std::map<std::string, char> letters;
        for (const auto &[n, h] : hooked())
            letters[n] = h.info[0];
        std::map<std::string, char> want = {{"splfileobject::__construct", 'o'}, {"ziparchive::extractto", 'z'},
                                            {"fopen", 'f'}};
        EXPECT_EQ(letters, want);
        EXPECT_EQ(check_call("splfileobject::__construct", {"/site/x.php", "w"}), 71);
        EXPECT_EQ(check_call("splfileobject::__construct", {"/site/x.txt", "w"}), 0);
        EXPECT_EQ(check_call("ziparchive::extractto", {"/site/up/"}), 72);
        EXPECT_EQ(check_call("ziparchive::extractto", {"/site/data/"}), 0);
        zarn_free_global_copy();
        zarn_set_root(nullptr);
    }
}

// Case 2 of a user's report: the README's reduced pack (plain rules file and script rules,
// no mmap dumps) must be loadable as it stands. The plain file is read under the shared lock
// of the lock file, so zarn-pack writes that too.
TEST(PackRoot, ReducedPackLoads)
{
    zt::TempDir dir;
    zt::RunResult r = pack({"--only", "rules,script-rules", "--no-mmap", kExample, dir / "R"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat((dir / ("R" + kOpts + ".zarn-lock")).c_str(), &st), 0) << "the lock file";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(load(dir / "R").code, 0);

    // An existing lock file is kept as it is (same inode): a reader may hold a lock on it.
    ino_t inode = st.st_ino;
    ASSERT_EQ(pack({"--only", "rules,script-rules", "--no-mmap", kExample, dir / "R"}).status, 0);
    ASSERT_EQ(lstat((dir / ("R" + kOpts + ".zarn-lock")).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
}

// Case 3: a second pack into the same root. Whatever the first one wrote and the second does
// not is removed and listed, so the second pack's rules are the ones loaded; --keep-old keeps
// them and says so.
TEST(PackRoot, SecondPackRemovesWhatTheFirstLeft)
{
    struct Row {
        const char *name;
        std::vector<std::string> second_opts;
        bool keep;
        std::vector<std::string> gone;    // files of the first pack that must be gone
        std::vector<std::string> stays;   // files that must be there afterwards
    } rows[] = {
        {"other source, every kind it has", {}, false,
         {kOpts + ".rules.v2", kOpts + "rules_whitelist", kOpts + "applications/shop_rules_whitelist",
          kScript + "everywhere.srule", kScript + "everywhere.sruledump", kExclusions},
         {kOpts + ".rules", kOpts + ".rulesdump", kScript + "fresh.srule", kOpts + ".zarn-lock"}},
        {"plain files only", {"--no-mmap"}, false,
         {kOpts + ".rules.v2", kOpts + ".rulesdump", kScript + "everywhere.sruledump", kScript + "autorules.slistdump"},
         {kOpts + ".rules", kScript + "fresh.srule", kScript + "autorules.slist"}},
        {"versioned generation only", {"--generation=versioned"}, false,
         {kOpts + ".rules", kOpts + ".rules.v2"},
         {kOpts + "sigs/PA_RULES_VERSION/.rules"}},
        {"--keep-old", {"--keep-old"}, true, {},
         {kOpts + ".rules.v2", kOpts + "rules_whitelist", kScript + "everywhere.srule", kScript + "fresh.srule"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        zt::TempDir dir;
        std::string root = dir / "R";
        ASSERT_EQ(pack({kExample, root}).status, 0);
        ASSERT_EQ(load(root).version, 1) << "the example's pd database is loaded first";
        zt::write_file(dir / "other.yaml", kOther);
        std::vector<std::string> args = row.second_opts;
        args.push_back(dir / "other.yaml");
        args.push_back(root);
        zt::RunResult r = pack(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string &f : row.gone) {
            EXPECT_FALSE(zt::file_exists(root + f)) << f;
            EXPECT_NE(r.out.find("removed " + root + f + " (left from an earlier pack)"), std::string::npos)
                << f << "\n" << r.out;
        }
        for (const std::string &f : row.stays)
            EXPECT_TRUE(zt::file_exists(root + f)) << f;
        // The first pack's marks lie in the root's marks directory and go with it.
        bool marks_left = !std::filesystem::is_empty(root + "/marks");
        EXPECT_EQ(marks_left, row.keep);
        if (row.keep) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("kept " + root + kOpts + ".rules.v2 from an earlier pack"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(load(root).version, 0) << "the new rules file is loaded, not the old pd database";
        }
    }
}

// Marks given outside the root belong to someone else: written to, never cleaned; files that
// are no pack's (a note of the administrator's) stay in the root.
TEST(PackRoot, ForeignFilesStay)
{
    zt::TempDir dir;
    std::string root = dir / "R";
    ASSERT_EQ(pack({"--marks-dir", dir / "marks", kExample, root}).status, 0);
    zt::write_file(root + kOpts + "NOTES.txt", "mine\n");
    zt::write_file(dir / "other.yaml", kOther);
    size_t marks = zt::list_dir(dir / "marks").size();
    ASSERT_GT(marks, 0u);
    zt::RunResult r = pack({"--marks-dir", dir / "marks", dir / "other.yaml", root});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zt::list_dir(dir / "marks").size(), marks);
    EXPECT_EQ(zt::read_file(root + kOpts + "NOTES.txt"), "mine\n");
}

// Files 0644 and directories 0755 under any umask: PHP workers of another user read them, and
// nobody else may change them.
TEST(PackRoot, ModesDoNotFollowTheUmask)
{
    for (int mask : {0000, 0077, 0027}) {
        SCOPED_TRACE(mask);
        zt::TempDir dir;
        std::string root = dir / "R";
        zt::RunOptions o;
        o.umask_value = mask;
        ASSERT_EQ(pack({kExample, root}, o).status, 0);
        size_t files = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
            struct stat st;
            ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
            unsigned want = S_ISDIR(st.st_mode) ? 0755u : 0644u;
            EXPECT_EQ(st.st_mode & 07777, want) << e.path();
            files += !S_ISDIR(st.st_mode);
        }
        EXPECT_GT(files, 15u);
    }
}

// A symlink planted anywhere inside a pre-created root is refused: the run fails naming it,
// and nothing is written through it.
TEST(PackRoot, SymlinksInsideTheRootAreNotFollowed)
{
    const std::vector<std::string> planted = {
        "/usr",
        kOpts.substr(0, kOpts.size() - 1),
        kScript.substr(0, kScript.size() - 1),
        kOpts + "applications",
        kOpts + ".zarn-lock",
        "/marks",
        "/etc/sysconfig",
    };
    for (const std::string &p : planted) {
        SCOPED_TRACE(p);
        zt::TempDir dir;
        std::string root = dir / "R";
        zt::make_dirs(dir / "elsewhere");
        zt::make_dirs(std::filesystem::path(root + p).parent_path());
        ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (root + p).c_str()), 0);
        zt::RunResult r = pack({kExample, root});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("refusing to follow the symlink " + root + p + " inside the output root"),
                  std::string::npos) << r.err;
        EXPECT_TRUE(zt::list_dir(dir / "elsewhere").empty());
    }
    // The root itself may be a symlink: it is the caller's choice of place.
    zt::TempDir dir;
    zt::make_dirs(dir / "real");
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "R").c_str()), 0);
    zt::RunResult r = pack({kExample, dir / "R"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(zt::file_exists(dir / ("real" + kOpts + ".rules")));
}

// Case 5: a function name PHP does not have packs (status 0) with a warning naming it and
// its place; known names, the include/require/eval forms among them, pass in silence.
TEST(PackRoot, UnknownFunctionNamesAreWarnedAbout)
{
    zt::TempDir dir;
    zt::write_file(dir / "pack.yaml", "functions:\n  - {name: sytem, letter: x}\n  - {name: eval, letter: e}\n"
                                      "  - {name: include_once, letter: i}\n  - {name: System, letter: y}\n"
                                      "  - {name: shell_exec, letter: z}\nrules: []\n");
    zt::RunResult r = pack({dir / "pack.yaml", dir / "R"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pack.yaml:2:12: warning: function \"sytem\" is not a PHP function zarn-pack knows of"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pack.yaml:5:12: warning: function \"System\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\"eval\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("include_once"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("shell_exec"), std::string::npos) << r.err;
    // Methods: an internal class's own and inherited ones pass in any case; a misspelt method,
    // a class PHP lacks and an abstract method (nothing to hook) are warned about.
    zt::write_file(dir / "methods.yaml", "functions:\n  - {name: SplFileObject::fwrite, letter: w}\n"
                                         "  - {name: splfileobject::OPENFILE, letter: o}\n"
                                         "  - {name: SplFileObject::fwirte, letter: x}\n"
                                         "  - {name: NoSuchClass::run, letter: y}\n"
                                         "  - {name: SplHeap::compare, letter: z}\nrules: []\n");
    zt::RunResult m = pack({dir / "methods.yaml", dir / "M"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_NE(m.err.find("methods.yaml:4:12: warning: function \"splfileobject::fwirte\" is not a method of an internal "
                         "PHP class zarn-pack knows of"),
              std::string::npos) << m.err;
    EXPECT_NE(m.err.find("\"nosuchclass::run\""), std::string::npos) << m.err;
    EXPECT_NE(m.err.find("\"splheap::compare\""), std::string::npos) << m.err;
    EXPECT_EQ(m.err.find("fwrite"), std::string::npos) << m.err;
    EXPECT_EQ(m.err.find("openfile"), std::string::npos) << m.err;
    // The example pack names only functions PHP has.
    zt::RunResult e = pack({kExample, dir / "E"});
    EXPECT_EQ(e.err, "");
}

// A log-only rule decides the calls it fits: one listed before a blocking rule that judges
// the same calls (the same subject letter or a shared function in a group; the same group
// in a pd record) packs with a warning naming both; after it, or on other calls, in silence.
TEST(PackRoot, LogOnlyRulesBeforeBlockingOnesAreWarnedAbout)
{
    zt::TempDir dir;
    const std::string functions = "functions:\n  - {name: mail, letter: m}\n  - {name: system, letter: x}\n"
                                  "  - {name: exec, letter: c}\n";
    zt::write_file(dir / "rules.yaml",
                   functions +
                       "rules:\n"
                       "  - {id: 1, message: Logged, subject: {first: m}, mail_check: true, action: log}\n"
                       "  - {id: 2, message: Blocked, subject: {first: m}, script: {regex: '/uploads/'}}\n"
                       "  - {id: 3, message: Logged too, subject: {first: x}, functions: [system], action: log}\n"
                       "  - {id: 4, message: Blocked too, subject: {first: c}, functions: [system, exec]}\n"
                       "  - {id: 5, message: After, subject: {first: x}, action: log}\n"
                       "groups:\n  - {id: 1, name: g, rules: [1, 2, 3, 4]}\n  - {id: 2, name: h, rules: [4, 5]}\n");
    zt::RunResult r = pack({dir / "rules.yaml", dir / "R"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rules.yaml:6:10: warning: rule 1 is log-only and listed before rule 2 in its group"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rule 3 is log-only and listed before rule 4"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("before rule 5"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rule 5 is"), std::string::npos) << r.err;
    zt::write_file(dir / "pd.yaml",
                   "functions:\n  - {name: mail, letter: m, flags: 0x8}\n"
                       "pd_database:\n  signature: 6\n  bits: [a]\n  initial_bits: [active]\n"
                       "  groups:\n    g: {id: 1, always: true}\n    h: {id: 2}\n"
                       "  databases:\n    d:\n      - {match: 'x', bit: a}\n"
                       "  records:\n    mail:\n      params_database: d\n      candidates:\n"
                       "        - {id: 1, group: g, action: log, message: Logged, when: [a]}\n"
                       "        - {id: 2, group: h, message: Other group, when: [a]}\n"
                       "        - {id: 3, group: g, message: Blocked, when: [a]}\n");
    zt::RunResult p = pack({dir / "pd.yaml", dir / "P"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("warning: candidate 1 of mail is log-only and listed before candidate 3 of its group"),
              std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("before candidate 2"), std::string::npos) << p.err;
}

}  // namespace
