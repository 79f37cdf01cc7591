// Damaged pd databases: every structure the matching path can reach is checked against the
// file once, at load, and a file that fails a check is refused whole: result 0, nothing
// mapped, no descriptor open, the state initial. Damages are made from real builder output
// through its PdLayout.
#include "pd_fixture.h"

#include <hs/hs.h>
#include <pcre.h>

#include <functional>
#include <set>
#include <vector>

using namespace pdl;

namespace {

// The fixed-offset helpers check no bounds: the caller must pass an offset with eight bytes of the
// string behind it. The tests keep to that by taking offsets from PdLayout or from undamaged
// builder output.
uint64_t get64(const std::string &f, uint64_t off)
{
    return load_u64(reinterpret_cast<const uint8_t *>(f.data()) + off);
}
// Overwrites in place and keeps the length, so one damage shifts nothing else and the offsets in
// PdLayout stay right for the damaged copy.
void put64(std::string &f, uint64_t off, uint64_t v)
{
    store_u64(reinterpret_cast<uint8_t *>(f.data()) + off, v);
}
uint32_t get32(const std::string &f, uint64_t off)
{
    return load_u32(reinterpret_cast<const uint8_t *>(f.data()) + off);
}
void put32(std::string &f, uint64_t off, uint32_t v)
{
    store_u32(reinterpret_cast<uint8_t *>(f.data()) + off, v);
}
// Appends bytes at an offset that is `mod` modulo `align`; returns that offset.
uint64_t append_at(std::string &f, const std::string &bytes, uint64_t align = 8, uint64_t mod = 0)
{
    // mod must be below align, or the loop has no end. With 1001 bytes, align 64 and mod 8, the
    // remainder is 41, so 31 NULs are added and the bytes start at 1032.
    while (f.size() % align != mod)
        f.push_back('\0');
    // The appended bytes become the last of the file. A structure appended without its end
    // therefore runs straight into the end of the file, which the tests below rely on.
    uint64_t at = f.size();
    f += bytes;
    return at;
}

// Offsets of a record's suppression and candidate entries, read back from the file.
std::vector<uint64_t> slots_of(const std::string &f, uint64_t rec, int which)
{
    // The two lists lie back to back, each closed by a slot that is not a valid offset, so the
    // candidates can only be found by walking the suppressions first. Record 0 has one suppression
    // and two candidates: slots at s, s + 16 and s + 24, ends at s + 8 and s + 32.
    uint64_t s = rec + PD_REC_ENTRY_OFFS;
    std::vector<uint64_t> v;
    for (int list = 0; list <= which; ++list) {
        // Only the list asked for last is returned: which 0 gives the suppressions, 1 the
        // candidates.
        v.clear();
        // The walk stops only at an end slot and not at the end of the string, so it must be given
        // a file whose lists are whole.
        for (; PD_OFF_VALID(get64(f, s)); s += 8)
            v.push_back(s);
        // Steps over the slot that closed this list, to the first slot of the next one.
        s += 8;
    }
    return v;
}

// One place to damage. The name goes into the trace of a failing check, and the test overwrites
// the eight bytes at `at`.
struct Field {
    std::string name;
    uint64_t at;     // where the offset field is
    bool text;       // a NUL-terminated text: at len-1 it is the empty text when that byte is 0
};

// Every offset field of the full model's file that the matching path can follow.
std::vector<Field> offset_fields(const std::string &f, const PdLayout &L)
{
    // These fields have fixed places in the header. What is collected is the position of each
    // field, not the offset stored in it, so that the caller can overwrite it. The two record
    // slots are eight bytes apart.
    std::vector<Field> v = {
        {"initial bits", PD_HDR_INITIAL_BITS_OFF, false},  {"confirm table", PD_HDR_CONFIRM_TABLE_OFF, false},
        {"database list", PD_HDR_SCRATCH_DBS_OFF, false},  {"exclude db", PD_HDR_EXCLUDE_DB_OFF, false},
        {"domain db", PD_HDR_DOMAIN_DB_OFF, false},        {"rinit record", PD_HDR_RINIT_RECORD_OFF, false},
        {"fopen record", PD_HDR_FOPEN_RECORD_OFF, false},  {"record 0", PD_HDR_RECORD_OFFS, false},
        {"record 1", PD_HDR_RECORD_OFFS + 8, false},
    };
    // Counts on one list slot for each database, which holds for the full model as built here,
    // with no database stored in parts.
    for (size_t i = 0; i < L.db_offs.size(); ++i)
        v.push_back({"list slot " + std::to_string(i), L.scratch_dbs_off + 8 * i, false});
    v.push_back({"confirm slot 0", L.confirm_table_off, false});
    // Needs a model built with its confirm entry; without one there is no confirm_offs[0] to read.
    v.push_back({"confirm study", L.confirm_offs[0] + PD_CONF_STUDY_OFF, false});
    const std::pair<std::string, uint64_t> recs[] = {
        {"rinit", L.rinit_off}, {"fopen", L.fopen_off}, {"rec0", L.record_offs[0]}, {"rec1", L.record_offs[1]}};
    const std::pair<const char *, uint64_t> dbs[] = {{"data db", PD_REC_DATA_DB_OFF},     {"params db", PD_REC_PARAMS_DB_OFF},
                                                     {"script db", PD_REC_SCRIPT_DB_OFF}, {"param0 db", PD_REC_PARAM0_DB_OFF},
                                                     {"param1 db", PD_REC_PARAM1_DB_OFF}};
    for (const auto &[rn, r] : recs) {
        // The model gives the rinit record no name, so only the other three have a name field to
        // damage.
        if (rn != "rinit")
            v.push_back({rn + " name", r + PD_REC_NAME_OFF, true});
        // All five database fields are taken for each record, also those the record leaves unset.
        // The fopen record uses no database at all, yet a wild offset in one of its fields must
        // still get the file refused.
        for (const auto &[dn, d] : dbs)
            v.push_back({rn + " " + dn, r + d, false});
        for (uint64_t s : slots_of(f, r, 0)) {
            v.push_back({rn + " suppression slot", s, false});
        }
        for (uint64_t s : slots_of(f, r, 1)) {
            // Follows the slot to the candidate itself, whose group and message offsets are a
            // second level that the loader must check too. The message field is included even for
            // candidate 51002, which has no message.
            uint64_t e = get64(f, s);
            v.push_back({rn + " candidate slot", s, false});
            v.push_back({rn + " candidate group", e + PD_CAND_GROUP_OFF, false});
            v.push_back({rn + " candidate message", e + PD_CAND_MESSAGE_OFF, true});
        }
    }
    return v;
}

class DamageTest : public LoaderTest {
protected:
    // Both halves matter: the result must be 0 and the state must be back at its initial values.
    // After an earlier good load in the same test, this also shows that nothing of that load is
    // left behind.
    void expect_refused(const std::string &bytes)
    {
        EXPECT_EQ(load_bytes(bytes), 0);
        expect_unloaded(dir / "db");
    }
};

// The control for the tests below: if builder output did not load, their refusals would prove
// nothing about the damage.
TEST_F(DamageTest, TheUndamagedFilesLoad)
{
    for (bool confirm : {true, false}) {
        SCOPED_TRACE(confirm);
        ASSERT_EQ(load_bytes(build(full_model(confirm))), 1);
        EXPECT_EQ(pd_database_confirm_count, confirm ? 1u : 0u);
    }
}

TEST_F(DamageTest, EveryOffsetFieldPointingOutsideIsRefused)
{
    PdLayout L;
    const std::string good = build(full_model(), &L);
    const uint64_t len = good.size();
    for (const Field &fd : offset_fields(good, L)) {
        // The targets are the first byte outside, the last byte inside (too little room for a
        // structure), a place well past the end, a value so high that adding a size wraps (2^64 -
        // 2 plus 8 gives 6), and one with only the top bit set, negative if read as signed. All
        // ones is left out because the confirm table takes that value for a hole.
        for (uint64_t target : std::vector<uint64_t>{len, len - 1, len + 4096, ~0ull - 1, (uint64_t)1 << 63}) {
            SCOPED_TRACE(fd.name + " -> " + std::to_string(target));
            // A fresh copy for each target keeps the damage to one field, so a refusal can be put
            // down to that field.
            std::string bad = good;
            put64(bad, fd.at, target);
            if (fd.text && target == len - 1 && good[len - 1] == '\0') {
                // The last byte is a NUL: the empty text, wholly inside.
                EXPECT_EQ(load_bytes(bad), 1);
                continue;
            }
            expect_refused(bad);
        }
    }
}

TEST_F(DamageTest, CutFilesAreRefused)
{
    PdLayout L;
    const std::string good = build(full_model(), &L);
    // The ranges below overlap; the set drops the duplicates, so each length is tried once.
    std::set<size_t> cuts;
    // Each length from the empty file through the header and 0x40 bytes past the start of the
    // record offsets, where one byte more or less decides whether a field is whole.
    for (size_t n = 0; n <= PD_HDR_RECORD_OFFS + 0x40; ++n)
        cuts.insert(n);
    // Cuts spread evenly over the rest: a file of 6400 bytes would be cut at 100, 200 and so on up
    // to 6300.
    for (size_t k = 1; k < 64; ++k)
        cuts.insert(good.size() * k / 64);
    // Cuts at the start of each database and shortly after it, so that a database is missing or
    // only begun.
    for (uint64_t off : L.db_offs)
        for (uint64_t d : std::vector<uint64_t>{0, 1, 8, 64, 200})
            cuts.insert(off + d);
    // The confirm table ends this file and holds a single 8-byte slot, so the shortest of these
    // cuts leave only part of that slot.
    for (size_t d = 1; d <= 24; ++d)
        cuts.insert(good.size() - d);
    for (size_t n : cuts) {
        // A database offset plus d can reach the length or pass it. substr would then return the
        // whole file, which loads, and the check for a refusal would fail.
        if (n >= good.size())
            continue;
        SCOPED_TRACE(n);
        expect_refused(good.substr(0, n));
    }
}

TEST_F(DamageTest, BitWordsOutsideTheLimitsAreRefused)
{
    const std::string good = build(full_model());
    // Both sides of the allowed range, with the extremes of the signed type. The cast below keeps
    // the bit pattern, so -1 is stored as 0xffffffff.
    for (int32_t words : {0, -1, PD_MAX_BIT_WORDS + 1, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(words);
        std::string bad = good;
        put32(bad, PD_HDR_BIT_WORDS, (uint32_t)words);
        expect_refused(bad);
    }
    // Masks sized by a larger bit_words must still be inside: the last candidate's mask is
    // close enough to the end of this file.
    PdModel m = full_model(false);
    // With the databases gone, the indices that name them must go as well, in the header, in rinit
    // and in each record. What remains is a short file whose masks lie near its end.
    m.databases.clear();
    m.exclude_db.reset();
    m.domain_db.reset();
    m.rinit.reset();
    for (PdRecord &r : m.records) {
        r.params_db.reset();
        r.param0_db.reset();
    }
    std::string small = build(m);
    // The small file must load as built, so that the refusal below comes from bit_words alone.
    ASSERT_EQ(load_bytes(small), 1);
    std::string bad = small;
    // This value is not over the limit, so the range check does not refuse it; the masks it makes
    // larger have to.
    put32(bad, PD_HDR_BIT_WORDS, PD_MAX_BIT_WORDS);
    expect_refused(bad);
}

// Lists, names and entries that run to the end of the file without their end.
TEST_F(DamageTest, UnterminatedListsAndTextsAreRefused)
{
    PdLayout L;
    const std::string good = build(full_model(false), &L);
    ASSERT_EQ(load_bytes(good), 1);
    struct Case {
        const char *name;
        // The damages use offsets from the layout of the good file. They stay right in each copy,
        // since the cases overwrite in place, append at the end or, in one case, cut the tail off.
        std::function<void(std::string &)> damage;
    } cases[] = {
        {"database list",
         [&](std::string &f) {
             // Four databases make 32 bytes of slots, copied without the slot that ends the list.
             std::string list = f.substr(L.scratch_dbs_off, 8 * L.db_offs.size());
             put64(f, PD_HDR_SCRATCH_DBS_OFF, append_at(f, list));
         }},
        {"record offsets", [&](std::string &f) { f.resize(PD_HDR_RECORD_OFFS + 8 * L.record_offs.size()); }},
        {"suppression entries",
         [&](std::string &f) {
             std::string rec = f.substr(L.record_offs[0], PD_REC_ENTRY_OFFS + 8);  // one suppression slot
             // append_at runs before the body of put64, so the header field receives the offset of
             // the copy just made.
             put64(f, PD_HDR_RECORD_OFFS, append_at(f, rec));
         }},
        {"candidate entries",
         [&](std::string &f) {
             // Suppression slot, its end, two candidate slots, and no end.
             std::string rec = f.substr(L.record_offs[0], PD_REC_ENTRY_OFFS + 8 * 4);
             put64(f, PD_HDR_RECORD_OFFS, append_at(f, rec));
         }},
        {"name without NUL",
         [&](std::string &f) { put64(f, L.record_offs[1] + PD_REC_NAME_OFF, append_at(f, "eval")); }},
        {"message without NUL",
         [&](std::string &f) {
             // Record 1 has a single candidate and it carries a message; its slot leads to the
             // entry whose message field is repointed.
             uint64_t cand = get64(f, slots_of(f, L.record_offs[1], 1)[0]);
             put64(f, cand + PD_CAND_MESSAGE_OFF, append_at(f, "eval of decoded text"));
         }},
        {"suppression mask past the end",
         [&](std::string &f) {
             // The fixed part of the entry is whole and only four bytes of its mask follow, so a
             // check of PD_SUP_SIZE alone would let it pass.
             std::string e = f.substr(get64(f, slots_of(f, L.record_offs[0], 0)[0]), PD_SUP_SIZE + 4);
             // The order in which the two arguments are worked out does not matter: appending
             // moves none of the bytes that slots_of reads.
             put64(f, slots_of(f, L.record_offs[0], 0)[0], append_at(f, e));
         }},
        {"candidate mask past the end",
         [&](std::string &f) {
             uint64_t slot = slots_of(f, L.record_offs[0], 1)[0];
             std::string e = f.substr(get64(f, slot), PD_CAND_SIZE + 7);
             put64(f, slot, append_at(f, e));
         }},
        {"group past the end",
         [&](std::string &f) {
             uint64_t cand = get64(f, slots_of(f, L.record_offs[0], 1)[0]);
             // All but the last byte of the group, the smallest shortfall there can be.
             std::string g = f.substr(get64(f, cand + PD_CAND_GROUP_OFF), PD_GROUP_SIZE - 1);
             put64(f, cand + PD_CAND_GROUP_OFF, append_at(f, g));
         }},
        {"initial words past the end",
         [&](std::string &f) { put64(f, PD_HDR_INITIAL_BITS_OFF, append_at(f, std::string(7, '\xff'))); }},
        {"record past the end",
         [&](std::string &f) {
             put64(f, PD_HDR_FOPEN_RECORD_OFF, append_at(f, f.substr(L.fopen_off, PD_REC_SIZE - 1)));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        c.damage(bad);
        expect_refused(bad);
    }
    // The same appends with their ends load: what was refused was the missing end.
    std::string ok = good;
    // The explicit length 5 takes the NUL along, unlike the four bytes appended in the case above.
    // Field and place are otherwise the same.
    put64(ok, L.record_offs[1] + PD_REC_NAME_OFF, append_at(ok, std::string("eval", 5)));
    EXPECT_EQ(load_bytes(ok), 1);
}

size_t hs_size(const std::string &f, uint64_t off)
{
    // A 64-byte aligned copy: the runtime reads its header in place.
    void *buf = aligned_alloc(64, (f.size() - off + 63) / 64 * 64);
    // Copies everything from the database to the end of the file, because its length is not known
    // until the runtime reports it. aligned_alloc wants a multiple of the alignment, hence the
    // rounding: 100 bytes get 128.
    memcpy(buf, f.data() + off, f.size() - off);
    size_t size = 0;
    // EXPECT and not ASSERT, so that the buffer is freed on failure too; size then stays 0 unless
    // the runtime set it, and the caller's comparison fails.
    EXPECT_EQ(hs_database_size(static_cast<hs_database_t *>(buf), &size), HS_SUCCESS);
    free(buf);
    return size;
}

// The header fields of Hyperscan's databases that the runtime follows unchecked: the
// bytecode's length and offset.
constexpr uint64_t kHsLengthField = PD_HS_LENGTH_FIELD;
constexpr uint64_t kHsBytecodeField = PD_HS_BYTECODE_FIELD;

TEST_F(DamageTest, HyperscanDatabasesMustLieInsideAndBeWhole)
{
    PdLayout L;
    const std::string good = build(full_model(false), &L);
    const uint64_t db = L.db_offs[2];  // the exclude database, listed
    // The layout and the runtime must agree on the size, since the cases below work out from it
    // where the database ends.
    ASSERT_EQ(hs_size(good, db), L.db_sizes[2]);
    {
        // The field is what we think it is: one more byte of length, one more byte of size.
        std::string probe = good;
        put32(probe, db + kHsLengthField, get32(good, db + kHsLengthField) + 1);
        ASSERT_EQ(hs_size(probe, db), L.db_sizes[2] + 1);
    }
    // An intact copy to append elsewhere. Repointing a record or header field at it gives a
    // database that is absent from the database list, so it has to be checked through that field.
    const std::string copy = good.substr(db, L.db_sizes[2]);
    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
        int expect;          // 0 refused, 1 loaded
        bool scratch;        // when loaded: with scratch space
    } cases[] = {
        {"length past the end by one",
         [&](std::string &f) {
             // Adding the count of bytes behind the database would make it end exactly with the
             // file; one more puts it outside. In a file of 5000 bytes, a database at 3000 of size
             // 800 has 1200 behind it, so the length grows by 1201 and the end falls at 5001.
             put32(f, db + kHsLengthField, get32(f, db + kHsLengthField) + (uint32_t)(f.size() - db - L.db_sizes[2]) + 1);
         }, 0, false},
        {"length huge", [&](std::string &f) { put32(f, db + kHsLengthField, 0x7fffffff); }, 0, false},
        {"bad magic", [&](std::string &f) { f[db] ^= 0x55; }, 0, false},
        {"bytecode offset past the end",
         [&](std::string &f) { put32(f, db + kHsBytecodeField, get32(f, db + kHsBytecodeField) + 0x10000000); }, 0,
         false},
        {"bytecode offset one past its room",
         [&](std::string &f) { put32(f, db + kHsBytecodeField, (uint32_t)(PD_HS_HEADER_SIZE + 1)); }, 0, false},
        {"unlisted copy with its bytecode offset past the end",
         [&](std::string &f) {
             uint64_t at = append_at(f, copy, 64);
             put32(f, at + kHsBytecodeField, 0x40000000);
             put64(f, PD_HDR_EXCLUDE_DB_OFF, at);
         }, 0, false},
        {"header cut by the end of the file",
         [&](std::string &f) { put64(f, PD_HDR_EXCLUDE_DB_OFF, append_at(f, copy.substr(0, 40), 64)); }, 0, false},
        {"unlisted copy, aligned", [&](std::string &f) { put64(f, PD_HDR_EXCLUDE_DB_OFF, append_at(f, copy, 64)); }, 1,
         true},
        {"unlisted copy at 1 mod 8",
         [&](std::string &f) { put64(f, PD_HDR_EXCLUDE_DB_OFF, append_at(f, copy, 8, 1)); }, 0, false},
        {"unlisted copy at 4 mod 8",
         [&](std::string &f) { put64(f, PD_HDR_EXCLUDE_DB_OFF, append_at(f, copy, 8, 4)); }, 0, false},
        {"unlisted copy at 8 mod 64, which the runtime refuses",
         [&](std::string &f) { put64(f, L.record_offs[0] + PD_REC_PARAMS_DB_OFF, append_at(f, copy, 64, 8)); }, 0,
         false},
        {"unlisted copy with a damaged byte",
         [&](std::string &f) {
             uint64_t at = append_at(f, copy, 64);
             // One flipped bit in the middle leaves the place and the alignment right, so the
             // refusal has to come from a check of the contents.
             f[at + copy.size() / 2] ^= 0x01;
             put64(f, PD_HDR_DOMAIN_DB_OFF, at);
         }, 0, false},
        // The database list is what the scratch is sized from: a listed database that the
        // runtime refuses leaves no scratch space, without which nothing could ever match, so
        // the file is refused.
        {"listed copy at 8 mod 64",
         [&](std::string &f) { put64(f, L.scratch_dbs_off, append_at(f, copy, 64, 8)); }, 0, false},
        {"listed database with a damaged byte", [&](std::string &f) { f[db + L.db_sizes[2] / 2] ^= 0x01; }, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        c.damage(bad);
        if (c.expect == 0) {
            expect_refused(bad);
            continue;
        }
        ASSERT_EQ(load_bytes(bad), 1);
        EXPECT_EQ(pd_database_scratch != nullptr, c.scratch);
        EXPECT_NE(pd_database_map, nullptr);
    }
}

TEST_F(DamageTest, ConfirmEntriesMustBeWellFormed)
{
    PdLayout L;
    const std::string good = build(full_model(), &L);
    const uint64_t entry = L.confirm_offs[0];
    const uint64_t pattern = entry + PD_CONF_PATTERN;
    const uint64_t study = get64(good, entry + PD_CONF_STUDY_OFF);
    // Without study data, the case that changes the study block's size would write through an
    // offset that leads nowhere.
    ASSERT_TRUE(PD_OFF_VALID(study));
    const uint32_t size = get32(good, pattern + 4);  // the size PCRE records, after its magic
    {
        size_t real = 0;
        // Asks PCRE itself for the size, to prove that the four bytes after the magic are the
        // field that the size cases overwrite.
        ASSERT_EQ(pcre_fullinfo(reinterpret_cast<const pcre *>(good.data() + pattern), nullptr, PCRE_INFO_SIZE, &real), 0);
        ASSERT_EQ(real, size);
    }
    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
        int expect;
        // The confirm count expected after a load. It counts slots and not entries, so a hole is
        // included: the entry followed by eight zero bytes gives 2.
        uint64_t count;
    } cases[] = {
        {"bad magic", [&](std::string &f) { f[pattern] ^= 0x20; }, 0, 0},
        {"other byte order",
         [&](std::string &f) { put32(f, pattern, __builtin_bswap32(get32(f, pattern))); }, 0, 0},
        {"recorded size past the end", [&](std::string &f) { put32(f, pattern + 4, (uint32_t)(f.size() - pattern + 1)); },
         0, 0},
        {"recorded size huge", [&](std::string &f) { put32(f, pattern + 4, 0xfffffff0u); }, 0, 0},
        {"recorded size below any pattern", [&](std::string &f) { put32(f, pattern + 4, 8); }, 0, 0},
        {"study block with a wrong size", [&](std::string &f) { put32(f, study, get32(f, study) + 1); }, 0, 0},
        {"study block cut by the end",
         [&](std::string &f) { put64(f, entry + PD_CONF_STUDY_OFF, f.size() - 20); }, 0, 0},
        {"slot pointing at something else", [&](std::string &f) { put64(f, L.confirm_table_off, L.fopen_off); }, 0, 0},
        {"no study data", [&](std::string &f) { put64(f, entry + PD_CONF_STUDY_OFF, 0); }, 1, 1},
        {"a hole", [&](std::string &f) { put64(f, L.confirm_table_off, 0); }, 1, 1},
        {"a hole of all ones", [&](std::string &f) { put64(f, L.confirm_table_off, ~0ull); }, 1, 1},
        {"a hole after the entry", [&](std::string &f) { f += std::string(8, '\0'); }, 1, 2},
        {"the entry twice", [&](std::string &f) { f += f.substr(L.confirm_table_off, 8); }, 1, 2},
        // Whatever follows the table ends it; it is never taken for an entry.
        {"bytes after the table that are no slot", [&](std::string &f) { f += std::string(4, '\1'); }, 1, 1},
        {"a slot after the entry pointing at a record",
         [&](std::string &f) {
             std::string slot(8, '\0');
             f += slot;
             // Measured after the append, f.size() - 8 is the slot just added. It points inside
             // the file but at a record, so the table ends before it and the count stays 1.
             put64(f, f.size() - 8, L.fopen_off);
         },
         1, 1},
        {"a slot after the entry pointing past the end",
         [&](std::string &f) {
             f += std::string(8, '\0');
             // The target is also taken from the grown size, so it lies 64 bytes past the end of
             // the final file. Here the bad slot ends the table, whereas a bad first slot gets the
             // file refused.
             put64(f, f.size() - 8, f.size() + 64);
         },
         1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        c.damage(bad);
        if (c.expect == 0) {
            expect_refused(bad);
            continue;
        }
        ASSERT_EQ(load_bytes(bad), 1);
        EXPECT_EQ(pd_database_confirm_count, c.count);
    }
}

}  // namespace
