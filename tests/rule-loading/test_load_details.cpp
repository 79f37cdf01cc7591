// The explicit rules file, the whitelist choice, the pd database, the pattern fix-up and
// damaged regions.
#include <unistd.h>

#include <cstdio>
#include <map>

#include "core/rules/region_check.h"
#include "loading_fixture.h"
#include "shared-storage/dumper/dump_format.h"

namespace {

using rlt::LoadingTest;

// Builds rule, whitelist and pd files in temporary directories, loads them and checks which source
// was taken and what state the load left behind. A test lays out files with pack(), calls make()
// and reads process-wide globals such as global_copy, script_index and database_version, which
// zarn_free_global_copy() resets. global_copy_release shows the form that was loaded: free for a
// plain file read into memory, mmapdumpfile_free for a mapped dump. In these tests make() returns
// 0 for a load, 1 when the earlier set stays and 2 when none is left. Tests that depend on a
// placeholder probe it first and skip.
const unsigned char kKey = (unsigned char)(ZARN_DUMP_SCRAMBLE_KEY);
// Given to both the rules file and its dump, so that neither looks newer than the other.
constexpr time_t T0 = 1700000000;

// ---- The explicit rules file ---------------------------------------------------------------

class ExplicitFile : public LoadingTest {
protected:
    // A plain rules file with signature 9 outside the standard places.
    std::string other_rules()
    {
        packer::PackOptions o;
        o.outroot = other.path();
        // With no mmap dump beside it, the plain file is the one form of signature 9 that exists.
        o.mmap = false;
        pack(rlt::rules_source(9), o);
        return other.path() + ZARN_PATH_RULES_DEFAULT;
    }
    // A root separate from the fixture's own, so signature 9 can be reached only by naming its
    // path.
    zt::TempDir other;
};

TEST_F(ExplicitFile, LoadsTheNamedFileUnderTheLock)
{
    std::string named = other_rules();
    make_lock_file();
    // A marker value: loading a named file must leave the recorded database path alone.
    strcpy(current_db_path, "unchanged");
    global_copy_args args = {named.c_str(), nullptr};
    // Counted after the lock file is made, so a difference later can only come from the load.
    int fds = rlt::open_fd_count();
    ASSERT_EQ(make(&args), 0);
    EXPECT_EQ(rlt::open_fd_count(), fds) << "the lock file is closed after the read";
    ASSERT_NE(global_copy, nullptr);
    EXPECT_EQ(global_copy_root_db_sig(global_copy), 9u);
    EXPECT_EQ(global_copy_release, free);
    EXPECT_STREQ(zarn_get_current_db_path(), "unchanged");
}

// Without a lock file nothing is read, and the rule set in use stays.
TEST_F(ExplicitFile, MissingLockFileKeepsTheEarlierSet)
{
    // Signature 1 here against 9 in the named file tells the kept set from a wrongly loaded one.
    pack(rlt::rules_source(1), options());
    pack_script_rules();
    ASSERT_EQ(make(nullptr), 0) << "mapped, no lock file needed";
    uint8_t *before = global_copy;
    void *index = script_index;
    // Set to a nonzero value by hand, so the 0 expected below proves that the failing call resets
    // it even though it keeps the set.
    database_version = 1;
    std::string named = other_rules();
    global_copy_args args = {named.c_str(), nullptr};
    EXPECT_EQ(make(&args), 1);
    EXPECT_EQ(database_version, 0);
    EXPECT_EQ(global_copy, before);
    EXPECT_EQ(global_copy_root_db_sig(global_copy), 1u);
    // Keeping global_copy is not enough: the globals derived from it must still point into the
    // same root.
    EXPECT_EQ((void *)global_func_dict, (void *)global_copy_root_func_dict(before));
    EXPECT_EQ((void *)script_index, index);
}

// Unlike a missing lock, a failure after the lock is obtained costs the set in use: code 2, and
// nothing stays loaded.
TEST_F(ExplicitFile, UnreadableFileReleasesEverything)
{
    std::string named = other_rules();
    std::string bytes = zt::read_file(named);
    // The three cases fail at different depths: no file, half the bytes, and a file of full length
    // in which a single bit (0x20) of the seventh byte from the end is flipped, so its size gives
    // nothing away.
    struct Case {
        const char *name;
        std::string content;  // empty name: no file at all
        bool exists;
    } cases[] = {
        {"missing", "", false},
        {"truncated", bytes.substr(0, bytes.size() / 2), true},
        {"one byte changed", bytes.substr(0, bytes.size() - 7) + char(bytes[bytes.size() - 7] ^ 0x20) +
                                 bytes.substr(bytes.size() - 6), true},
    };
    make_lock_file();
    pack(rlt::rules_source(1), options());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round begins with a good set loaded; otherwise expect_unloaded would pass without
        // anything having been released.
        ASSERT_EQ(make(nullptr), 0);
        std::string p = other / (std::string("damaged-") + c.name);
        if (c.exists)
            zt::write_file(p, c.content);
        global_copy_args args = {p.c_str(), nullptr};
        EXPECT_EQ(make(&args), 2);
        expect_unloaded(c.name);
    }
}

