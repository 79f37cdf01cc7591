// The current PHP file name (clean-up, forced and unforced set, the whitelist item chosen for
// it) and the malware directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <string>

#include "core/foundation/fixed_paths.h"
#include "core/foundation/loadstore.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "pd/whitelist.h"
#include "test_support.h"
#include "zarn/context.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

// ---- Clean-up of names PHP gives to code that is not a file ----------------------------------

struct CleanCase {
    const char *name;
    const char *input;
    const char *expected;
};

// The text is cut at its first colon, then the run of digits, parentheses and spaces at its end
// goes too, but only if that run starts with '(' and something stands before it.
// "/var/www/x.php(12) " loses "(12) ", while "/x.php (12)" keeps its run because it starts with a
// space.
const CleanCase kCleanCases[] = {
    {"eval'd code", "/var/www/x.php(12) : eval()'d code", "/var/www/x.php"},
    {"plain file", "/var/www/y.php", "/var/www/y.php"},
    {"plain suffix after colon", "a/b:c", "a/b"},
    {"run not starting with '('", "file 12:x", "file 12"},
    {"nested code, cut at first colon", "/x.php(3) : regexp code(1) : eval()'d code", "/x.php"},
    {"run starting with a space", "/x.php (12):y", "/x.php (12)"},
    {"run of parentheses", "/x.php()(1):", "/x.php"},
    {"digits only", "/x.php12:", "/x.php12"},
    {"closing parenthesis only", "/x.php):", "/x.php)"},
    {"whole text in the set", "(12) : eval()'d code", "(12) "},
    {"colon first", ":abc", ""},
    {"empty", "", ""},
    {"parenthesis inside the name is kept", "/a(1)b.php(7) : x", "/a(1)b.php"},
};

TEST(ScriptNameCleanup, Cases)
{
    for (const CleanCase &c : kCleanCases) {
        SCOPED_TRACE(c.name);
        char buf[4096];
        strcpy(buf, c.input);
        zarn_extract_correct_php_script_name(buf);
        EXPECT_STREQ(buf, c.expected);
    }
    zarn_extract_correct_php_script_name(nullptr);
}

// ---- Setting the current file ---------------------------------------------------------------

// Two whitelist files built with the builder and read into two maps, so that the item chosen
// shows which map was asked.
class CurFnameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a global copy a null map has no whitelist to fall back on, and with the name
        // cleared the first unforced set of a test is not taken for a repeat.
        zarn_free_global_copy();
        zarn_set_cur_php_fname(nullptr, nullptr, 0);
        memset(&first, 0, sizeof first);
        memset(&second, 0, sizeof second);
        // Both maps list x.php, but with different rules and as separate items, so the address of
        // the chosen item tells which map was asked.
        read_whitelist(&first, "first", {{"", {7}}, {"/var/www/x.php", {20, 21}}, {"/var/www/y.php", {30}}});
        read_whitelist(&second, "second", {{"/var/www/x.php", {40}}});
    }
    void TearDown() override
    {
        // wl_current_item may point at an item of these maps, so the current file is cleared
        // before they are freed. The map values only hold the items' addresses, so each whitelist
        // is freed while its map can still lead to them.
        zarn_set_cur_php_fname(nullptr, nullptr, 0);
        zarn_free_rules_whitelist(&first);
        zarn_free_rules_whitelist(&second);
        map_deinit_(&first);
        map_deinit_(&second);
    }
    // Goes through a real file: the builder's bytes are written under the test directory and read
    // back by the loader. Callers zero the map beforehand.
    void read_whitelist(map *m, const std::string &name, std::vector<packer::pd::WhitelistEntry> entries,
                        unsigned version = 4)
    {
        packer::pd::Whitelist wl;
        wl.version = version;
        wl.entries = std::move(entries);
        std::string p = dir / name;
        zt::write_file(p, packer::pd::build_rules_whitelist(wl));
        zarn_read_whitelist_from_file2(m, p.c_str(), -1);
    }
    static const uint8_t *item(const map *m, const char *script)
    {
        // A map value is storage that holds the item's address, so it is read with load_ptr; a
        // script without an entry gives null. The tests compare these addresses with
        // wl_current_item.
        const uint8_t *value = static_cast<const uint8_t *>(map_get_(m, script));
        return value ? static_cast<const uint8_t *>(load_ptr(value)) : nullptr;
    }
    void expect_cleared(const char *what)
    {
        EXPECT_STREQ(zarn_get_cur_php_fname(), "") << what;
        EXPECT_EQ(cur_php_fname_len, 0u) << what;
        EXPECT_EQ(cur_php_fname_source, nullptr) << what;
        EXPECT_EQ(wl_current_item, nullptr) << what;
    }
    zt::TempDir dir;
    map first, second;
};

