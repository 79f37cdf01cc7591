// The pd database read back from the raw bytes of the written file: header, records, entries,
// Hyperscan databases scanning in place from a read-only mapping, confirm patterns from the
// file's bytes.
#include "pd/pd_database.h"

#include "pd_test_util.h"
#include "core/detect/transform.h"
#include "test_support.h"

#include <hs/hs.h>
#include <pcre.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <set>

using namespace packer::pd;
using pdt::Mapped;

namespace {

// The tests below read the file through the shared layout declarations (core/rules/pd_format.h)
// that the builder also writes through; these pin every one of them to the stored layout as
// numbers, so a declaration moved by mistake cannot move the builder and the tests together.
static_assert(PD_DB_MAGIC == 0x3600360036003600ull && PD_DB_VERSION == 0x700);
// The named header fields leave gaps at 0x1c and 0x28. The header test reads both and expects 0
// there.
static_assert(PD_HDR_MAGIC == 0x00 && PD_HDR_VERSION == 0x08 && PD_HDR_DB_SIG == 0x10 && PD_HDR_BIT_WORDS == 0x14);
static_assert(PD_HDR_FIRST_CONFIRM_ID == 0x18 && PD_HDR_INITIAL_BITS_OFF == 0x20 && PD_HDR_CONFIRM_TABLE_OFF == 0x30);
static_assert(PD_HDR_SCRATCH_DBS_OFF == 0x38 && PD_HDR_EXCLUDE_DB_OFF == 0x40 && PD_HDR_DOMAIN_DB_OFF == 0x48);
static_assert(PD_HDR_RINIT_RECORD_OFF == 0x50 && PD_HDR_FOPEN_RECORD_OFF == 0x58 && PD_HDR_RECORD_OFFS == 0x60);
// The five database offsets from 0x18 to 0x38 are adjacent 8-byte fields. Tests below loop from
// the first to the last in steps of 8 and depend on this order.
static_assert(PD_REC_NAME_OFF == 0x00 && PD_REC_LETTER == 0x08 && PD_REC_FLAGS == 0x10 && PD_REC_DATA_DB_OFF == 0x18);
static_assert(PD_REC_PARAMS_DB_OFF == 0x20 && PD_REC_SCRIPT_DB_OFF == 0x28 && PD_REC_PARAM0_DB_OFF == 0x30 && PD_REC_PARAM1_DB_OFF == 0x38);
// The entry offsets come last because their number varies: suppressions, a terminator, candidates,
// a terminator.
static_assert(PD_REC_ENTRY_OFFS == 0x40);
// The study block is reached through an offset, while the compiled pattern starts inside the entry
// itself at 0x10.
static_assert(PD_CONF_BIT == 0x00 && PD_CONF_STUDY_OFF == 0x08 && PD_CONF_PATTERN == 0x10);
// The mask closes the suppression entry, and also the candidate entry, because its length depends
// on the number of bit words.
static_assert(PD_SUP_BIT == 0x00 && PD_SUP_MASK == 0x08);
static_assert(PD_CAND_ID == 0x00 && PD_CAND_ACTION == 0x04 && PD_CAND_LEVEL == 0x08 && PD_CAND_GROUP_OFF == 0x10);
static_assert(PD_CAND_MESSAGE_OFF == 0x18 && PD_CAND_MASK == 0x20);
static_assert(PD_GROUP_ID == 0x00 && PD_GROUP_ALWAYS == 0x08 && PD_DB_ALIGN == 64);
// These values are also bit positions: data, params and script are bits 2 to 4 of a record's
// flags.
static_assert(PD_FLAG_DATA == 0x4 && PD_FLAG_PARAMS == 0x8 && PD_FLAG_SCRIPT == 0x10 && PD_FLAG_PARAM0 == 0x20 &&
              PD_FLAG_PARAM1 == 0x40 && PD_FLAG_EXCLUDE_ARGS == 0x80 && PD_FLAG_EXCLUDE_ARGS2 == 0x100);

// The shared source for most tests here. Named bits are numbered from 16 in the order listed, so
// php_target is 16, decoded_eval 17, upload_dir 18 and tmp_script 19; inserting a name in the
// middle would shift the numbers the tests expect. The signature is above the largest signed
// 32-bit value, to show that all its bits are kept.
const char *kSource = R"(
pd_database:
  signature: 0x80000007
  bits: [php_target, decoded_eval, upload_dir, tmp_script]
  initial_bits: [active, arg_not_excluded, script_not_excluded, not_read_only]
  groups:
    common: {id: 1, always: true}
    uploads: {id: 7}
  databases:
    upload_target:
      - {match: '\.ph(p[3-8]?|tml|ar)$', bit: php_target, flags: [caseless]}
      - {match: '/uploads/', bit: upload_dir}
    eval_text:
      - match: 'base64_decode'
        bit: decoded_eval
        confirm: '(?:@?eval|assert)\s*\(\s*base64_decode'
        confirm_options: [caseless]
    script_places:
      - {match: '^/tmp/', bit: tmp_script}
    exclude:
      - {match: '^/var/www/vendor/'}
    domains:
      - {match: '^mail\.example\.net$', flags: [caseless]}
  exclude_database: exclude
  domain_database: domains
  request_init:
    flags: [script]
    script_database: script_places
    candidates:
      - {id: 120001, group: common, message: "Request from a script under /tmp", when: [tmp_script]}
  records:
    move_uploaded_file:
      params_database: upload_target
      suppress:
        - {clear: php_target, when: [arg_excluded]}
      candidates:
        - {id: 51001, action: 1, level: 2, group: uploads, message: "Upload of a PHP file", when: [php_target, upload_dir]}
        - {id: 51002, group: common, when: [php_target]}
    eval:
      param0_database: eval_text
      candidates:
        - {id: 52001, group: common, message: "eval of decoded text", when: [decoded_eval]}
)";

// The flags must allow the databases kSource assigns: 0x88 is params plus exclude args, 0x20 is
// param0. fopen stands second so that leaving it out of the record list is visible in the order,
// and mail has no entry in kSource at all.
std::vector<packer::Function> functions()
{
    return {pdt::fn("move_uploaded_file", 'm', 0x88), pdt::fn("fopen", 'f', 0x3000), pdt::fn("eval", 'e', 0x20),
            pdt::fn("mail", 'l', 0x800)};
}

// Runs the whole path from YAML text to a file on disk and returns the bytes read back, so callers
// can compare bytes or map the file at path.
std::string build(const std::string &yaml, const std::vector<packer::Function> &fns, const std::string &path)
{
    packer::write_pd_database(YAML::Load(yaml), fns, path);
    return zt::read_file(path);
}