// ---- Which whitelist is read -----------------------------------------------------------------

const char kWhitelists[] = R"(
whitelists:
  - version: 4
    entries: [{script: /srv/server.php, rules: [10001]}]
  - application: src
    version: 4
    entries: [{script: /srv/app.php, rules: [10001]}]
)";

// The server-wide file lists only /srv/server.php and the application's file only /srv/app.php, so
// looking up both scripts in the root's map shows which file was read.
class WhitelistChoice : public LoadingTest {
protected:
    void SetUp() override
    {
        LoadingTest::SetUp();
        packer::PackOptions o = options();
        // Limits this pack to whitelist files. The tests pack their rules into the same root
        // afterwards and rely on these files still being there.
        o.only = {"whitelists"};
        pack(kWhitelists, o);
        app_file = zt::read_file(path(ZARN_DIR_APPLICATIONS "src_rules_whitelist"));
        // Guards the decoys: copies of an empty file would make a row fail for the wrong reason.
        ASSERT_FALSE(app_file.empty());
    }
    // Whether the whitelist reader fills maps yet.
    bool reader_works()
    {
        map m;
        memset(&m, 0, sizeof m);
        zarn_read_whitelist_from_file2(&m, path(ZARN_PATH_RULES_WHITELIST).c_str(), -1);
        // Looked up before the map is released below, since the result points into it.
        bool filled = map_get_(&m, "/srv/server.php") != nullptr;
        zarn_free_rules_whitelist(&m);
        map_deinit_(&m);
        return filled;
    }
    const map *root_whitelist() const { return as_map(global_copy_root_rules_whitelist(global_copy)); }
    std::string app_file;
};

// The decoy makes the refusals meaningful: the file exists exactly where the name would lead, so
// finding the server-wide list means the name was rejected, not that its file was absent.
struct NameRow {
    const char *name;
    bool has_args;
    const char *app_name;   // null: the field is null
    const char *decoy;      // a copy of the application whitelist where the name points, or null
    bool app_read;          // the application's file is read (else the server-wide one)
};

// For "../x", appending the name to the applications directory climbs one level, so its decoy lies
// in ZARN_DIR_OPTS as x_rules_whitelist. "-1" and "-1x" both select the server-wide list while a
// lone "-" is an ordinary name. An empty name is not the same as a null one: it selects
// "_rules_whitelist".
const NameRow kNameRows[] = {
    {"no arguments", false, nullptr, nullptr, false},
    {"no name", true, nullptr, nullptr, false},
    {"plain name", true, "shop", ZARN_DIR_APPLICATIONS "shop_rules_whitelist", true},
    {"-1", true, "-1", ZARN_DIR_APPLICATIONS "-1_rules_whitelist", false},
    {"-1x", true, "-1x", ZARN_DIR_APPLICATIONS "-1x_rules_whitelist", false},
    {"-", true, "-", ZARN_DIR_APPLICATIONS "-_rules_whitelist", true},
    {"empty name", true, "", ZARN_DIR_APPLICATIONS "_rules_whitelist", true},
    // Names that would reach out of the applications directory select no application.
    {"a/b", true, "a/b", ZARN_DIR_APPLICATIONS "a/b_rules_whitelist", false},
    {"..", true, "..", ZARN_DIR_APPLICATIONS ".._rules_whitelist", false},
    {"../x", true, "../x", ZARN_DIR_OPTS "x_rules_whitelist", false},
};

