// Transformed scans: the table a file of the newer version carries, as the loader checks it
// and as the matcher runs it; and a file without them, which must stay the older version
// byte for byte.
#include "pd_fixture.h"

#include "core/detect/transform.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/params.h"

#include <functional>
#include <utility>
#include <vector>

using namespace pdl;

namespace {

// eval judges parameter 0 as it is and after two chains; a second record judges the script
// name and every parameter after a chain.
PdModel scans_model()
{
    // Scans name a database by its position in m.databases, patterns carry a number (16 to 20),
    // and candidates list the numbers they need. One path through the model: eval's first scan
    // uses database 1, "decoded", whose pattern 17 is what candidate rule 2 asks for.
    PdModel m;
    m.signature = 7;
    m.initial_bits = {1};
    m.groups = {{100, 1}};
    m.databases = {
        {"plain", {pat("%2e", 16)}},
        {"decoded", {pat("\\.\\./etc/", 17)}},
        {"cmd", {pat("cat/etc", 18)}},
        {"script", {pat("/admin/\\.git/", 19)}},
        {"each", {pat("^select ", 20)}},
    };
    PdRecord ev;
    ev.name = "eval";
    ev.letter = 'e';
    ev.flags = PD_FLAG_CAPTURE_PARAMS | PD_FLAG_PARAM0;
    ev.param0_db = 0;
    // Both chains begin with URL decoding and differ in the second step, so each result is looked
    // up in a database of its own, 1 or 2.
    ev.scans = {{PD_TSCAN_OVER_PARAM0, {ZARN_T_URL_DECODE_UNI, ZARN_T_LOWERCASE}, 1},
                {PD_TSCAN_OVER_PARAM0, {ZARN_T_URL_DECODE_UNI, ZARN_T_CMD_LINE}, 2}};
    ev.candidates = {{1, 0, 0, 0, std::string("raw"), {16}},
                     {2, 0, 0, 0, std::string("decoded"), {17}},
                     {3, 0, 0, 0, std::string("command"), {18}}};
    // This record has no PD_FLAG_PARAM0 and no param0_db, so its rules can be reached only through
    // the transformed scans.
    PdRecord sys;
    sys.name = "system";
    sys.letter = 'x';
    sys.flags = PD_FLAG_CAPTURE_PARAMS;
    // The last scan reuses database 1, which eval also scans, so rule 6 here and rule 2 there hang
    // on the same pattern number 17 in different records.
    sys.scans = {{PD_TSCAN_OVER_SCRIPT, {ZARN_T_NORMALIZE_PATH}, 3},
                 {PD_TSCAN_OVER_PARAMS, {ZARN_T_LOWERCASE, ZARN_T_COMPRESS_WHITESPACE}, 4},
                 {PD_TSCAN_OVER_PARAM1, {ZARN_T_HTML_ENTITY_DECODE}, 1}};
    sys.candidates = {{4, 0, 0, 0, std::nullopt, {19}}, {5, 0, 0, 0, std::nullopt, {20}},
                      {6, 0, 0, 0, std::nullopt, {17}}};
    m.records = {ev, sys};
    return m;
}

class TransformedScans : public LoaderTest {
protected:
    void TearDown() override
    {
        // The captured parameters and the script name are globals that judge fills; they are
        // cleared here so that the next test doesn't start with this one's texts.
        zarn_free_func_params_new();
        cur_php_fname[0] = '\0';
        cur_php_fname_len = 0;
        LoaderTest::TearDown();
    }
    // Returns the rule id of the candidate match_rules picks for one record, or 0 when it returns
    // null. The loaded file must be the one that filled layout, because the record's address is
    // the map plus layout's offset; at() throws for a record the model doesn't have.
    uint32_t judge(size_t record, const std::vector<std::string> &params, const std::string &script = "/var/www/x.php")
    {
        zarn_free_func_params_new();
        for (const std::string &p : params)
            EXPECT_EQ(zarn_add_func_param_new(p.data(), p.size(), nullptr), 0);
        // The extra byte copies the terminating NUL, so the script and its NUL must fit in
        // cur_php_fname; the length set next leaves the NUL out.
        memcpy(cur_php_fname, script.c_str(), script.size() + 1);
        cur_php_fname_len = script.size();
        const uint8_t *e = match_rules(pd_database_map + layout.record_offs.at(record), "", 0, 0, 0, nullptr);
        return e ? load_u32(e + PD_CAND_ID) : 0;
    }
    PdLayout layout;
};

TEST_F(TransformedScans, EachScanSeesItsChainsText)
{
    // Passing layout to build is what lets judge find the records afterwards.
    ASSERT_EQ(load_bytes(build(scans_model(), &layout)), 1);
    // Each row gives the one rule its text should reach. "%2E./ETC/passwd" lacks the lower-case
    // "%2e" of rule 1, but decodes and lower-cases to "../etc/passwd" for rule 2. The quoted
    // command loses its backslash, its quotes and the space before the slash, giving
    // "cat/etc/passwd" for rule 3. "SELECT\t\t* from t" becomes "select * from t", which the
    // anchored "^select " of rule 5 needs.
    struct Row {
        const char *name;
        size_t record;
        std::vector<std::string> params;
        std::string script;
        uint32_t rule;
    } rows[] = {
        {"the plain scan sees the text as it is", 0, {"%2E%2e/x"}, "/var/www/x.php", 1},
        {"decoded and lower-cased", 0, {"%2E./ETC/passwd"}, "/var/www/x.php", 2},
        {"full-width dots decode too", 0, {"%uFF0E%uFF0E/etc/"}, "/var/www/x.php", 2},
        {"the command line form", 0, {"c\\a\"t /e't'c/passwd"}, "/var/www/x.php", 3},
        {"no chain gives these", 0, {"ordinary text"}, "/var/www/x.php", 0},
        {"the script name normalised", 1, {"a"}, "/var/www//admin/./.git/config", 4},
        {"the script name as it is matches nothing", 1, {"a"}, "/var/www/admin/git/config", 0},
        {"every parameter, not only the first", 1, {"ls", "SELECT\t\t* from t"}, "/x.php", 5},
        {"parameter 1 after its own chain", 1, {"a", "&#46;&#x2e;/etc/"}, "/x.php", 6},
        {"parameter 1 is not scanned without it", 1, {"&#46;&#x2e;/etc/"}, "/x.php", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(judge(r.record, r.params, r.script), r.rule) << r.name;
}

TEST_F(TransformedScans, VersionAndTableOnlyWhenUsed)
{
    // The plain model has no transformed scans, so both its header and its layout must give 0 as
    // the table's offset.
    PdLayout plain_layout;
    std::string plain = build(full_model(), &plain_layout);
    EXPECT_EQ(load_u64(reinterpret_cast<const uint8_t *>(plain.data()) + PD_HDR_VERSION), PD_DB_VERSION);
    EXPECT_EQ(load_u64(reinterpret_cast<const uint8_t *>(plain.data()) + PD_HDR_TSCAN_TABLE_OFF), 0u);
    EXPECT_EQ(plain_layout.tscan_table_off, 0u);
    std::string with = build(scans_model(), &layout);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(with.data());
    EXPECT_EQ(load_u64(b + PD_HDR_VERSION), PD_DB_VERSION_TSCANS);
    ASSERT_EQ(load_u64(b + PD_HDR_TSCAN_TABLE_OFF), layout.tscan_table_off);
    const uint8_t *t = b + layout.tscan_table_off;
    // Five entries: two scans of eval followed by three of system.
    EXPECT_EQ(load_u32(t + PD_TSCAN_COUNT), 5u);
    EXPECT_EQ(load_u32(t + PD_TSCAN_ENTRY_SIZE), (uint32_t)PD_TSCAN_SIZE);
    // In record order, each record's scans in the order given.
    const uint8_t *e = t + PD_TSCAN_ENTRIES;
    EXPECT_EQ(load_u64(e + PD_TSCAN_RECORD_OFF), layout.record_offs[0]);
    EXPECT_EQ(e[PD_TSCAN_CHAIN_LEN], 2);
    EXPECT_EQ(e[PD_TSCAN_CHAIN], ZARN_T_URL_DECODE_UNI);
    EXPECT_EQ(e[PD_TSCAN_CHAIN + 1], ZARN_T_LOWERCASE);
    EXPECT_EQ(load_u64(e + PD_TSCAN_DB_OFF), layout.db_offs[1]);
    // Entries have a fixed size, so entry 4 starts at 4 * PD_TSCAN_SIZE. Entries 0 and 1 belong to
    // eval and 2 to 4 to system, which makes this system's last scan, the one over parameter 1.
    EXPECT_EQ(load_u64(e + 4 * PD_TSCAN_SIZE + PD_TSCAN_RECORD_OFF), layout.record_offs[1]);
    EXPECT_EQ(e[4 * PD_TSCAN_SIZE + PD_TSCAN_OVER], PD_TSCAN_OVER_PARAM1);
}

// Every rule of the table, broken one at a time, refuses the whole file.
TEST_F(TransformedScans, DamagedTableIsRefused)
{
    // The undamaged file has to load first; otherwise the refusals below would prove nothing about
    // the damage.
    std::string good = build(scans_model(), &layout);
    ASSERT_EQ(load_bytes(good), 1);
    // Offsets of the table and of entries 0, 1 and 4: eval's two scans and system's last one.
    const uint64_t t = layout.tscan_table_off, e0 = t + PD_TSCAN_ENTRIES, e1 = e0 + PD_TSCAN_SIZE;
    const uint64_t e4 = e0 + 4 * PD_TSCAN_SIZE;
    struct Damage {
        const char *name;
        std::function<void(std::string &)> apply;
    };
    // These helpers build the edits that are applied later. The inner lambdas capture by value
    // because at and v are gone once the helper returns.
    auto u8 = [](uint64_t at, uint8_t v) { return [=](std::string &s) { s[at] = (char)v; }; };
    auto u32 = [](uint64_t at, uint32_t v) {
        return [=](std::string &s) { store_u32(reinterpret_cast<uint8_t *>(s.data()) + at, v); };
    };
    auto u64 = [](uint64_t at, uint64_t v) {
        return [=](std::string &s) { store_u64(reinterpret_cast<uint8_t *>(s.data()) + at, v); };
    };
    // Edits are relative to a valid table. Entry 0's chain has length 2, so a value at chain
    // position 5 lies after its end; giving entry 4 the first record puts that record after
    // entries 2 and 3, which name the second.
    const std::vector<Damage> damages = {
        {"no table in a file of the newer version", u64(PD_HDR_TSCAN_TABLE_OFF, 0)},
        {"table beyond the file", u64(PD_HDR_TSCAN_TABLE_OFF, good.size() - 4)},
        {"count beyond the file", u32(t + PD_TSCAN_COUNT, 0x10000000)},
        {"entry size of another layout", u32(t + PD_TSCAN_ENTRY_SIZE, 0x28)},
        {"record that is not a record", u64(e0 + PD_TSCAN_RECORD_OFF, layout.record_offs[0] + 8)},
        {"records out of order", u64(e4 + PD_TSCAN_RECORD_OFF, layout.record_offs[0])},
        {"database offset off by 8", u64(e1 + PD_TSCAN_DB_OFF, layout.db_offs[2] + 8)},
        {"no database", u64(e1 + PD_TSCAN_DB_OFF, 0)},
        {"text 0", u8(e0 + PD_TSCAN_OVER, 0)},
        {"text 5", u8(e0 + PD_TSCAN_OVER, 5)},
        {"empty chain", u8(e0 + PD_TSCAN_CHAIN_LEN, 0)},
        {"chain of 9", u8(e0 + PD_TSCAN_CHAIN_LEN, 9)},
        {"transformation 0 inside the chain", u8(e0 + PD_TSCAN_CHAIN + 1, 0)},
        {"a transformation this library lacks", u8(e0 + PD_TSCAN_CHAIN, ZARN_T_COUNT)},
        {"bytes after the chain", u8(e0 + PD_TSCAN_CHAIN + 5, ZARN_T_LOWERCASE)},
        {"utf8toUnicode twice",
         [&](std::string &s) {
             // The chain length stays 2, so both used positions now hold the same transformation.
             s[e0 + PD_TSCAN_CHAIN] = ZARN_T_UTF8_TO_UNICODE;
             s[e0 + PD_TSCAN_CHAIN + 1] = ZARN_T_UTF8_TO_UNICODE;
         }},
        {"the older version's number", u64(PD_HDR_VERSION, PD_DB_VERSION + 2)},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        // Each damage starts from a fresh copy, so a refusal can't come from an earlier edit.
        std::string bad = good;
        d.apply(bad);
        EXPECT_EQ(load_bytes(bad), 0);
        expect_unloaded(dir / "db");
    }
    // A table whose one entry keeps the file loadable: utf8toUnicode once is fine.
    std::string once = good;
    // Only the first step changes, leaving utf8toUnicode followed by lower-casing. This shows that
    // the refusal above is about the repetition, not about the transformation.
    once[e0 + PD_TSCAN_CHAIN] = ZARN_T_UTF8_TO_UNICODE;
    EXPECT_EQ(load_bytes(once), 1);
}

// The longest texts through the most growing chain stay within the matcher's buffers: a
// script name of 4095 multi-byte characters' bytes, each expanding threefold.
TEST_F(TransformedScans, LongestTextsThroughAGrowingChain)
{
    PdModel m = scans_model();
    m.records[1].scans = {{PD_TSCAN_OVER_SCRIPT, {ZARN_T_UTF8_TO_UNICODE, ZARN_T_URL_DECODE_UNI, ZARN_T_LOWERCASE}, 3},
                          {PD_TSCAN_OVER_PARAMS, {ZARN_T_UTF8_TO_UNICODE, ZARN_T_LOWERCASE}, 4}};
    ASSERT_EQ(load_bytes(build(m, &layout)), 1);
    // The text rule 4 looks for stands at the front, and two-byte characters fill the rest. The
    // loop's bound leaves at least one byte for the NUL that judge copies.
    std::string script = "/admin/.git/";
    while (script.size() + 2 < sizeof cur_php_fname)
        script += "\xC3\xA9";
    // A lead byte followed by another lead byte is not valid UTF-8, so this parameter also runs
    // the chain over malformed input.
    std::string param(1200, '\xC3');
    // "SELECT x" would satisfy rule 5 as well; rule 4, whose candidate comes first in the record,
    // is the one expected.
    EXPECT_EQ(judge(1, {param, "SELECT x"}, script), 4u);
    EXPECT_EQ(judge(1, {param}, std::string(4095, '\xE2')), 0u);
}

}  // namespace

namespace {

// A transformed scan's database stored as a database set (a large database compiled in
// parts) answers as the whole database does.
TEST_F(TransformedScans, DatabaseSetsAnswerAsOneDatabase)
{
    PdModel m = scans_model();
    // All three patterns share number 17, so a hit in any one of them, whichever part holds it,
    // must lead to rule 2.
    m.databases[1].patterns = {pat("\\.\\./etc/", 17), pat("/proc/self/", 17), pat("^file:", 17)};
    // With 1, a database of more than one pattern is stored in parts; the same four answers are
    // required for 0 and for 1.
    for (unsigned split_above : {0u, 1u}) {
        SCOPED_TRACE(split_above);
        ASSERT_EQ(load_bytes(build_pd_database(m, &layout, 0, split_above)), 1);
        EXPECT_EQ(judge(0, {"%2E%2E/etc/passwd"}), 2u);
        EXPECT_EQ(judge(0, {"%2Fproc%2FSELF%2Fenviron"}), 2u);
        EXPECT_EQ(judge(0, {"FILE%3A///x"}), 2u);
        EXPECT_EQ(judge(0, {"file-list"}), 0u);
    }
}

}  // namespace