// Record offset by function name, from the header's fopen and record lists.
uint64_t record_named(const Mapped &m, const std::string &name)
{
    std::vector<uint64_t> recs = m.list(PD_HDR_RECORD_OFFS);
    // This offset is 0 when fopen is not hooked, so the loop skips zero records as well as records
    // without a name.
    recs.push_back(m.u64(PD_HDR_FOPEN_RECORD_OFF));
    for (uint64_t r : recs)
        if (r && m.u64(r + PD_REC_NAME_OFF) && m.str(m.u64(r + PD_REC_NAME_OFF)) == name)
            return r;
    ADD_FAILURE() << "no record named " << name;
    return 0;
}

// Suppression offsets, then candidate offsets, of a record.
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> entries_of(const Mapped &m, uint64_t rec)
{
    std::vector<uint64_t> sup = m.list(rec + PD_REC_ENTRY_OFFS);
    // The second list starts after the first one's terminator. With one suppression that is 0x40 +
    // 8 * 2 = 0x50 into the record; with none it is 0x48.
    std::vector<uint64_t> cand = m.list(rec + PD_REC_ENTRY_OFFS + 8 * (sup.size() + 1));
    return {sup, cand};
}

// A set, because Hyperscan may report one pattern several times at different end positions and the
// tests ask only which ids matched.
struct Scan {
    std::set<unsigned> ids;
};

int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void *ctx)
{
    static_cast<Scan *>(ctx)->ids.insert(id);
    // Returning 0 lets the scan run to the end of the text, so all matching ids are collected.
    return 0;
}

// One scratch over every listed database, as the library allocates it.
struct Scratch {
    // Null tells hs_alloc_scratch to allocate; each further database in the loop then enlarges
    // this scratch if it needs to.
    hs_scratch_t *s = nullptr;
    explicit Scratch(const Mapped &m)
    {
        for (uint64_t off : m.list(m.u64(PD_HDR_SCRATCH_DBS_OFF))) {
            const hs_database_t *db = reinterpret_cast<const hs_database_t *>(m.at(off));
            EXPECT_EQ(hs_alloc_scratch(db, &s), HS_SUCCESS) << "database at " << off;
        }
    }
    ~Scratch() { hs_free_scratch(s); }
};

std::set<unsigned> scan(const Mapped &m, uint64_t db_off, const Scratch &scratch, const std::string &text)
{
    Scan ctx;
    const hs_database_t *db = reinterpret_cast<const hs_database_t *>(m.at(db_off));
    // The callback never stops the scan, so any result but HS_SUCCESS is a real failure, such as a
    // database the scratch was not sized for.
    EXPECT_EQ(hs_scan(db, text.data(), (unsigned)text.size(), 0, scratch.s, on_match, &ctx), HS_SUCCESS);
    return ctx.ids;
}

// Runs confirm entry off over text as rule matching does: from the file's bytes, with a
// pcre_extra of our own pointed at the stored study block.
int confirm(const Mapped &m, uint64_t entry, const std::string &text)
{
    // The compiled pattern is used where it lies in the mapping, 16 bytes into the entry, without
    // being copied or compiled again.
    const pcre *re = reinterpret_cast<const pcre *>(m.at(entry + PD_CONF_PATTERN));
    pcre_extra extra;
    memset(&extra, 0, sizeof extra);
    uint64_t study = m.u64(entry + PD_CONF_STUDY_OFF);
    pcre_extra *ep = nullptr;
    // Both 0 and all ones stand for a missing study block; the pattern then runs with a null extra
    // pointer.
    if (study != 0 && study != ~0ull) {
        extra.flags = PCRE_EXTRA_STUDY_DATA;
        // The cast only satisfies the type of the field. The mapping is read-only, so a write
        // through this pointer would fault.
        extra.study_data = const_cast<uint8_t *>(m.at(study));
        ep = &extra;
    }
    int ov[30];
    // Returns the raw result: 1 or more for a match, negative for none or an error. The match must
    // begin at the first byte of the text.
    return pcre_exec(re, ep, text.data(), (int)text.size(), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30);
}

// Each test gets its own temporary directory. path uses dir in its initialiser, so dir has to be
// declared first. The sigs directory is not made here, which leaves its creation to the write.
class PdDatabase : public testing::Test {
protected:
    zt::TempDir dir;
    std::string path = dir / "sigs/.rules.v2";
};