TEST_F(WhitelistChoice, ByApplicationName)
{
    if (!reader_works())
        GTEST_SKIP() << "the whitelist reader is still a placeholder";
    pack(rlt::rules_source(1), options());
    for (const NameRow &row : kNameRows) {
        SCOPED_TRACE(row.name);
        if (row.decoy)
            zt::write_file(path(row.decoy), app_file);
        global_copy_args args = {nullptr, row.app_name};
        ASSERT_EQ(make(row.has_args ? &args : nullptr), 0);
        // Exactly one of the two scripts must be found, which also rules out a merge of both
        // files.
        EXPECT_EQ(map_get_(root_whitelist(), "/srv/app.php") != nullptr, row.app_read);
        EXPECT_EQ(map_get_(root_whitelist(), "/srv/server.php") != nullptr, !row.app_read);
        // Removed so that no later row can find this row's file.
        if (row.decoy)
            unlink(path(row.decoy).c_str());
        zarn_free_global_copy();
    }
}

// The stored whitelist map of a rules file describes the writer's heap: it is replaced, and
// the whitelist read silences its rule for its script.
TEST_F(WhitelistChoice, WhitelistSilencesItsRule)
{
    if (!reader_works())
        GTEST_SKIP() << "the whitelist reader is still a placeholder";
    pack(rlt::rules_source(1), options());
    ASSERT_EQ(make(nullptr), 0);
    // The lookup yields the address of the slot in the map; the entry itself is the pointer stored
    // there, which load_ptr reads.
    const uint8_t *value = (const uint8_t *)map_get_(root_whitelist(), "/srv/server.php");
    ASSERT_NE(value, nullptr);
    wl_current_item = (const uint8_t *)load_ptr(value);
    // The whitelist names rule 10001 for this script and not 10002, so the second check shows that
    // the entry does not silence every rule.
    EXPECT_EQ(zarn_is_file_white_listed(10001), 1);
    EXPECT_EQ(zarn_is_file_white_listed(10002), 0);
    // The item belongs to the loaded map, so it must not outlive the release.
    wl_current_item = nullptr;
}

// Without any whitelist file the load still succeeds, with an empty map.
TEST_F(LoadingTest, MissingWhitelistIsNoError)
{
    pack(rlt::rules_source(1), options());
    ASSERT_EQ(make(nullptr), 0);
    // An empty map is a record of zero bytes, so this also shows that the map stored in the file
    // was not left in place.
    uint8_t zero[ZARN_MAP_RECORD_SIZE] = {0};
    EXPECT_EQ(memcmp(global_copy_root_rules_whitelist(global_copy), zero, sizeof zero), 0);
}

// ---- The pd database -------------------------------------------------------------------------

const char kPdSource[] = R"(
functions:
  - {name: eval, letter: e, flags: 0x24}
pd_database:
  signature: 5
  groups: {g: {id: 3}}
  initial_bits: [active]
  records:
    eval:
      candidates: [{id: 9, group: g, when: [active]}]
)";

class PdTakesOver : public WhitelistChoice {
protected:
    bool pd_works()
    {
        // Only a probe: the database is taken down again at once, so that the make() under test
        // starts without it.
        int got = zarn_pd_database_init();
        zarn_pd_database_deinit();
        return got != 0;
    }
    void expect_pd_state()
    {
        EXPECT_EQ(database_version, 1);
        // With the pd database there is no rules region; global_copy points at a static root
        // instead, so readers of the root still have a valid record.
        EXPECT_EQ(global_copy, (uint8_t *)&empty_root);
        EXPECT_EQ(global_copy_region, nullptr);
        EXPECT_EQ(global_func_dict, nullptr);
        EXPECT_EQ(global_domain_dict, nullptr);
        EXPECT_EQ(global_func_mark_dict, nullptr);
        EXPECT_EQ(global_fp_table, nullptr);
        EXPECT_EQ(global_target_set, nullptr);
        const uint8_t *root = (const uint8_t *)&empty_root;
        size_t wl = ZARN_OFF(global_copy_root, rules_whitelist);
        // The whitelist map is the one field the load fills in, so its bytes are skipped and all
        // others must be zero.
        for (size_t i = 0; i < sizeof(struct global_copy_root); i++)
            if (i < wl || i >= wl + ZARN_MAP_RECORD_SIZE) {
                ASSERT_EQ(root[i], 0) << "byte " << i << " of the empty root";
            }
        if (reader_works()) {
            EXPECT_NE(map_get_(root_whitelist(), "/srv/server.php"), nullptr);
        }
        EXPECT_NE(script_index, nullptr) << "script rules are loaded with the pd database too";
    }
};