TEST_F(CurFnameTest, SetCopiesCleansAndLooksUp)
{
    ASSERT_NE(item(&first, "/var/www/x.php"), nullptr) << "the whitelist was read";
    struct Case {
        const char *name;
        std::string input;
        std::string stored;
        const char *item_of;  // script whose item of the first map is chosen, or null
    } cases[] = {
        {"whitelisted file", "/var/www/y.php", "/var/www/y.php", "/var/www/y.php"},
        {"eval'd code of a whitelisted file", "/var/www/x.php(12) : eval()'d code", "/var/www/x.php", "/var/www/x.php"},
        {"file without an item", "/var/www/none.php", "/var/www/none.php", nullptr},
        {"long name is cut", std::string(5000, 'n'), std::string(4095, 'n'), nullptr},
    };
    // Each input differs from the name stored before it, so force 0 still takes effect. The file
    // without an item comes after one that has an item, so a pointer left over from that one would
    // be noticed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zarn_set_cur_php_fname(c.input.c_str(), &first, 0);
        EXPECT_EQ(std::string(zarn_get_cur_php_fname()), c.stored);
        EXPECT_EQ(zarn_get_cur_php_fname(), cur_php_fname);
        EXPECT_EQ(cur_php_fname_len, c.stored.size());
        EXPECT_EQ(cur_php_fname_source, c.input.c_str()) << "the caller's pointer is kept";
        EXPECT_EQ(wl_current_item, c.item_of ? item(&first, c.item_of) : nullptr);
    }
    // The item chosen is the one the whitelist check reads.
    zarn_set_cur_php_fname("/var/www/x.php", &first, 0);
    EXPECT_EQ(zarn_is_file_white_listed(21), 1);
    EXPECT_EQ(zarn_is_file_white_listed(30), 0);
    EXPECT_EQ(zarn_is_file_white_listed(7), 1) << "the global entry";
}

TEST_F(CurFnameTest, SameNameWithAndWithoutForce)
{
    // The texts are equal but lie at two addresses, so the stored source pointer tells which call
    // took effect where the name itself cannot.
    std::string a = "/var/www/x.php", b = "/var/www/x.php";
    zarn_set_cur_php_fname(a.c_str(), &first, 0);
    const uint8_t *first_item = wl_current_item;
    ASSERT_NE(first_item, nullptr);

    zarn_set_cur_php_fname(b.c_str(), &second, 0);
    EXPECT_EQ(wl_current_item, first_item) << "unforced repeat keeps the first lookup";
    EXPECT_EQ(cur_php_fname_source, a.c_str());

    zarn_set_cur_php_fname(b.c_str(), &second, 1);
    EXPECT_EQ(wl_current_item, item(&second, "/var/www/x.php")) << "forced repeat looks up again";
    EXPECT_EQ(cur_php_fname_source, b.c_str());
    EXPECT_STREQ(cur_php_fname, "/var/www/x.php");

    // The comparison is with the stored, cleaned-up name: the raw eval'd name differs from it.
    std::string e = "/var/www/x.php(3) : eval()'d code";
    // This set goes through unforced even though its cleaned form equals the stored name, and the
    // item changes from the second map's back to the first's.
    zarn_set_cur_php_fname(e.c_str(), &first, 0);
    EXPECT_EQ(wl_current_item, first_item);
    EXPECT_EQ(cur_php_fname_source, e.c_str());

    // Handing back our own buffer is a repeat; forced, it copies onto itself unchanged.
    zarn_set_cur_php_fname(zarn_get_cur_php_fname(), &second, 1);
    EXPECT_STREQ(cur_php_fname, "/var/www/x.php");
    EXPECT_EQ(wl_current_item, item(&second, "/var/www/x.php"));
}