TEST_F(PdDatabase, HeaderAndRecordsAtTheirOffsets)
{
    std::string bytes = build(kSource, functions(), path);
    Mapped m(path);
    EXPECT_EQ(m.u64(PD_HDR_MAGIC), 0x3600360036003600ull);
    EXPECT_EQ(m.u64(PD_HDR_VERSION), 0x700u);
    // Read as signed, 0x80000007 is -2147483641. The comparison shows that the value is stored as
    // its 32-bit pattern and not clipped.
    EXPECT_EQ(m.i32(PD_HDR_DB_SIG), (int32_t)0x80000007u);
    ASSERT_EQ(m.i32(PD_HDR_BIT_WORDS), 1);
    // Confirm ids start right after the last possible bit number: one word of 64 bits gives 64.
    // Any id below that can be used directly as a bit.
    EXPECT_EQ(m.u32(PD_HDR_FIRST_CONFIRM_ID), 64u);
    EXPECT_EQ(m.u64(0x28), 0u);
    EXPECT_EQ(m.u32(0x1c), 0u);
    // active, arg_not_excluded, script_not_excluded, not_read_only
    EXPECT_EQ(m.u64(m.u64(PD_HDR_INITIAL_BITS_OFF)), 0x2ull | 0x100 | 0x200 | 0x1000);

    // fopen has its own slot; the others follow in the functions list's order.
    uint64_t fopen = m.u64(PD_HDR_FOPEN_RECORD_OFF);
    EXPECT_EQ(m.str(m.u64(fopen + PD_REC_NAME_OFF)), "fopen");
    EXPECT_EQ(m.u8(fopen + PD_REC_LETTER), 'f');
    EXPECT_EQ(m.u64(fopen + PD_REC_FLAGS), 0x3000u);
    std::vector<uint64_t> recs = m.list(PD_HDR_RECORD_OFFS);
    // Four functions are hooked, but the list has three records because fopen has its own header
    // slot.
    ASSERT_EQ(recs.size(), 3u);
    const char *names[] = {"move_uploaded_file", "eval", "mail"};
    const char letters[] = {'m', 'e', 'l'};
    const uint64_t flags[] = {0x88, 0x20, 0x800};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(m.str(m.u64(recs[i] + PD_REC_NAME_OFF)), names[i]);
        EXPECT_EQ(m.u8(recs[i] + PD_REC_LETTER), (uint8_t)letters[i]);
        // The letter takes one byte at offset 8 and the flags start at 16. The seven bytes between
        // must be zero, or the file could differ from one run to the next.
        for (int pad = 9; pad < 16; ++pad)
            EXPECT_EQ(m.u8(recs[i] + pad), 0);
        EXPECT_EQ(m.u64(recs[i] + PD_REC_FLAGS), flags[i]);
    }
    // A function without pd entries has a bare record: no databases, two empty lists.
    uint64_t mail = recs[2];
    for (size_t f = PD_REC_DATA_DB_OFF; f <= PD_REC_PARAM1_DB_OFF; f += 8)
        EXPECT_EQ(m.u64(mail + f), 0u);
    EXPECT_EQ(m.u64(mail + PD_REC_ENTRY_OFFS), 0u);
    EXPECT_EQ(m.u64(mail + PD_REC_ENTRY_OFFS + 8), 0u);

    // Only the scanned databases of each record are set.
    uint64_t up = recs[0];
    // Just the params database is given in the source for this function, so the fields for the
    // subject and the first parameter must stay 0.
    EXPECT_NE(m.u64(up + PD_REC_PARAMS_DB_OFF), 0u);
    EXPECT_EQ(m.u64(up + PD_REC_DATA_DB_OFF), 0u);
    EXPECT_EQ(m.u64(up + PD_REC_PARAM0_DB_OFF), 0u);
    EXPECT_NE(m.u64(recs[1] + PD_REC_PARAM0_DB_OFF), 0u);

    uint64_t rinit = m.u64(PD_HDR_RINIT_RECORD_OFF);
    // The request-init record belongs to no function, so its name offset is 0. A search by name
    // must skip such a record before it reads a string.
    EXPECT_EQ(m.u64(rinit + PD_REC_NAME_OFF), 0u);
    EXPECT_EQ(m.u64(rinit + PD_REC_FLAGS), 0x10u);
    EXPECT_NE(m.u64(rinit + PD_REC_SCRIPT_DB_OFF), 0u);
    EXPECT_EQ(bytes.size(), m.len);
}

// Follows every offset of the entries in kSource and checks the values behind them, including
// those the source leaves out: a missing action or level is stored as 0, a missing message as
// offset 0.
TEST_F(PdDatabase, SuppressionCandidateAndGroupEntries)
{
    build(kSource, functions(), path);
    Mapped m(path);
    // The numbers follow the order of the bits list. upload_dir is 18 and not 17 because
    // decoded_eval stands between the two.
    const uint64_t php_target = 1ull << 16, upload_dir = 1ull << 18;

    auto [sup, cand] = entries_of(m, record_named(m, "move_uploaded_file"));
    ASSERT_EQ(sup.size(), 1u);
    EXPECT_EQ(m.u32(sup[0] + PD_SUP_BIT), 16u);
    EXPECT_EQ(m.u64(sup[0] + PD_SUP_MASK), 0x80u);  // arg_excluded
    ASSERT_EQ(cand.size(), 2u);
    EXPECT_EQ(m.u32(cand[0] + PD_CAND_ID), 51001u);
    EXPECT_EQ(m.u32(cand[0] + PD_CAND_ACTION), 1u);
    EXPECT_EQ(m.i32(cand[0] + PD_CAND_LEVEL), 2);
    EXPECT_EQ(m.str(m.u64(cand[0] + PD_CAND_MESSAGE_OFF)), "Upload of a PHP file");
    // Both bits are needed at once: 0x10000 | 0x40000 = 0x50000.
    EXPECT_EQ(m.u64(cand[0] + PD_CAND_MASK), php_target | upload_dir);
    uint64_t uploads = m.u64(cand[0] + PD_CAND_GROUP_OFF);
    // The uploads group has no 'always' in the source, so its second field is 0; the common group
    // below has 1 there.
    EXPECT_EQ(m.u32(uploads), 7u);
    EXPECT_EQ(m.u32(uploads + 8), 0u);

    EXPECT_EQ(m.u32(cand[1] + PD_CAND_ID), 51002u);
    EXPECT_EQ(m.u32(cand[1] + PD_CAND_ACTION), 0u);
    EXPECT_EQ(m.i32(cand[1] + PD_CAND_LEVEL), 0);
    EXPECT_EQ(m.u64(cand[1] + PD_CAND_MESSAGE_OFF), 0u);  // no message
    uint64_t common = m.u64(cand[1] + PD_CAND_GROUP_OFF);
    EXPECT_EQ(m.u32(common), 1u);
    EXPECT_EQ(m.u32(common + 8), 1u);

    // Groups are shared between records.
    auto [sup_e, cand_e] = entries_of(m, record_named(m, "eval"));
    EXPECT_TRUE(sup_e.empty());
    ASSERT_EQ(cand_e.size(), 1u);
    // The same offset, not merely equal contents: the group is stored once, and candidates of
    // different records point to it.
    EXPECT_EQ(m.u64(cand_e[0] + PD_CAND_GROUP_OFF), common);

    auto [sup_r, cand_r] = entries_of(m, m.u64(PD_HDR_RINIT_RECORD_OFF));
    ASSERT_EQ(cand_r.size(), 1u);
    EXPECT_EQ(m.u32(cand_r[0] + PD_CAND_ID), 120001u);
    EXPECT_EQ(m.str(m.u64(cand_r[0] + PD_CAND_MESSAGE_OFF)), "Request from a script under /tmp");
}

