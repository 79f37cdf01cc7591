// The scans of a call: which text each record flag scans with which database, Hyperscan ids
// taken as bits or confirmed by their PCRE pattern (anchored at the start of the whole text),
// and what a confirm table slot or bit number that leads nowhere does: nothing.
#include "matching_fixture.h"

#include "core/foundation/loadstore.h"
#include "core/rules/pd_database.h"
#include "zarn/params.h"
#include "zarn/rules.h"

#include <pcre.h>

#include <hs/hs.h>

using namespace rmt;

namespace {

constexpr uint64_t B(uint32_t bit)
{
    return 1ull << bit;
}

// One record whose five databases each find "hit" and set a bit of their own.
PdModel five_scans(uint64_t flags)
{
    PdModel m = one_record("probe", flags);
    m.databases = {{"data", {pat("hit", 16)}},
                   {"params", {pat("hit", 17)}},
                   {"script", {pat("hit", 18)}},
                   {"param0", {pat("hit", 19)}},
                   {"param1", {pat("hit", 20)}}};
    PdRecord &r = m.records[0];
    r.data_db = 0;
    r.params_db = 1;
    r.script_db = 2;
    r.param0_db = 3;
    r.param1_db = 4;
    return m;
}

class Scans : public MatchingTest {};

TEST_F(Scans, EachFlagScansItsTextWithItsDatabase)
{
    struct Case {
        const char *name;
        uint64_t flags;
        std::string subject;
        std::vector<std::string> params;
        std::string script;
        uint64_t want;  // word 0
    } cases[] = {
        {"no flags scan nothing", 0, "hit", {"hit", "hit"}, "/hit.php", 0},
        {"subject", PD_FLAG_DATA, "xxhitxx", {"hit"}, "/hit.php", 0x4 | B(16)},
        {"subject without hit", PD_FLAG_DATA, "xxhixx", {}, "", 0x4},
        {"every parameter", PD_FLAG_PARAMS, "hit", {"a", "b", "c", "hit"}, "", 0x8 | B(17)},
        {"parameters without any", PD_FLAG_PARAMS, "hit", {}, "", 0x8},
        {"script name", PD_FLAG_SCRIPT, "hit", {"hit"}, "/var/www/hit.php", 0x10 | B(18)},
        {"empty script name", PD_FLAG_SCRIPT, "hit", {"hit"}, "", 0x10},
        {"parameter 0", PD_FLAG_PARAM0, "", {"hit"}, "", B(19)},
        {"parameter 0 only", PD_FLAG_PARAM0, "", {"a", "hit"}, "", 0},
        {"parameter 1", PD_FLAG_PARAM1, "", {"a", "hit"}, "", B(20)},
        {"parameter 1 needs two", PD_FLAG_PARAM1, "", {"hit"}, "", 0},
        {"all at once", PD_FLAG_DATA | PD_FLAG_PARAMS | PD_FLAG_SCRIPT | PD_FLAG_PARAM0 | PD_FLAG_PARAM1, "hit",
         {"hit", "hit"}, "/hit", 0x1c | B(16) | B(17) | B(18) | B(19) | B(20)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load(five_scans(c.flags));
        params(c.params);
        script(c.script);
        Outcome o = call(rec(0), c.subject);
        EXPECT_EQ(o.id, 0u);
        EXPECT_EQ(o.bits, c.want);
    }
}

TEST_F(Scans, ParameterScanCoversTheFirstTenAndTheRecordedLength)
{
    load(five_scans(PD_FLAG_PARAMS));
    std::vector<std::string> ten(10, "x");
    ten[9] = "hit";
    params(ten);
    EXPECT_EQ(call(rec(0)).bits, 0x8 | B(17));
    // Only the recorded length is scanned, whatever follows in the buffer.
    params({"hit"});
    param_lens[0] = 2;
    EXPECT_EQ(call(rec(0)).bits, 0x8u);
    // A length beyond the buffer's value area is kept inside it.
    param_lens[0] = 1 << 20;
    EXPECT_EQ(call(rec(0)).bits, 0x8 | B(17));
    param_lens[0] = -5;
    EXPECT_EQ(call(rec(0)).bits, 0x8u);
}

TEST_F(Scans, InitialWordsStartEveryCall)
{
    PdModel m = five_scans(PD_FLAG_DATA);
    m.initial_bits = {1, 8, 40, 70};
    m.records[0].candidates = {cand(1, {1, 8, 40, 70, 16})};
    load(m);
    EXPECT_EQ(call(rec(0), "nothing").bits, 0x2 | 0x4 | 0x100 | B(40));
    EXPECT_EQ(call(rec(0), "a hit").id, 1u);
    // The bit set of the earlier call is gone.
    EXPECT_EQ(call(rec(0), "nothing").bits, 0x2 | 0x4 | 0x100 | B(40));
}

// A subject scan confirmed by PCRE: each case a confirm pattern and subjects with the answer.
TEST_F(Scans, ConfirmationRunsAnchoredOverTheWholeText)
{
    struct Case {
        const char *name;
        std::string match, confirm;
        int options;
        bool study;
        std::vector<std::pair<std::string, bool>> subjects;
    } cases[] = {
        {"confirmed at the start", "decode", "eval\\(decode", 0, true,
         {{"eval(decode(x))", true}, {"decode(x)", false}, {"xeval(decode", false}, {" eval(decode", false}}},
        {"without study data", "decode", "eval\\(decode", 0, false,
         {{"eval(decode", true}, {"xeval(decode", false}}},
        {"the whole text, not the match", "decode", "[a-z]+\\(decode\\(", 0, true,
         {{"abc(decode(", true}, {"(decode(", false}}},
        {"leading .* reaches a later match", "decode", ".*eval", 0, true,
         {{"xx eval decode", true}, {"xx decode", false}}},
        {"confirm options kept", "decode", "EVAL", PCRE_CASELESS, true, {{"eval decode", true}, {"val decode", false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PdModel m = one_record("probe", PD_FLAG_DATA);
        HsPattern p = pat(c.match, 16, c.confirm);
        p.confirm_options = c.options;
        p.study = c.study;
        m.databases = {{"data", {pat("plain", 17), p}}};
        m.records[0].data_db = 0;
        load(m);
        ASSERT_EQ(layout.pattern_ids[0][0], 17u);
        ASSERT_EQ(layout.pattern_ids[0][1], layout.first_confirm_id);
        for (const auto &[subject, want] : c.subjects) {
            SCOPED_TRACE(subject);
            EXPECT_EQ(call(rec(0), subject).bits, 0x4 | (want ? B(16) : 0));
        }
        EXPECT_EQ(call(rec(0), "plain").bits, 0x4 | B(17));
    }
}

// Ids below first_confirm_id are bits as they are; the first confirmable id is confirmed.
TEST_F(Scans, IdsBelowAndAtFirstConfirmId)
{
    PdModel m = one_record("probe", PD_FLAG_DATA);
    m.bit_words = 2;  // first_confirm_id 128: bit 127 is the last one taken directly
    m.databases = {{"data", {pat("direct", 127), pat("confirmed", 63, "^go")}}};
    m.records[0].data_db = 0;
    m.records[0].candidates = {cand(1, {127}), cand(2, {63})};
    load(m);
    ASSERT_EQ(layout.first_confirm_id, 128u);
    ASSERT_EQ(layout.pattern_ids[0][0], 127u);
    ASSERT_EQ(layout.pattern_ids[0][1], 128u);
    EXPECT_EQ(call(rec(0), "x direct").id, 1u);
    EXPECT_EQ(call(rec(0), "go confirmed").id, 2u);
    EXPECT_EQ(call(rec(0), "no confirmed").bits, 0x4u);
}

// The same confirmation runs over each scanned text: here over each parameter in turn.
TEST_F(Scans, ConfirmationSeesTheParameterItConfirms)
{
    PdModel m = one_record("probe", PD_FLAG_PARAMS);
    m.databases = {{"params", {pat("\\.php", 16, "/tmp/")}}};
    m.records[0].params_db = 0;
    load(m);
    params({"/var/a.php", "/tmp/b.php"});
    EXPECT_EQ(call(rec(0)).bits, 0x8 | B(16));
    params({"/var/a.php", "x/tmp/b.php"});
    EXPECT_EQ(call(rec(0)).bits, 0x8u);
}

// A two-entry confirm table where slot 1 is changed after building.
PdModel two_confirms()
{
    PdModel m = one_record("probe", PD_FLAG_DATA);
    m.databases = {{"data", {pat("one", 16, "one"), pat("two", 17, "two")}}};
    m.records[0].data_db = 0;
    return m;
}

TEST_F(Scans, ConfirmSlotsThatLeadNowhereAreIgnored)
{
    struct Case {
        const char *name;
        uint64_t slot1;  // written into confirm table slot 1
        uint64_t want_count;
    } cases[] = {
        {"a hole of zeros", 0, 2},
        {"a hole of ones", ~0ull, 2},
        {"an end of the table: beyond the count", 5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PdLayout l;
        std::string bytes = build_pd_database(two_confirms(), &l);
        ASSERT_EQ(l.confirm_offs.size(), 2u);
        store_u64(reinterpret_cast<uint8_t *>(&bytes[l.confirm_table_off + 8]), c.slot1);
        layout = l;
        load_bytes(bytes);
        ASSERT_EQ(pd_database_confirm_count, c.want_count);
        EXPECT_EQ(call(rec(0), "one").bits, 0x4 | B(16));
        EXPECT_EQ(call(rec(0), "two").bits, 0x4u);
        EXPECT_EQ(call(rec(0), "one two").bits, 0x4 | B(16));
    }
}

TEST_F(Scans, BitNumbersBeyondTheBitSetAreIgnored)
{
    PdModel m = two_confirms();
    m.records[0].suppress = {{17, {16}}};
    PdLayout l;
    std::string bytes = build_pd_database(m, &l);
    // Confirm entry 1 now sets bit 64 (just past one word); the suppression entry clears bit
    // 5000 instead of 17.
    store_u32(reinterpret_cast<uint8_t *>(&bytes[l.confirm_offs[1] + PD_CONF_BIT]), 64);
    uint64_t entry_list = l.record_offs[0] + PD_REC_ENTRY_OFFS;
    uint64_t sup = load_u64(reinterpret_cast<const uint8_t *>(&bytes[entry_list]));
    store_u32(reinterpret_cast<uint8_t *>(&bytes[sup + PD_SUP_BIT]), 5000);
    layout = l;
    load_bytes(bytes);
    ASSERT_EQ(load_i32(pd_database_map + PD_HDR_BIT_WORDS), 1);
    EXPECT_EQ(call(rec(0), "two").bits, 0x4u);
    // The suppression entry still fires (clearing bit 0x2, which is not set here) and leaves
    // bit 16 alone.
    EXPECT_EQ(call(rec(0), "one two").bits, 0x4 | B(16));
}

TEST_F(Scans, NoScratchSpaceMeansNoMatches)
{
    PdModel m = five_scans(PD_FLAG_DATA | PD_FLAG_PARAMS);
    m.records[0].candidates = {cand(1, {})};
    load(m);
    params({"hit"});
    hs_scratch_t *scratch = pd_database_scratch;
    pd_database_scratch = nullptr;
    Outcome o = call(rec(0), "hit");
    pd_database_scratch = scratch;
    EXPECT_EQ(o.id, 1u);  // the empty mask still fits
    m.records[0].candidates = {cand(1, {16})};
    load(m);
    scratch = pd_database_scratch;
    pd_database_scratch = nullptr;
    o = call(rec(0), "hit");
    pd_database_scratch = scratch;
    EXPECT_EQ(o.id, 0u);
    EXPECT_EQ(o.bits, 0xcu);
}

TEST_F(Scans, NothingMappedReturnsNullAndZero)
{
    load(five_scans(PD_FLAG_DATA));
    const uint64_t r = layout.record_offs[0];
    std::string copy(reinterpret_cast<const char *>(pd_database_map), pd_database_len);
    zarn_pd_database_deinit();
    uint64_t bits = kUnwritten;
    EXPECT_EQ(match_rules(reinterpret_cast<const uint8_t *>(copy.data()) + r, "hit", 3, 0, 0, &bits), nullptr);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(match_rules(nullptr, "hit", 3, 0, 0, nullptr), nullptr);
}

}  // namespace