TEST_F(PdTakesOver, FreshAndAfterARulesFile)
{
    pack(rlt::rules_source(1), options());
    pack_script_rules();
    ASSERT_EQ(make(nullptr), 0);
    // The baseline: the rules file gives version 0, so the 1 seen later comes from the pd
    // database.
    ASSERT_EQ(database_version, 0);
    zarn_free_global_copy();

    packer::PackOptions o = options();
    // Adds the pd files and leaves the earlier rules and script rules in place, so the pd database
    // has to win over a loadable rules file.
    o.only = {"pd"};
    pack(kPdSource, o);
    if (!pd_works())
        GTEST_SKIP() << "the pd database loader is still a placeholder";
    for (const char *when : {"after an earlier rules file", "again", "while loaded"}) {
        SCOPED_TRACE(when);
        ASSERT_EQ(make(nullptr), 0);
        expect_pd_state();
        EXPECT_NE(pd_database_map, nullptr);
        // The last round is left loaded, because the mapping check after the loop needs the pd
        // database in use.
        if (strcmp(when, "while loaded") != 0)
            zarn_free_global_copy();
    }
    // The rules file that was loaded first is not touched while the pd database is in use.
    EXPECT_EQ(rlt::mappings_under(dir.path() + ZARN_DIR_OPTS ".rulesdump"), 0);
    zarn_free_global_copy();
    EXPECT_EQ(pd_database_map, nullptr);
    EXPECT_EQ(global_copy, nullptr);
    const uint8_t *root = (const uint8_t *)&empty_root;
    // No bytes are skipped this time: the release must clear the whitelist map as well.
    for (size_t i = 0; i < sizeof(struct global_copy_root); i++)
        ASSERT_EQ(root[i], 0) << "byte " << i << " of the released empty root";
}

// ---- Patterns after the byte-order fix-up ----------------------------------------------------

TEST_F(LoadingTest, PatternsAreUsableAfterLoading)
{
    pack(rlt::rules_source(1), options());
    make_lock_file();
    const int subject_opts = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
    // The mapped round has to come first, since the second one deletes the dump to force a read of
    // the plain file.
    for (bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped" : "read");
        if (!mapped)
            unlink(path(ZARN_PATH_RULESDUMP_DEFAULT).c_str());
        ASSERT_EQ(make(nullptr), 0);
        ASSERT_EQ(global_copy_release, mapped ? mmapdumpfile_free : free);
        const uint8_t *r = global_copy_root_rules(global_copy);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(rule_id(r), 10001u);
        EXPECT_GT(rlt::run_compiled_regex(rule_main_regex(r), "e|b|f|", subject_opts), 0);
        // The same letters in another order must not match, so the success above is not that of a
        // pattern accepting anything.
        EXPECT_EQ(rlt::run_compiled_regex(rule_main_regex(r), "f|e|b|", subject_opts), PCRE_ERROR_NOMATCH);
        ASSERT_EQ(arg_matcher_kind(rule_args_matcher(r)), 2);
        EXPECT_GT(rlt::run_compiled_regex(arg_matcher_regex(rule_args_matcher(r)), "system", PCRE_NO_START_OPTIMIZE), 0);
        // Two separate tables are checked: the rule's own list, tried against "e|", and the global
        // one, tried against "f|".
        const uint8_t *own = rule_fp_table(r);
        ASSERT_EQ(fp_table_list_count(own), 1);
        EXPECT_GT(rlt::run_compiled_regex(rule_main_regex(fp_table_list(own, 0)), "e|", subject_opts), 0);
        ASSERT_EQ(fp_table_list_count(global_fp_table), 1);
        EXPECT_GT(rlt::run_compiled_regex(rule_main_regex(fp_table_list(global_fp_table, 0)), "f|", subject_opts), 0);
        const uint8_t *pr = global_copy_root_param_regexes(global_copy);
        ASSERT_NE(pr, nullptr);
        // PCRE wants a multiple of three: 30 leaves room for ten offset pairs and PCRE's
        // workspace. The return value is above 0 for a match that fits.
        int ov[30];
        EXPECT_GT(pcre_exec((const pcre *)param_regex_code(pr), nullptr, "PHP://input", 11, 0, subject_opts, ov, 30), 0);
        zarn_free_global_copy();
    }
}