TEST_F(PdDatabase, DatabasesScanInPlaceFromAReadOnlyMapping)
{
    build(kSource, functions(), path);
    Mapped m(path);
    std::vector<uint64_t> dbs = m.list(m.u64(PD_HDR_SCRATCH_DBS_OFF));
    // One for each database in kSource, counting the exclude and domain databases that only the
    // header refers to.
    ASSERT_EQ(dbs.size(), 5u);
    for (uint64_t off : dbs) {
        SCOPED_TRACE(off);
        // The mapping starts on a page boundary, so an offset that is a multiple of 64 also gives
        // an address aligned to 64, and Hyperscan can use the database without copying it.
        EXPECT_EQ(off % 64, 0u);
        size_t size = 0;
        ASSERT_EQ(hs_database_size(reinterpret_cast<const hs_database_t *>(m.at(off)), &size), HS_SUCCESS);
        // hs_database_size takes the length from the stored database itself, so this also catches
        // one that was cut off at the end of the file.
        EXPECT_LE(off + size, m.len);
    }
    // Every database a record or the header names is in the list, so the one scratch fits it.
    std::set<uint64_t> listed(dbs.begin(), dbs.end());
    std::vector<uint64_t> recs = m.list(PD_HDR_RECORD_OFFS);
    recs.push_back(m.u64(PD_HDR_FOPEN_RECORD_OFF));
    recs.push_back(m.u64(PD_HDR_RINIT_RECORD_OFF));
    for (uint64_t r : recs)
        for (size_t f = PD_REC_DATA_DB_OFF; f <= PD_REC_PARAM1_DB_OFF; f += 8) {
            // A field of 0 means that the record has no such scan, and is passed over.
            if (uint64_t d = m.u64(r + f)) {
                EXPECT_TRUE(listed.count(d)) << "record " << r << " field " << f;
            }
        }
    EXPECT_TRUE(listed.count(m.u64(PD_HDR_EXCLUDE_DB_OFF)));
    EXPECT_TRUE(listed.count(m.u64(PD_HDR_DOMAIN_DB_OFF)));

    Scratch scratch(m);
    ASSERT_NE(scratch.s, nullptr);
    uint64_t params = m.u64(record_named(m, "move_uploaded_file") + PD_REC_PARAMS_DB_OFF);
    // None of these patterns has a confirm, so the reported ids are the bit numbers themselves: 16
    // for the file ending and 18 for the directory.
    struct Case {
        const char *name, *text;
        std::set<unsigned> ids;
    } cases[] = {
        {"php file in uploads", "/var/www/site/uploads/shell.PHP", {16, 18}},
        {"phtml elsewhere", "/var/www/site/x.phtml", {16}},
        {"image in uploads", "/var/www/site/uploads/cat.jpg", {18}},
        {"nothing", "/var/www/site/cat.jpg", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(scan(m, params, scratch, c.text), c.ids) << c.name;
    EXPECT_EQ(scan(m, m.u64(m.u64(PD_HDR_RINIT_RECORD_OFF) + PD_REC_SCRIPT_DB_OFF), scratch, "/tmp/x.php"), std::set<unsigned>{19});
    // The exclude and domain patterns name no bit in the source, so the test counts the matches
    // and does not fix their ids.
    EXPECT_EQ(scan(m, m.u64(PD_HDR_EXCLUDE_DB_OFF), scratch, "/var/www/vendor/lib.php").size(), 1u);
    EXPECT_TRUE(scan(m, m.u64(PD_HDR_EXCLUDE_DB_OFF), scratch, "/var/www/site/lib.php").empty());
    EXPECT_EQ(scan(m, m.u64(PD_HDR_DOMAIN_DB_OFF), scratch, "MAIL.example.net").size(), 1u);
}

// Takes both steps of a confirmed pattern separately: the Hyperscan scan that reports a confirm
// id, then the PCRE pattern stored for that id. Each text passes the first step, so the second
// alone decides the outcome.
TEST_F(PdDatabase, ConfirmedIdsAnchoredPcreFromTheFile)
{
    build(kSource, functions(), path);
    Mapped m(path);
    uint32_t first = m.u32(PD_HDR_FIRST_CONFIRM_ID);
    uint64_t table = m.u64(PD_HDR_CONFIRM_TABLE_OFF);
    Scratch scratch(m);
    uint64_t db = m.u64(record_named(m, "eval") + PD_REC_PARAM0_DB_OFF);

    // Hyperscan only prefilters: the id asks for confirmation.
    std::string hit = "@EVAL( base64_decode('ZWNobyAxOw=='));";
    std::set<unsigned> ids = scan(m, db, scratch, hit);
    ASSERT_EQ(ids, std::set<unsigned>{first});
    // The table is indexed by id minus first. This is the first confirmed id, so the slot is 0.
    uint64_t entry = m.u64(table + 8 * (first - first));
    // The id 64 is not a bit number, so the bit to set has to be stored in the confirm entry.
    EXPECT_EQ(m.u32(entry + PD_CONF_BIT), 17u);  // decoded_eval
    EXPECT_NE(m.u64(entry + PD_CONF_STUDY_OFF), 0u);

    // The first text also exercises the confirm's options: capitals match through caseless, and
    // the space after the bracket through \s*. The third holds a full match after other code,
    // which anchoring rejects; the fourth has no call around the decoding.
    struct Case {
        const char *name;
        std::string text;
        bool match;
    } cases[] = {
        {"eval at the start", hit, true},
        {"assert at the start", "assert(base64_decode($x))", true},
        {"after other code (anchored)", "echo 1; eval(base64_decode($x));", false},
        {"decode alone", "base64_decode($x)", false},
    };
    for (const Case &c : cases) {
        // Every text contains base64_decode, so the prefilter must report the id even for the
        // texts that the confirm then rejects.
        EXPECT_EQ(scan(m, db, scratch, c.text).count(first), 1u) << c.name;
        EXPECT_EQ(confirm(m, entry, c.text) >= 1, c.match) << c.name;
    }
}

TEST_F(PdDatabase, SameSourceSameBytesAcrossProcesses)
{
    // The reference bytes are taken before the fork, with the heap as this process has it.
    std::string first = build(kSource, functions(), path);
    // Different heap contents and addresses: a forked child with garbage on its heap.
    std::string child_path = dir / "child.rules.v2";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Strings of 1 to 300 bytes with changing contents fill many allocation sizes. Freed
        // afterwards, they leave non-zero memory for the builder to reuse, so padding it forgot to
        // set would show up as a difference.
        std::vector<std::string> junk;
        for (int i = 0; i < 1000; ++i)
            junk.emplace_back((size_t)(i * 7 % 300 + 1), (char)(0xA5 + i));
        junk.clear();
        void *p = malloc(12345);
        // The same for one larger block, which is filled and released before the build starts.
        memset(p, 0x5A, 12345);
        free(p);
        try {
            packer::write_pd_database(YAML::Load(kSource), functions(), child_path);
        } catch (...) {
            // _exit ends the child at once, without running the destructors or exit handlers it
            // inherited. Otherwise the child could clean up the directory the parent still uses.
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that died from a signal fails this just like one that returned 2, so the bytes are
    // compared only after a completed write.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(first == zt::read_file(child_path));
    // Builds once more in the parent, over the existing file: a second run in one process must not
    // depend on state left by the first.
    EXPECT_TRUE(first == build(kSource, functions(), path));
}

TEST_F(PdDatabase, WrittenThroughARenameWithTheUsualMode)
{
    build(kSource, functions(), path);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir / "sigs"))
        names.push_back(e.path().filename());
    // The directory holds the final file and nothing else, so the temporary file was renamed and
    // not copied.
    EXPECT_EQ(names, std::vector<std::string>{".rules.v2"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: readable by
    // everyone, writable by the owner.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PdDatabase, BitsBeyondTheFirstWordWidenEveryMask)
{
    // Bit numbers are written directly here, without a bits list. The highest one, 127, appears
    // only in a candidate's condition, yet it counts towards the width of the set.
    const char *src = R"(
pd_database:
  signature: 5
  groups: {g: {id: 3}}
  initial_bits: [active, 100]
  databases:
    d:
      - {match: 'x', bit: 70}
      - {match: 'y', bit: 100, confirm: 'y+'}
      - {match: 'z', bit: 100, confirm: 'y+'}
  records:
    system:
      data_database: d
      suppress: [{clear: 70, when: [100]}]
      candidates: [{id: 9, group: g, level: -1, when: [active, 70, 127]}]
)";
    PdLayout layout;
    // Parsing and building are called one after the other, and not through write_pd_database, to
    // obtain the layout record of pattern ids and confirm offsets.
    PdModel model = parse_pd_database(YAML::Load(src), {pdt::fn("system", 's', 0x4)});
    std::string bytes = build_pd_database(model, &layout);
    zt::write_file(path, bytes);
    Mapped m(path);
    // 127 / 64 is 1, so words 0 and 1 are needed. Confirm ids move up with the width: 2 * 64 =
    // 128.
    ASSERT_EQ(m.i32(PD_HDR_BIT_WORDS), 2);
    EXPECT_EQ(m.u32(PD_HDR_FIRST_CONFIRM_ID), 128u);
    uint64_t init = m.u64(PD_HDR_INITIAL_BITS_OFF);
    EXPECT_EQ(m.u64(init), 0x2u);
    // Bit 100 is bit 100 - 64 = 36 of the second word, while 'active' stays bit 1 of the first.
    EXPECT_EQ(m.u64(init + 8), 1ull << 36);
    EXPECT_EQ(m.u64(PD_HDR_FOPEN_RECORD_OFF), 0u);  // fopen is not hooked
    EXPECT_EQ(m.u64(PD_HDR_RINIT_RECORD_OFF), 0u);
    EXPECT_EQ(m.u64(PD_HDR_EXCLUDE_DB_OFF), 0u);
    auto [sup, cand] = entries_of(m, record_named(m, "system"));
    ASSERT_EQ(sup.size(), 1u);
    EXPECT_EQ(m.u64(sup[0] + PD_SUP_MASK), 0u);
    // The suppression asks for nothing in word 0, but the mask still stores that word; otherwise
    // word 1 would be read from the wrong place.
    EXPECT_EQ(m.u64(sup[0] + PD_SUP_MASK + 8), 1ull << 36);
    ASSERT_EQ(cand.size(), 1u);
    EXPECT_EQ(m.i32(cand[0] + PD_CAND_LEVEL), -1);
    EXPECT_EQ(m.u64(cand[0] + PD_CAND_MASK), 0x2u);
    // Bits 70 and 127 become 70 - 64 = 6 and 127 - 64 = 63, the highest bit of the word.
    EXPECT_EQ(m.u64(cand[0] + PD_CAND_MASK + 8), (1ull << 6) | (1ull << 63));
    // The two patterns with the same confirmation share one entry and one id.
    ASSERT_EQ(layout.pattern_ids.size(), 1u);
    // Pattern x has no confirm and keeps its bit 70 as its id. y and z have equal confirm text and
    // an equal bit, so both get 128.
    EXPECT_EQ(layout.pattern_ids[0], (std::vector<uint32_t>{70, 128, 128}));
    ASSERT_EQ(layout.confirm_offs.size(), 1u);
    EXPECT_EQ(m.u64(m.u64(PD_HDR_CONFIRM_TABLE_OFF)), layout.confirm_offs[0]);
    EXPECT_EQ(m.u32(layout.confirm_offs[0] + PD_CONF_BIT), 100u);

    Scratch scratch(m);
    // All three patterns match this text, but y and z report the same id, so two ids remain.
    EXPECT_EQ(scan(m, m.u64(record_named(m, "system") + PD_REC_DATA_DB_OFF), scratch, "xyz"),
              (std::set<unsigned>{70, 128}));
}

// The smallest model the builder takes: offsets to absent tables are 0, the record list is just
// its terminator, and the bit set still has one word although no bit is used.
TEST_F(PdDatabase, NoDatabasesNoLists)
{
    PdModel model;
    model.signature = -1;
    zt::write_file(path, build_pd_database(model));
    Mapped m(path);
    EXPECT_EQ(m.i32(PD_HDR_DB_SIG), -1);
    EXPECT_EQ(m.u64(PD_HDR_SCRATCH_DBS_OFF), 0u);
    EXPECT_EQ(m.u64(PD_HDR_CONFIRM_TABLE_OFF), 0u);
    EXPECT_TRUE(m.list(PD_HDR_RECORD_OFFS).empty());
    EXPECT_EQ(m.i32(PD_HDR_BIT_WORDS), 1);
}

// A method's record carries the name the functions list keeps (lower case, no leading
// backslash), whatever case the records section writes it in; its entries are its own.
TEST_F(PdDatabase, MethodRecordsAreNamedAsThePHPLookup)
{
    // The two sections spell the names differently in case and in the leading backslash. Both
    // functions have flag 0x20, so each record scans its first parameter with its own database,
    // and the candidate ids 61 and 62 tell the records apart.
    const char *source = R"(
functions:
  - {name: '\SplFileObject::fwrite', letter: w, flags: 0x20}
  - {name: ZipArchive::extractTo, letter: z, flags: 0x20}
pd_database:
  signature: 1
  bits: [php_code, up]
  groups: {g: {id: 1, always: true}}
  databases:
    data: [{match: '<\?php', bit: php_code}]
    dest: [{match: '/up/', bit: up}]
  fopen_function: ZIPARCHIVE::EXTRACTTO
  records:
    splfileobject::FWRITE:
      param0_database: data
      candidates: [{id: 61, group: g, message: m, when: [php_code]}]
    '\ZipArchive::extractTo':
      param0_database: dest
      candidates: [{id: 62, group: g, message: n, when: [up]}]
)";
    YAML::Node root = YAML::Load(source);
    build(source, packer::parse_functions(root), path);
    Mapped m(path);
    // The search uses the lower-case name, the spelling stored in the record, and not the one in
    // either section of the source.
    uint64_t fw = record_named(m, "splfileobject::fwrite");
    ASSERT_NE(fw, 0u);
    EXPECT_EQ(m.u8(fw + PD_REC_LETTER), (uint8_t)'w');
    EXPECT_NE(m.u64(fw + PD_REC_PARAM0_DB_OFF), 0u);
    auto [sup, cand] = entries_of(m, fw);
    ASSERT_EQ(cand.size(), 1u);
    EXPECT_EQ(m.i32(cand[0] + PD_CAND_ID), 61);
    // The fopen record is found by the same key.
    uint64_t zip = m.u64(PD_HDR_FOPEN_RECORD_OFF);
    // fopen_function gives the header's fopen slot to the function it names, here a method and not
    // fopen.
    ASSERT_NE(zip, 0u);
    EXPECT_EQ(m.str(m.u64(zip + PD_REC_NAME_OFF)), "ziparchive::extractto");
    auto [zsup, zcand] = entries_of(m, zip);
    ASSERT_EQ(zcand.size(), 1u);
    EXPECT_EQ(m.i32(zcand[0] + PD_CAND_ID), 62);

    // The third entry is spliced into the text as two keys that differ only in case. YAML accepts
    // them as different, so the refusal must come from comparing the names after they are put in
    // lower case.
    struct Case {
        const char *record, *message;
    } cases[] = {
        {"SplFileObject::fwirte", "'splfileobject::fwirte' is not in the functions list"},
        {"SplFileObject::", "\"SplFileObject::\" is not a method name"},
        {"splfileobject::fwrite: {}\n    SPLFILEOBJECT::FWRITE", "'splfileobject::fwrite' is listed twice"},
    };
    for (const Case &c : cases) {
        // The functions list has a single method, so any other name in the records section must be
        // refused.
        std::string text = "functions: [{name: SplFileObject::fwrite, letter: w}]\npd_database:\n  signature: 1\n"
                           "  records:\n    " + std::string(c.record) + ": {}\n";
        YAML::Node r = YAML::Load(text);
        try {
            packer::write_pd_database(r, packer::parse_functions(r), path);
            ADD_FAILURE() << c.record << ": accepted";
        } catch (const packer::SourceError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.record << ": " << e.what();
        }
    }
}

// Malformed sections name their place.
TEST(PdDatabaseSource, MalformedSectionsAreRefusedWithTheirPlace)
{
    // expect is a part of the message; where it begins with numbers they are line and column,
    // counted from 1. Some cases depend on each other's limits: 65 bit words are too many, and 64
    // words give bits 0 to 4095, the range quoted for bit 70000.
    struct Case {
        const char *name, *yaml, *expect;
    } cases[] = {
        {"no section", "functions: []\n", "no pd_database"},
        {"no signature", "pd_database: {}\n", "1:14: pd_database: 'signature' is required"},
        {"unknown key", "pd_database:\n  signature: 1\n  sigs: 2\n", "3:3: pd_database: unknown field \"sigs\""},
        {"bad signature", "pd_database:\n  signature: one\n", "2:14"},
        {"unknown bit",
         "pd_database:\n  signature: 1\n  groups: {g: {id: 1}}\n  records:\n    eval:\n      candidates: [{id: 1, group: g, when: [nope]}]\n",
         "6:45: record 'eval' candidate 1 when: unknown bit 'nope'"},
        {"unknown group",
         "pd_database:\n  signature: 1\n  records:\n    eval:\n      candidates: [{id: 1, group: g}]\n",
         "5:35: record 'eval' candidate 1: unknown group 'g'"},
        {"no group",
         "pd_database:\n  signature: 1\n  records:\n    eval:\n      candidates: [{id: 1}]\n", "'group' is required"},
        {"not hooked", "pd_database:\n  signature: 1\n  records:\n    exec: {}\n",
         "4:5: pd_database records: 'exec' is not in the functions list"},
        {"db without its flag",
         "pd_database:\n  signature: 1\n  databases: {d: [{match: a, bit: 20}]}\n  records:\n    eval:\n      data_database: d\n",
         "6:22: record 'eval': 'data_database' is never scanned without the flag 'data'"},
        {"unknown db",
         "pd_database:\n  signature: 1\n  records:\n    eval:\n      param0_database: d\n", "unknown database 'd'"},
        {"unused db", "pd_database:\n  signature: 1\n  databases:\n    d: [{match: a}]\n",
         "4:8: database 'd': is never scanned"},
        {"scanned pattern without bit",
         "pd_database:\n  signature: 1\n  databases:\n    d: [{match: a}]\n  records:\n    eval: {param0_database: d}\n",
         "4:9: database 'd' pattern 1: 'bit' is required"},
        {"bad hyperscan",
         "pd_database:\n  signature: 1\n  databases:\n    d:\n      - {match: 'a', bit: 1}\n      - {match: '(b', bit: 1}\n  exclude_database: d\n",
         "6:9: database 'd' pattern 2: pattern '(b' of database 'd' does not compile"},
        {"bad confirm",
         "pd_database:\n  signature: 1\n  databases:\n    d:\n      - {match: 'a', confirm: 'a[', bit: 1}\n  exclude_database: d\n",
         "5:9: database 'd' pattern 1: confirm pattern 'a[' does not compile"},
        {"unknown hs flag",
         "pd_database:\n  signature: 1\n  databases:\n    d: [{match: a, flags: [loud]}]\n  exclude_database: d\n",
         "unknown name 'loud'"},
        {"singlematch disagrees",
         "pd_database:\n  signature: 1\n  databases:\n    d:\n      - {match: 'a', bit: 20}\n      - {match: 'b', bit: 20, flags: [singlematch]}\n  exclude_database: d\n",
         "6:9: database 'd' pattern 2: sets bit 20 without a confirm, as pattern 1 does, and the two must agree on 'singlematch'"},
        {"singlematch disagrees on a shared confirmation",
         "pd_database:\n  signature: 1\n  databases:\n    d:\n      - {match: 'a', bit: 20, confirm: x, flags: [singlematch]}\n      - {match: 'c', bit: 21}\n      - {match: 'b', bit: 20, confirm: x}\n  exclude_database: d\n",
         "7:9: database 'd' pattern 3: shares its confirmation with pattern 1, and the two must agree on 'singlematch'"},
        {"singlematch with som_leftmost",
         "pd_database:\n  signature: 1\n  databases:\n    d:\n      - {match: 'a', bit: 20}\n      - {match: 'b', bit: 21, flags: [singlematch, som_leftmost]}\n  exclude_database: d\n",
         "6:9: database 'd' pattern 2: the flags 'singlematch' and 'som_leftmost' cannot be combined"},
        {"bit_words above the limit", "pd_database:\n  signature: 1\n  bit_words: 65\n", "3:14"},
        {"empty db", "pd_database:\n  signature: 1\n  databases:\n    d: []\n", "4:8: database 'd': has no patterns"},
        {"bit too large", "pd_database:\n  signature: 1\n  initial_bits: [70000]\n", "must be between 0 and 4095"},
        {"bit_words too small", "pd_database:\n  signature: 1\n  bit_words: 1\n  initial_bits: [64]\n",
         "3:14: pd_database: bit_words 1 is too small"},
        {"fixed bit redefined", "pd_database:\n  signature: 1\n  bits: [active]\n", "3:10: pd_database bits: bit 'active' is already defined"},
        {"bad fopen", "pd_database:\n  signature: 1\n  fopen_function: fopen64\n", "fopen_function 'fopen64' is not in the functions list"},
        {"twice", "pd_database:\n  signature: 1\n  groups:\n    g: {id: 1}\n    g: {id: 2}\n", "defined twice"},
        {"rinit letter", "pd_database:\n  signature: 1\n  request_init: {letter: ab}\n", "one character"},
        {"scan_gates not a truth value", "pd_database:\n  signature: 1\n  scan_gates: often\n", "3:15"},
    };
    // The cases rely on these two functions. eval has just the param0 flag, which is why a
    // data_database is refused for it, and exec is missing on purpose for the case "not hooked".
    std::vector<packer::Function> fns = {pdt::fn("eval", 'e', 0x20), pdt::fn("fopen", 'f', 0)};
    zt::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            packer::write_pd_database(YAML::Load(c.yaml), fns, dir / "x");
            ADD_FAILURE() << "accepted";
        } catch (const packer::SourceError &e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
        // A refused source must leave no file. All cases use the same path, so one stray write
        // would fail this check from then on.
        EXPECT_FALSE(zt::file_exists(dir / "x"));
    }
}

}  // namespace