TEST_F(CurFnameTest, PlaceholdersAndClearing)
{
    // This address belongs to no map, so a lookup or a clear would replace it, and finding it
    // again means the item was left alone. It is only compared, never read as an item.
    const uint8_t *sentinel = reinterpret_cast<const uint8_t *>("sentinel");

    // Nothing current: a placeholder changes nothing, forced or not.
    for (int force : {0, 1}) {
        wl_current_item = sentinel;
        zarn_set_cur_php_fname("[no active file]", &first, force);
        EXPECT_STREQ(cur_php_fname, "");
        EXPECT_EQ(wl_current_item, sentinel) << "force " << force;
    }

    std::string name = "/var/www/y.php";
    zarn_set_cur_php_fname(name.c_str(), &first, 0);
    const uint8_t *y_item = wl_current_item;
    ASSERT_NE(y_item, nullptr);
    zarn_set_cur_php_fname("[no active file]", &first, 0);
    EXPECT_STREQ(cur_php_fname, "/var/www/y.php") << "unforced placeholder is ignored";
    EXPECT_EQ(cur_php_fname_source, name.c_str());
    EXPECT_EQ(wl_current_item, y_item);

    // The same forced call changed nothing above, while no name was set. With a name current it
    // clears name, length, source and item, as a null name does even without force.
    zarn_set_cur_php_fname("[no active file]", &first, 1);
    expect_cleared("forced placeholder");

    zarn_set_cur_php_fname(name.c_str(), &first, 0);
    zarn_set_cur_php_fname(nullptr, &first, 0);
    expect_cleared("null name");

    // Free empties the name but keeps the item.
    zarn_set_cur_php_fname(name.c_str(), &first, 0);
    zarn_free_cur_php_fname();
    EXPECT_STREQ(zarn_get_cur_php_fname(), "");
    EXPECT_EQ(cur_php_fname_len, 0u);
    EXPECT_EQ(cur_php_fname_source, nullptr);
    EXPECT_EQ(wl_current_item, y_item);
    // ... and the same name is then set again, with its lookup.
    wl_current_item = nullptr;
    // The freed name is empty, so the same name is no repeat and force 0 is enough; the null put
    // into wl_current_item just before shows that the lookup ran.
    zarn_set_cur_php_fname(name.c_str(), &first, 0);
    EXPECT_EQ(wl_current_item, y_item);
}

// Items of both whitelist layouts are found.
TEST_F(CurFnameTest, BothWhitelistVersions)
{
    for (unsigned version : {3u, 4u}) {
        SCOPED_TRACE(version);
        map m;
        memset(&m, 0, sizeof m);
        read_whitelist(&m, "v" + std::to_string(version), {{"/srv/a.php", {5, 6}}}, version);
        zarn_set_cur_php_fname("/srv/a.php", &m, 1);
        // Checked first, since two null pointers would pass the next comparison.
        EXPECT_NE(wl_current_item, nullptr);
        EXPECT_EQ(wl_current_item, item(&m, "/srv/a.php"));
        EXPECT_EQ(zarn_is_file_white_listed(6), 1);
        EXPECT_EQ(zarn_is_file_white_listed(8), 0);
        // The current item points into m, which is freed next and goes out of scope with this
        // pass, so it is cleared first.
        zarn_set_cur_php_fname(nullptr, nullptr, 0);
        zarn_free_rules_whitelist(&m);
        map_deinit_(&m);
    }
}

// Without a map the rules whitelist of the loaded global copy is asked.
const char kPack[] = R"(
signature: 1
functions:
  - {name: fopen, letter: f}
rules:
  - id: 10002
    message: open
    subject: {prefix: "f|"}
groups:
  - {id: 1, name: all, always: true, rules: [10002]}
whitelists:
  - version: 4
    entries: [{script: /srv/server.php, rules: [10002]}]
)";

TEST_F(CurFnameTest, DefaultMapIsTheGlobalCopysWhitelist)
{
    zt::TempDir root;
    packer::PackOptions o;
    o.outroot = root.path();
    o.mmap = false;
    packer::write_pack(YAML::Load(kPack), o);
    zt::write_file(root.path() + ZARN_PATH_LOCK_FILE, "");
    // The root has to point at the temporary directory before the copy is made, so that the pack
    // just written there is the one loaded.
    ASSERT_EQ(zarn_set_root(root.path().c_str()), 0);
    ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
    const map *root_wl = as_map(global_copy_root_rules_whitelist(global_copy));
    ASSERT_NE(item(root_wl, "/srv/server.php"), nullptr);

    zarn_set_cur_php_fname("/srv/server.php(1) : eval()'d code", nullptr, 0);
    EXPECT_EQ(wl_current_item, item(root_wl, "/srv/server.php"));
    EXPECT_EQ(zarn_is_file_white_listed(10002), 1);

    zarn_set_cur_php_fname("/srv/other.php", nullptr, 0);
    EXPECT_EQ(wl_current_item, nullptr);

    // A map given wins over the global copy's.
    zarn_set_cur_php_fname("/var/www/x.php", &first, 0);
    EXPECT_EQ(wl_current_item, item(&first, "/var/www/x.php"));

    // The last item came from the first map, but the order is kept general: clear the current
    // file, free the copy, then reset the root, whose temporary directory belongs to this test
    // alone.
    zarn_set_cur_php_fname(nullptr, nullptr, 0);
    zarn_free_global_copy();
    zarn_set_root(nullptr);
    zarn_set_cur_php_fname("/srv/server.php", nullptr, 0);
    EXPECT_EQ(wl_current_item, nullptr) << "no global copy loaded";
    EXPECT_STREQ(cur_php_fname, "/srv/server.php");
}