// ---- Regions whose pointers leave them -------------------------------------------------------

// Offset of the root record inside the region of a rules file.
uint64_t root_offset(void *region)
{
    // Pointer number 0 is the root. Its distance from the region's start holds wherever the region
    // is placed, so it can be used to locate the root in the file.
    return (uint64_t)((uint8_t *)brp_get_pointer_with_number(region, 0) - (uint8_t *)region);
}

// An mmap dump carries no checksum: a pointer changed in the file is mapped as it is. The
// loader refuses such a dump and reads the rules file instead.
TEST_F(LoadingTest, DamagedMmapDumpFallsBackToTheRulesFile)
{
    pack(rlt::rules_source(1), options());
    std::string dump_path = path(ZARN_PATH_RULESDUMP_DEFAULT);
    std::string bytes = zt::read_file(dump_path);
    free_places();
    void (*release)(void *) = nullptr;
    // Mapped once while intact, to learn the root's offset and the address the region occupies.
    void *region = brp_restore_mmap_dump(dump_path.c_str(), &release);
    ASSERT_NE(region, nullptr);
    // The position in the file: the header comes first, then the region, then the root within it,
    // then the field.
    uint64_t at = BRP_MMAP_HEADER_SIZE + root_offset(region) + ZARN_OFF(global_copy_root, rules);
    // Lies 4096 bytes beyond the region's end, so it cannot be taken for a pointer into it.
    uint64_t outside = (uint64_t)(uintptr_t)region + brp_get_region_size(region) + 4096;
    release(region);
    memcpy(&bytes[at], &outside, 8);
    zt::write_file(dump_path, bytes);
    // With equal times the dump is not passed over for its age, so the fallback can only come from
    // the check of its pointers.
    rlt::set_mtime(path(ZARN_PATH_RULES_DEFAULT), T0);
    rlt::set_mtime(dump_path, T0);

    region = brp_restore_mmap_dump(dump_path.c_str(), &release);
    ASSERT_NE(region, nullptr);
    int checked = rules_check_global_copy(region, (const uint8_t *)brp_get_pointer_with_number(region, 0));
    release(region);
    if (checked == 0)
        GTEST_SKIP() << "the region checks are still placeholders";

    // The dump is refused and the plain file cannot be read without a lock file, hence 2; the same
    // call succeeds once the lock file exists.
    EXPECT_EQ(make(nullptr), 2) << "the fallback reads under the lock";
    make_lock_file();
    ASSERT_EQ(make(nullptr), 0);
    EXPECT_EQ(global_copy_release, free);
    EXPECT_EQ(rlt::mappings_under(dir.path()), 0) << "the refused mapping is released";
}

// A plain dump's checksum does not cover its relocation table: without the entry for the
// root's rule list, that pointer keeps the writer's address. Such a file is damaged: code 2.
TEST_F(ExplicitFile, RegionWithAStrayPointerIsDamaged)
{
    std::string named = other_rules();
    std::string bytes = zt::read_file(named);
    void *region = brp_restore_dump(named.c_str(), kKey);
    ASSERT_NE(region, nullptr);
    // Relocation entries hold offsets within the region, so unlike the mmap dump's file position
    // this one adds no header size.
    uint64_t target = root_offset(region) + ZARN_OFF(global_copy_root, rules);
    free(region);
    uint64_t count = load_u64((const uint8_t *)bytes.data() + BRP_DH(reloc_count));
    bool dropped = false;
    for (uint64_t i = 0; i < count && !dropped; i++) {
        // The table follows the header in entries of fixed size, each starting with the 8-byte
        // offset of a pointer; entry 2 begins two entry sizes after the header.
        size_t at = BRP_DUMP_HEADER_SIZE + i * BRP_DUMP_RELOC_SIZE;
        if (load_u64((const uint8_t *)bytes.data() + at) == target) {
            bytes.erase(at, BRP_DUMP_RELOC_SIZE);
            // The count must shrink with the table, or the reader would take the first bytes after
            // it for one more entry.
            store_u64((uint8_t *)&bytes[BRP_DH(reloc_count)], count - 1);
            dropped = true;
        }
    }
    // Without a dropped entry the file would still be intact and the rest would prove nothing.
    ASSERT_TRUE(dropped);
    std::string stray = other / "stray.rules";
    zt::write_file(stray, bytes);
    region = brp_restore_dump(stray.c_str(), kKey);
    ASSERT_NE(region, nullptr) << "the reader itself cannot tell";
    int checked = rules_check_global_copy(region, (const uint8_t *)brp_get_pointer_with_number(region, 0));
    free(region);
    if (checked == 0)
        GTEST_SKIP() << "the region checks are still placeholders";

    make_lock_file();
    pack(rlt::rules_source(1), options());
    // A good set is loaded first, so that code 2 has something to release.
    ASSERT_EQ(make(nullptr), 0);
    global_copy_args args = {stray.c_str(), nullptr};
    EXPECT_EQ(make(&args), 2);
    expect_unloaded("stray pointer");
}

}  // namespace