namespace {

// `scans:` of a record: every way to get one wrong is refused with its place; a right one
// makes a file of the newer version.
TEST(PdDatabaseSource, TransformedScans)
{
    const std::string head = "pd_database:\n  signature: 1\n  databases: {d: [{match: a, bit: 20}], e: [{match: b, bit: 21}]}\n"
                             "  records:\n    eval:\n      scans:\n";
    struct Case {
        const char *name, *scans, *expect;
    } cases[] = {
        {"not a list", "        over: param0\n", "record 'eval' scans"},
        {"no text", "        - {transforms: [lowercase], database: d}\n", "7:11: record 'eval' scan 1: 'over' is required"},
        {"unknown text", "        - {over: subject, transforms: [lowercase], database: d}\n",
         "7:18: record 'eval' scan 1: 'over' must be params, script, param0 or param1, not 'subject'"},
        {"no transformations", "        - {over: param0, database: d}\n",
         "7:11: record 'eval' scan 1: 'transforms' is required (a scan without them is the record's param0_database)"},
        {"empty transformations", "        - {over: param0, transforms: [], database: d}\n", "'transforms' is required"},
        {"unknown transformation", "        - {over: param0, transforms: [lowercase, base64Decode], database: d}\n",
         "7:50: record 'eval' scan 1: unknown transformation 'base64Decode'"},
        {"none is not one", "        - {over: param0, transforms: [none], database: d}\n", "unknown transformation 'none'"},
        {"nine transformations",
         "        - {over: param0, transforms: [lowercase, lowercase, lowercase, lowercase, lowercase, lowercase, lowercase, "
         "lowercase, lowercase], database: d}\n",
         "at most 8 transformations"},
        {"growing twice", "        - {over: param0, transforms: [utf8toUnicode, urlDecodeUni, utf8toUnicode], database: d}\n",
         "utf8toUnicode may appear once in a chain"},
        {"no database", "        - {over: param0, transforms: [lowercase]}\n", "'database' is required"},
        {"unknown database", "        - {over: param0, transforms: [lowercase], database: x}\n", "unknown database 'x'"},
        {"unknown key", "        - {over: param0, transforms: [lowercase], database: d, flags: 1}\n", "unknown field \"flags\""},
        {"the same text and chain twice",
         "        - {over: param0, transforms: [lowercase], database: d}\n        - {over: param0, transforms: [lowercase], "
         "database: e}\n",
         "8:11: record 'eval' scan 2: the same text and transformations as an earlier scan (merge their databases)"},
    };
    // The flags include param0 but not script, and the accepted source further down still has a
    // scan over the script name.
    std::vector<packer::Function> fns = {pdt::fn("eval", 'e', 0x21)};
    zt::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            packer::write_pd_database(YAML::Load(head + c.scans), fns, dir / "x");
            ADD_FAILURE() << "accepted";
        } catch (const packer::SourceError &e) {
            // Only a part of the message is compared, so cases without a line and column leave the
            // place unchecked.
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
        EXPECT_FALSE(zt::file_exists(dir / "x"));
    }
    // The same text under two chains, and two texts under one chain, are two scans.
    packer::write_pd_database(YAML::Load(head + "        - {over: param0, transforms: [lowercase], database: d}\n"
                                                "        - {over: param0, transforms: [normalisePath], database: e}\n"
                                                "        - {over: script, transforms: [lowercase], database: e}\n"),
                              fns, dir / "x");
    pdt::Mapped m(dir / "x");
    // Using scans changes the version word of the file; the plain sources in the other tests keep
    // PD_DB_VERSION.
    EXPECT_EQ(m.u64(PD_HDR_VERSION), PD_DB_VERSION_TSCANS);
    uint64_t t = m.u64(PD_HDR_TSCAN_TABLE_OFF);
    EXPECT_EQ(m.u32(t + PD_TSCAN_COUNT), 3u);
    // Entries have a fixed size and keep the source order. The second one, PD_TSCAN_SIZE further
    // on, has the path transformation at the start of its chain; the third, at twice that
    // distance, is the scan over the script.
    EXPECT_EQ(m.base[t + PD_TSCAN_ENTRIES + PD_TSCAN_SIZE + PD_TSCAN_CHAIN], ZARN_T_NORMALIZE_PATH);
    EXPECT_EQ(m.base[t + PD_TSCAN_ENTRIES + 2 * PD_TSCAN_SIZE + PD_TSCAN_OVER], PD_TSCAN_OVER_SCRIPT);
}

}  // namespace