// ---- Malware directory ----------------------------------------------------------------------

bool fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Compares device and inode number, which together identify a file, so the spelling of the path
// does not matter.
bool same_file(int fd, const std::string &path)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Listing the directory takes a descriptor of its own, which is part of every count, so only the
// difference between two counts means something.
int open_fd_count()
{
    return (int)zt::list_dir("/proc/self/fd").size();
}

class MalwareDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zt::make_dirs(marks);
        zt::make_dirs(other);
        zt::write_file(plain_file, "x");
    }
    // The null path closes the descriptor and drops the stored pointer, which may lead into this
    // fixture's strings and would outlive them.
    void TearDown() override { zarn_set_malware_directory_config(nullptr); }
    zt::TempDir dir;
    // These initialisers use dir, so it has to be declared before them: members are initialised in
    // the order of their declaration.
    std::string marks = dir / "marks", other = dir / "other", plain_file = dir / "file";
};

TEST_F(MalwareDirTest, Paths)
{
    std::string missing = dir / "missing";
    struct Case {
        const char *name;
        const char *path;
        bool opened;
    } cases[] = {
        {"directory", marks.c_str(), true},
        {"missing path", missing.c_str(), false},
        {"regular file", plain_file.c_str(), false},
        {"empty path", "", false},
        {"null path", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zarn_set_malware_directory_config(c.path);
        // On char pointers EXPECT_EQ compares addresses, not text, which is what is wanted here.
        EXPECT_EQ(malware_directory, c.path) << "the pointer is stored, not a copy";
        if (c.opened) {
            ASSERT_GE(malware_directory_fd, 0);
            EXPECT_TRUE(same_file(malware_directory_fd, c.path));
            EXPECT_EQ(fcntl(malware_directory_fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        } else {
            EXPECT_EQ(malware_directory_fd, -1);
        }
    }
}

TEST_F(MalwareDirTest, ReplacingClosesTheEarlierDescriptor)
{
    int before = open_fd_count();
    zarn_set_malware_directory_config(marks.c_str());
    int fd = malware_directory_fd;
    ASSERT_GE(fd, 0);
    zarn_set_malware_directory_config("");
    EXPECT_EQ(malware_directory_fd, -1);
    // A later open could be given the same number again, so this is checked before the loop below;
    // the empty path itself opened nothing.
    EXPECT_FALSE(fd_is_open(fd)) << "empty path after a valid one closes it";

    // Fifty sets make 49 replacements, ending on marks at i = 49. Losing one descriptor at each
    // would leave 49 extra in the count that follows.
    for (int i = 0; i < 50; i++) {
        zarn_set_malware_directory_config(i % 2 ? marks.c_str() : other.c_str());
        ASSERT_TRUE(same_file(malware_directory_fd, i % 2 ? marks : other));
    }
    EXPECT_EQ(open_fd_count(), before + 1) << "one descriptor open, none leaked";
    zarn_set_malware_directory_config((dir / "missing").c_str());
    EXPECT_EQ(open_fd_count(), before);
}

// A program the worker starts does not inherit the marks directory.
TEST_F(MalwareDirTest, DescriptorIsCloseOnExec)
{
    zarn_set_malware_directory_config(marks.c_str());
    int fd = malware_directory_fd;
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int inherited = dup(fd);  // dup clears close-on-exec: the control case
    ASSERT_GE(inherited, 0);
    // The shell looks up the number among the descriptors of its own process, so exit status 0
    // means that the descriptor got through the exec.
    auto child_sees = [](int n) {
        return zt::run({"/bin/sh", "-c", "test -e /proc/self/fd/" + std::to_string(n)}).status == 0;
    };
    EXPECT_FALSE(child_sees(fd));
    // Without this control, the false result above could also mean that the runner closes all
    // descriptors or that the shell test finds none.
    EXPECT_TRUE(child_sees(inherited));
    close(inherited);
}

}  // namespace