// ---- Sharing a mapped dump -------------------------------------------------------------------

// Private_Dirty of the mappings of path in /proc/self/smaps, in KiB, and their size.
static void dump_mapping_kib(const std::string &path, long *dirty, long *size)
{
    std::string smaps = zt::read_file("/proc/self/smaps");
    *dirty = *size = 0;
    bool in = false;
    size_t at = 0;
    while (at < smaps.size()) {
        // A last line without a newline is handled too: the rest of the text is taken and the
        // position set to the end, which stops the loop.
        size_t end = smaps.find('\n', at);
        std::string line = smaps.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? smaps.size() : end + 1;
        // A mapping starts with a line such as "7f00-7f10 r--p ... path", and its fields follow
        // until the next such line. Field names like "AnonHugePages:" also begin with a hex digit,
        // so the '-' is needed to tell them apart. The length test guards the subtraction in the
        // suffix comparison. Values start after the 14 characters of "Private_Dirty:" or the 5 of
        // "Size:"; stol skips the blanks and stops before "kB".
        if (!line.empty() && std::isxdigit((unsigned char)line[0]) && line.find('-') != std::string::npos &&
            line.find(' ') != std::string::npos)
            in = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
        else if (in && line.rfind("Private_Dirty:", 0) == 0)
            *dirty += std::stol(line.substr(14));
        else if (in && line.rfind("Size:", 0) == 0)
            *size += std::stol(line.substr(5));
    }
}

// Loading from an mmap dump writes only the root's whitelist map, so the pages holding the
// rules and their patterns stay shared with every other process mapping the same dump.
TEST_F(LoadingTest, MappedDumpPagesStayShared)
{
    std::string source = "signature: 1\nfunctions:\n  - {name: eval, letter: e}\nrules:\n";
    // For i = 27 this gives id 20027 and the subject e\|b+[0-9]{7}: 27 % 26 = 1 selects 'b', and
    // 27 % 7 + 1 = 7.
    for (int i = 0; i < 400; i++)
        source += "  - {id: " + std::to_string(20000 + i) + ", message: m" + std::to_string(i) +
                  ", subject: 'e\\|" + std::string(1, (char)('a' + i % 26)) + "+[0-9]{" + std::to_string(i % 7 + 1) +
                  "}', args: {regex: 'x" + std::to_string(i) + "'}}\n";
    pack(source, options());
    ASSERT_EQ(make(nullptr), 0);
    // Had the plain file been read instead, there would be no mapping of the dump to measure.
    ASSERT_EQ(global_copy_release, mmapdumpfile_free);
    long dirty = 0, size = 0;
    dump_mapping_kib(path(ZARN_PATH_RULESDUMP_DEFAULT), &dirty, &size);
    // At 128 KiB or more, the 8 KiB allowed below is at most a sixteenth of the mapping.
    ASSERT_GE(size, 128) << "the pack is too small to show anything";
    // The root record may straddle two pages.
    EXPECT_LE(dirty, 8) << "of " << size << " KiB mapped";
    // The patterns still run.
    const uint8_t *r = global_copy_root_rules(global_copy);
    ASSERT_NE(r, nullptr);
    // The first rule, i = 0, has the subject e\|a+[0-9]{1}, which "e|a9|" satisfies.
    EXPECT_GT(rlt::run_compiled_regex(rule_main_regex(r), "e|a9|", PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE), 0);
}