namespace {

// `host_conditions:` of a record: every way to get one wrong is refused with its place; right
// ones add the version bit and their table after the record list.
TEST(PdDatabaseSource, HostConditions)
{
    const std::string head = "pd_database:\n  signature: 1\n  bits: [off_host, other]\n  records:\n    eval:\n"
                             "      host_conditions:\n";
    struct Case {
        const char *name, *conds, *expect;
    } cases[] = {
        {"not a list", "        kind: off_host_url\n", "record 'eval' host_conditions"},
        {"no kind", "        - {param: 0, bit: off_host}\n", "7:11: record 'eval' host condition 1: 'kind' is required"},
        {"unknown kind", "        - {kind: same_host, bit: off_host}\n",
         "7:18: record 'eval' host condition 1: 'kind' must be off_host_url, not 'same_host'"},
        {"no bit", "        - {kind: off_host_url}\n", "'bit' (set when the condition holds) is required"},
        {"unknown bit", "        - {kind: off_host_url, bit: nope}\n", "unknown bit 'nope'"},
        {"parameter 10", "        - {kind: off_host_url, param: 10, bit: off_host}\n",
         "7:39: record 'eval' host condition 1 param must be between 0 and 9"},
        {"negative parameter", "        - {kind: off_host_url, param: -1, bit: off_host}\n", "7:39"},
        {"unknown key", "        - {kind: off_host_url, bit: off_host, over: param0}\n", "unknown field \"over\""},
    };
    // fopen is not hooked here, so eval and system fill the record list in this order and the
    // header's list can be read by position.
    std::vector<packer::Function> fns = {pdt::fn("eval", 'e', 0x21), pdt::fn("system", 'x', 0x21)};
    zt::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            packer::write_pd_database(YAML::Load(head + c.conds), fns, dir / "x");
            ADD_FAILURE() << "accepted";
        } catch (const packer::SourceError &e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
        EXPECT_FALSE(zt::file_exists(dir / "x"));
    }
    // Two records' conditions, in record order, each with its parameter and bit; the
    // parameter defaults to 0.
    packer::write_pd_database(YAML::Load(head + "        - {kind: off_host_url, bit: off_host}\n"
                                                "    system:\n      host_conditions:\n"
                                                "        - {kind: off_host_url, param: 3, bit: other}\n"
                                                "        - {kind: off_host_url, param: 9, bit: 70}\n"),
                              fns, dir / "x");
    pdt::Mapped m(dir / "x");
    // The version gains a bit of its own and keeps the base number, so a reader can tell from this
    // word that the extra table is present.
    EXPECT_EQ(m.u64(PD_HDR_VERSION), PD_DB_VERSION | PD_DB_VERSION_HOSTC);
    EXPECT_EQ(m.u32(PD_HDR_BIT_WORDS), 2u);  // bit 70 widens the bit set
    // The record list is read by hand because of what follows it: slots 0 and 1 are the records,
    // slot 2 the terminating 0, and slot 3, at byte 24, the offset of the condition table. A walk
    // that stops at the 0 does not reach that slot.
    uint64_t eval = m.u64(PD_HDR_RECORD_OFFS), system = m.u64(PD_HDR_RECORD_OFFS + 8);
    ASSERT_EQ(m.u64(PD_HDR_RECORD_OFFS + 16), 0u);
    uint64_t t = m.u64(PD_HDR_RECORD_OFFS + 24);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m.u32(t + PD_HOSTC_COUNT), 3u);
    // The entry size is stored in the table next to the count, and must equal the constant used
    // for stepping through the entries below.
    EXPECT_EQ(m.u32(t + PD_HOSTC_ENTRY_SIZE), (uint32_t)PD_HOSTC_SIZE);
    const uint64_t e = t + PD_HOSTC_ENTRIES;
    // The conditions of both records share one table, so each entry names its record by offset.
    // The first has no param in the source and gets 0, and bit 70 is stored as a plain number, not
    // split into word and bit.
    const struct {
        uint64_t record;
        uint32_t bit;
        uint8_t param;
    } want[] = {{eval, 16, 0}, {system, 17, 3}, {system, 70, 9}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.u64(e + i * PD_HOSTC_SIZE + PD_HOSTC_RECORD_OFF), want[i].record);
        EXPECT_EQ(m.u32(e + i * PD_HOSTC_SIZE + PD_HOSTC_BIT), want[i].bit);
        EXPECT_EQ(m.u8(e + i * PD_HOSTC_SIZE + PD_HOSTC_KIND), PD_HOSTC_KIND_OFF_HOST_URL);
        EXPECT_EQ(m.u8(e + i * PD_HOSTC_SIZE + PD_HOSTC_PARAM), want[i].param);
        // No candidate needs the bits: no level asks for them.
        EXPECT_EQ(m.i32(e + i * PD_HOSTC_SIZE + PD_HOSTC_LEVEL), INT32_MIN);
    }
}

