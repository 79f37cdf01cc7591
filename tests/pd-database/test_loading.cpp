// Loading the pd database: which file is chosen, what is kept, the services over a loaded
// database, and release.
#include "pd_fixture.h"

#include "pack.h"

#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_records.h"

#include <fcntl.h>
#include <hs/hs.h>
#include <sys/stat.h>

#include <vector>

using namespace pdl;

namespace {

// Both slots of ts get the same time, so access and modification time move together. The ASSERT
// leaves only this helper, not the test that called it.
void set_mtime(const std::string &path, time_t sec, long nsec = 0)
{
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Models from here differ only in their signature, which lets a test tell from
// zarn_get_current_db_sig() which of two files was loaded.
PdModel signed_model(int32_t sig)
{
    return full_model(true, sig);
}

TEST_F(LoaderTest, ChoosesTheFileByExistenceAndWholeSecondTimes)
{
    // The second file wins only when its whole seconds are greater, or when the first is absent.
    // With both at 1000 s, 900000000 ns on the second changes nothing and signature 1 is expected;
    // at 1001 s against 1000 s signature 2 is.
    struct Case {
        const char *name;
        bool first, second;
        time_t t1, t2;
        long ns1, ns2;
        int expect;     // result of init
        int which;      // 1 or 2: the signature of the file loaded
    } cases[] = {
        {"only the first", true, false, 1000, 0, 0, 0, 1, 1},
        {"only the second", false, true, 0, 1000, 0, 0, 1, 2},
        {"equal times take the first", true, true, 1000, 1000, 0, 0, 1, 1},
        {"equal seconds, later nanoseconds of the second", true, true, 1000, 1000, 1000, 900000000, 1, 1},
        {"newer second", true, true, 1000, 1001, 0, 0, 1, 2},
        {"newer first", true, true, 1001, 1000, 0, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with nothing loaded, so the database of the row before cannot stand in
        // for this one's result.
        zarn_pd_database_deinit();
        // File names are built from the row's name, so a file written for an earlier row cannot
        // turn up where this row says there is none.
        std::string a = dir / (std::string(c.name) + ".1"), b = dir / (std::string(c.name) + ".2");
        if (c.first) {
            zt::write_file(a, build(signed_model(1)));
            set_mtime(a, c.t1, c.ns1);
        }
        if (c.second) {
            zt::write_file(b, build(signed_model(2)));
            set_mtime(b, c.t2, c.ns2);
        }
        use_paths(a, b);
        ASSERT_EQ(zarn_pd_database_init(), c.expect);
        EXPECT_EQ(zarn_get_current_db_sig(), c.which);
        EXPECT_EQ(std::string(zarn_get_current_db_path()), c.which == 1 ? a : b);
        EXPECT_EQ(std::string(current_db_path), c.which == 1 ? a : b);
    }
}

// Finding no file differs from finding a bad one: init returns 0 in both cases, but here the
// mapping, descriptor, scratch and path stay as they were, while a refused file leaves nothing
// loaded.
TEST_F(LoaderTest, NeitherFileKeepsTheEarlierDatabaseAndPath)
{
    ASSERT_EQ(load_bytes(build(signed_model(5))), 1);
    // The address and the descriptor number are kept for comparison, so the test asks for the same
    // mapping and not merely for equal contents.
    const uint8_t *map = pd_database_map;
    int fd = pd_database_fd;
    std::string path = zarn_get_current_db_path();
    use_paths(dir / "none1", dir / "none2");
    EXPECT_EQ(zarn_pd_database_init(), 0);
    EXPECT_EQ(pd_database_map, map);
    EXPECT_EQ(pd_database_fd, fd);
    EXPECT_NE(pd_database_scratch, nullptr);
    EXPECT_EQ(zarn_get_current_db_sig(), 5);
    EXPECT_EQ(std::string(zarn_get_current_db_path()), path);
}

TEST_F(LoaderTest, KeepsMappingLengthAndAPrivateCloseOnExecDescriptor)
{
    std::string bytes = build(full_model());
    ASSERT_EQ(load_bytes(bytes), 1);
    ASSERT_NE(pd_database_map, nullptr);
    EXPECT_EQ(pd_database_len, bytes.size());
    EXPECT_EQ(memcmp(pd_database_map, bytes.data(), bytes.size()), 0);
    ASSERT_GE(pd_database_fd, 0);
    // Close-on-exec is a flag of the descriptor and is read with F_GETFD; the access mode belongs
    // to the open file and is read with F_GETFL, where O_ACCMODE masks out the other status flags.
    EXPECT_TRUE(fcntl(pd_database_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fcntl(pd_database_fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(mappings_of(dir / "db"), 1);
    EXPECT_EQ(descriptors_of(dir / "db"), 1);
    EXPECT_EQ(pd_database_confirm_count, 1u);
    EXPECT_NE(pd_database_scratch, nullptr);
}

TEST_F(LoaderTest, ASecondLoadReplacesTheFirstAndReleasesIt)
{
    ASSERT_EQ(load_bytes(build(signed_model(1))), 1);
    zt::write_file(dir / "other", build(signed_model(2)));
    use_paths(dir / "other", dir / "absent");
    ASSERT_EQ(zarn_pd_database_init(), 1);
    EXPECT_EQ(zarn_get_current_db_sig(), 2);
    // The first file lies under another name than the second, so a mapping or descriptor left over
    // from it can be counted by its path.
    EXPECT_EQ(mappings_of(dir / "db"), 0);
    EXPECT_EQ(descriptors_of(dir / "db"), 0);
    // A refused file after a loaded one leaves nothing loaded.
    zt::write_file(dir / "other", "not a database at all, not even a header");
    EXPECT_EQ(zarn_pd_database_init(), 0);
    expect_unloaded(dir / "other");
    EXPECT_EQ(zarn_get_current_db_sig(), 0);
}

// Each row overwrites one 8-byte header field in a fresh copy of a file that is otherwise good, so
// a refusal can come only from that field. The swapped values check that the other byte order is
// not accepted.
TEST_F(LoaderTest, HeaderMustCarryMagicAndVersion)
{
    std::string good = build(full_model());
    struct Case {
        const char *name;
        size_t at;
        uint64_t value;
    } cases[] = {
        {"magic off by one", PD_HDR_MAGIC, PD_DB_MAGIC + 1},
        {"magic byte-swapped", PD_HDR_MAGIC, __builtin_bswap64(PD_DB_MAGIC)},
        {"version 0x701", PD_HDR_VERSION, 0x701},
        {"version 0x6ff", PD_HDR_VERSION, 0x6ff},
        {"version byte-swapped", PD_HDR_VERSION, __builtin_bswap64(PD_DB_VERSION)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        store_u64(reinterpret_cast<uint8_t *>(bad.data()) + c.at, c.value);
        EXPECT_EQ(load_bytes(bad), 0);
        expect_unloaded(dir / "db");
    }
    // A file of no bytes has no header to compare and must be refused with the same clean state.
    EXPECT_EQ(load_bytes(""), 0);
    expect_unloaded(dir / "db");
}

TEST_F(LoaderTest, SignatureIsSignExtendedAndFallsBackToTheRuleSet)
{
    // The stored signature has 32 bits and the accessor returns 64. 0x80000007 must therefore come
    // back as -2147483641, not as 2147483655.
    for (int32_t sig : {0, 1, -1, INT32_MIN, INT32_MAX, (int32_t)0x80000007u}) {
        SCOPED_TRACE(sig);
        ASSERT_EQ(load_bytes(build(signed_model(sig))), 1);
        EXPECT_EQ(zarn_get_current_db_sig(), (int64_t)sig);
    }
    // The fallback is read only while no pd database is mapped, so the one left by the loop has to
    // go first. With global_copy null as well, the answer is 0.
    zarn_pd_database_deinit();
    ASSERT_EQ(global_copy, nullptr);
    EXPECT_EQ(zarn_get_current_db_sig(), 0);
    // With no pd database, the loaded rule set's signature.
    std::vector<uint8_t> root(sizeof(global_copy_root), 0);
    // This signature uses all 64 bits: as a signed number it is -4294967291, and cutting it to 32
    // bits would give 5.
    global_copy_root_set_db_sig(root.data(), 0xFFFFFFFF00000005ull);
    global_copy = root.data();
    EXPECT_EQ(zarn_get_current_db_sig(), (int64_t)0xFFFFFFFF00000005ull);
    // A mapped pd database wins over it.
    ASSERT_EQ(load_bytes(build(signed_model(-3))), 1);
    EXPECT_EQ(zarn_get_current_db_sig(), -3);
    // The global points into root, which is freed when the test ends, so it must be cleared before
    // then.
    global_copy = nullptr;
}

// One call of the enumeration callback. A null name is stored as an empty string, and has_name
// keeps the two apart.
struct Seen {
    std::string name;
    bool has_name;
    const void *value;
    int a, b;
    const void *record;
};
// The callback takes no context argument, so its results go into this shared vector; each test
// clears it before a walk.
std::vector<Seen> seen;
void collect(const char *name, const void *value, int a, int b, const void *record)
{
    seen.push_back({name ? name : "", name != nullptr, value, a, b, record});
}

TEST_F(LoaderTest, EnumeratesTheFopenRecordFirstThenTheOthersInOrder)
{
    seen.clear();
    // With nothing loaded the walk returns 0 and never calls back.
    EXPECT_EQ(zarn_pd_database_func_foreach(collect), 0);
    EXPECT_TRUE(seen.empty());

    PdLayout L;
    PdModel m = full_model();
    PdRecord unnamed;  // no name, no letter
    unnamed.flags = 0;
    m.records.push_back(unnamed);
    ASSERT_EQ(load_bytes(build(m, &L)), 1);
    EXPECT_EQ(zarn_pd_database_func_foreach(collect), 1);
    // Four are the fopen record, the two others of full_model and the unnamed one added above. The
    // loop below indexes expect by the size of seen, so it relies on this check stopping the test.
    ASSERT_EQ(seen.size(), 4u);
    const uint8_t *base = pd_database_map;
    struct Expect {
        const char *name;
        bool has_name;
        int a, b;
        uint64_t off;
    } expect[] = {
        {"fopen", true, 1, 0, L.fopen_off},
        {"move_uploaded_file", true, 1, 0, L.record_offs[0]},
        {"eval", true, 1, 1, L.record_offs[1]},
        {"", false, 0, 0, L.record_offs[2]},
    };
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].name, expect[i].name);
        EXPECT_EQ(seen[i].has_name, expect[i].has_name);
        EXPECT_EQ(seen[i].value, nullptr);
        EXPECT_EQ(seen[i].a, expect[i].a);
        EXPECT_EQ(seen[i].b, expect[i].b);
        // The callback gets a pointer into the mapping itself, so it is good only as long as that
        // database stays loaded.
        EXPECT_EQ(seen[i].record, base + expect[i].off);
    }

    // Without a fopen record the walk starts with record_offs.
    seen.clear();
    m.fopen.reset();
    ASSERT_EQ(load_bytes(build(m, &L)), 1);
    EXPECT_EQ(zarn_pd_database_func_foreach(collect), 1);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "move_uploaded_file");
    EXPECT_EQ(seen[0].record, pd_database_map + L.record_offs[0]);
}

// In these rows the second byte is 0x30 for flags of 0 and 0x64 otherwise. The third starts at
// 0x30 and gains 0x10 for bit 0x1 and 0x10 once for any bit of 0x7de8: 0x9 has both and gives
// 0x50, 0x1c has only 0x8 of them and gives 0x40, and 0x8000 has neither and gives 0x30.
TEST_F(LoaderTest, FunctionInfoBytes)
{
    struct Case {
        uint64_t flags;
        char letter;
        unsigned char b1, b2;
    } cases[] = {
        {0, 'a', 0x30, 0x30},      {1, 'b', 0x64, 0x40},     {0x8, 'c', 0x64, 0x40},  {0x9, 'd', 0x64, 0x50},
        {0x4, 'e', 0x64, 0x30},    {0x10, 'f', 0x64, 0x30},  {0x1c, 'g', 0x64, 0x40}, {0x7de8, 'h', 0x64, 0x40},
        {0x7de9, 'i', 0x64, 0x50}, {0x4000, 'j', 0x64, 0x40}, {0x2, 'k', 0x64, 0x30},  {0x8000, 'l', 0x64, 0x30},
        {0x20, 'm', 0x64, 0x40},   {0x40, 'n', 0x64, 0x40},  {0x80, 'o', 0x64, 0x40}, {0x100, 'p', 0x64, 0x40},
        {0x200, 'q', 0x64, 0x30},  {0x400, 'r', 0x64, 0x40}, {0x800, 's', 0x64, 0x40}, {0x1000, 't', 0x64, 0x40},
        {0x2000, 'u', 0x64, 0x40}, {~0ull, 'v', 0x64, 0x50}, {0, 0, 0x30, 0x30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // The record is built by hand on the stack, with no database loaded: the info comes from
        // its letter and flags alone.
        uint8_t rec[PD_REC_SIZE + 16] = {};
        rec[PD_REC_LETTER] = (uint8_t)c.letter;
        store_u64(rec + PD_REC_FLAGS, c.flags);
        char out[4] = {'x', 'x', 'x', 'x'};
        zarn_pd_database_make_info(rec, out);
        EXPECT_EQ(out[0], c.letter);
        EXPECT_EQ((unsigned char)out[1], c.b1);
        EXPECT_EQ((unsigned char)out[2], c.b2);
        EXPECT_EQ(out[3], 'x');  // no terminator
    }
}

TEST_F(LoaderTest, PathSetterWithOneNullChangesOnlyTheOther)
{
    const char *a = "/x/first", *b = "/x/second", *c = "/x/third";
    zarn_pd_set_v2_database_paths(a, b);
    zarn_pd_set_v2_database_paths(nullptr, c);
    // These compare addresses, not text. The slots hold the caller's own pointers, so the strings
    // must live as long as the slots are used.
    EXPECT_EQ(v2_database_paths[0], a);
    EXPECT_EQ(v2_database_paths[1], c);
    zarn_pd_set_v2_database_paths(b, nullptr);
    EXPECT_EQ(v2_database_paths[0], b);
    EXPECT_EQ(v2_database_paths[1], c);
    zarn_pd_set_v2_database_paths(nullptr, nullptr);
    EXPECT_EQ(v2_database_paths[0], b);
    EXPECT_EQ(v2_database_paths[1], c);
}

TEST_F(LoaderTest, DefaultPathsFollowTheRootAndSetPathsAreUsedAsGiven)
{
    // The initial slots name the fixed paths.
    EXPECT_STREQ(saved_paths[0], ZARN_PATH_PD_VERSIONED);
    EXPECT_STREQ(saved_paths[1], ZARN_PATH_PD_DEFAULT);
    // The fixture's saved initial pointers go back into the slots, because the root is applied to
    // the default paths and not to paths a caller has set.
    v2_database_paths[0] = saved_paths[0];
    v2_database_paths[1] = saved_paths[1];

    // The example pack's database, written under a root as zarn-pack writes it.
    packer::PackOptions o;
    o.outroot = dir.path();
    o.only = {"pd"};
    packer::write_pack(YAML::LoadFile(std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml"), o);
    ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
    ASSERT_EQ(zarn_pd_database_init(), 1);
    EXPECT_EQ(std::string(zarn_get_current_db_path()), dir.path() + ZARN_PATH_PD_DEFAULT);

    // The versioned one, once newer, wins.
    zt::write_file(dir.path() + ZARN_PATH_PD_VERSIONED, build(signed_model(77)));
    // Explicit times make the versioned file newer by 1000 seconds, so the choice does not hang on
    // when the two files happened to be written.
    set_mtime(dir.path() + ZARN_PATH_PD_DEFAULT, 1000);
    set_mtime(dir.path() + ZARN_PATH_PD_VERSIONED, 2000);
    ASSERT_EQ(zarn_pd_database_init(), 1);
    EXPECT_EQ(zarn_get_current_db_sig(), 77);
    EXPECT_EQ(std::string(zarn_get_current_db_path()), dir.path() + ZARN_PATH_PD_VERSIONED);

    // A path the caller set is not put under the root.
    std::string own = dir / "own.v2";
    zt::write_file(own, build(signed_model(78)));
    set_mtime(own, 3000);
    // Only the first slot changes; the second still names the default file, dated 1000, which
    // loses to 3000. Were the root put before this path, the file would not be found and the
    // default would load instead of signature 78.
    zarn_pd_set_v2_database_paths(own.c_str(), nullptr);
    ASSERT_EQ(zarn_pd_database_init(), 1);
    EXPECT_EQ(zarn_get_current_db_sig(), 78);
    EXPECT_EQ(std::string(zarn_get_current_db_path()), own);
}

TEST_F(LoaderTest, DeinitResetsTheStateAndCanRepeat)
{
    ASSERT_EQ(load_bytes(build(full_model())), 1);
    zarn_pd_database_deinit();
    expect_unloaded(dir / "db");
    // The second call meets an already empty state and must leave it so.
    zarn_pd_database_deinit();
    expect_unloaded(dir / "db");
}

TEST_F(LoaderTest, DatabaseVersionAccessors)
{
    // The version is process-wide state, so the value found is put back at the end for the tests
    // that follow.
    int saved = zarn_get_database_version();
    zarn_set_database_version(1);
    EXPECT_EQ(zarn_get_database_version(), 1);
    EXPECT_EQ(database_version, 1);
    zarn_set_database_version(0);
    EXPECT_EQ(zarn_get_database_version(), 0);
    zarn_set_database_version(saved);
}

// Hyperscan match callback that counts into the int behind ctx. Returning 0 lets the scan go on;
// any other value would stop it at the first match.
int count_match(unsigned int, unsigned long long, unsigned long long, unsigned int, void *ctx)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

// The one scratch fits every listed database, the biggest included, whatever its place in
// the list.
TEST_F(LoaderTest, OneScratchServesEveryListedDatabase)
{
    PdModel m = full_model();
    HsDatabase big{"big", {}};
    for (int i = 0; i < 60; ++i)
        big.patterns.push_back(pat("word" + std::to_string(i) + "[a-z]{2,9}x.*y{3}", 20 + (uint32_t)(i % 4)));
    // Inserting at the front moves the model's other databases up by one, so the indexes that
    // refer to them are set anew below.
    m.databases.insert(m.databases.begin(), big);  // first in the list
    m.exclude_db = 3;
    m.domain_db = 4;
    m.rinit->script_db = 2;
    m.records[0].params_db = 1;
    m.records[1].params_db.reset();
    m.records[1].flags |= PD_FLAG_PARAMS;
    m.records[1].params_db = 0;
    m.records[1].param0_db = 1;
    PdLayout L;
    ASSERT_EQ(load_bytes(build(m, &L)), 1);
    ASSERT_NE(pd_database_scratch, nullptr);
    struct Probe {
        // The first probe fits only the pattern for i = 7: "word7", "abc" for the letters, "x",
        // two characters and "yyy". The others reach the smaller databases with the same scratch,
        // and the last shows that a text without a match counts 0.
        size_t db;
        const char *text;
        int matches;
    } probes[] = {
        {0, "word7abcx..yyy", 1}, {1, "/uploads/a.php", 2}, {2, "/tmp/x", 1},
        {3, "/var/www/vendor/a", 1}, {4, "mail.example.net", 1}, {1, "nothing", 0},
    };
    for (const Probe &p : probes) {
        SCOPED_TRACE(p.text);
        int n = 0;
        const hs_database_t *db = reinterpret_cast<const hs_database_t *>(pd_database_map + L.db_offs[p.db]);
        // Hyperscan needs a scratch allocated for the database it scans with, so success on each
        // index shows that this one covers them all. The databases are used in place, inside the
        // mapping.
        EXPECT_EQ(hs_scan(db, p.text, (unsigned)strlen(p.text), 0, pd_database_scratch, count_match, &n), HS_SUCCESS);
        EXPECT_EQ(n, p.matches);
    }
}

TEST_F(LoaderTest, DatabaseWithoutDatabasesHasNoScratch)
{
    PdModel m;
    m.signature = 9;
    PdRecord r;
    r.name = "phpinfo";
    r.letter = 'p';
    m.records = {r};
    ASSERT_EQ(load_bytes(build(m)), 1);
    // A null scratch is a valid state here: the load succeeded, there is just nothing to scan
    // with. It cannot serve as the sign that no database is loaded, and the walk over the records
    // below still works.
    EXPECT_EQ(pd_database_scratch, nullptr);
    EXPECT_EQ(pd_database_confirm_count, 0u);
    seen.clear();
    EXPECT_EQ(zarn_pd_database_func_foreach(collect), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "phpinfo");
}

}  // namespace