// `scan_gates: true` gates the databases it can; false, or no key, writes the file as before.
TEST(PdDatabaseSource, ScanGates)
{
    // The text goes after the scan_gates line, so the three versions differ in that key alone. The
    // pattern is a fixed string without a confirm.
    const std::string body = "  databases: {d: [{match: '\\$\\{IFS\\}', bit: 20}]}\n"
                             "  records:\n    eval: {param0_database: d}\n";
    std::vector<packer::Function> fns = {pdt::fn("eval", 'e', 0x20)};
    // Builds in memory and reads the version straight from the bytes, without writing a file. key
    // is a complete indented line with its line feed, or nothing.
    auto version = [&](const std::string &key) {
        PdModel m = parse_pd_database(YAML::Load("pd_database:\n  signature: 1\n" + key + body), fns);
        std::string f = build_pd_database(m);
        return load_u64(reinterpret_cast<const uint8_t *>(f.data()) + PD_HDR_VERSION);
    };
    // With gating on, the version gains one more bit. A key set to false must give the same
    // version as a source without the key.
    EXPECT_EQ(version("  scan_gates: true\n"), PD_DB_VERSION | PD_DB_VERSION_GATES);
    EXPECT_EQ(version("  scan_gates: false\n"), PD_DB_VERSION);
    EXPECT_EQ(version(""), PD_DB_VERSION);
}

}  // namespace
