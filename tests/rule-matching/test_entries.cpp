// Suppression entries and the choice of a candidate: order, groups by key or always, levels,
// the whitelist of the current script, and what bits_out receives when nothing fits.
#include "matching_fixture.h"

#include "pd/whitelist.h"

#include "core/foundation/loadstore.h"
#include "core/foundation/map.h"
#include "zarn/context.h"
#include "zarn/rules.h"

using namespace rmt;

namespace {

// Gives the value of one bit of word 0, the only word that call() hands back. The bit must stay
// below 64, since a wider shift of a 64-bit value is undefined.
constexpr uint64_t B(uint32_t bit)
{
    return 1ull << bit;
}

class Entries : public MatchingTest {};

// Parameter 0 sets bit 16 for each letter a..e it holds (a = 16, ..., e = 20).
PdModel letters_model()
{
    PdModel m = one_record("probe", PD_FLAG_PARAM0);
    // Bit 1 is set before anything is scanned, so it shows up as 0x2 in expected words: "a" alone
    // gives 0x2 | B(16), which is 0x10002.
    m.initial_bits = {1};
    m.databases = {{"letters", {pat("a", 16), pat("b", 17), pat("c", 18), pat("d", 19), pat("e", 20)}}};
    // An index into m.databases, so "letters" has to stay first in that list.
    m.records[0].param0_db = 0;
    return m;
}

// The records here have no candidates, so nothing is returned and the word after suppression comes
// back through bits_out. An entry {bit, mask} fires when every bit of its mask is set. It then
// clears its own bit and bit 1 too, which is why 0x2 is missing from the results where something
// fired. For "ab" with {16, {17}}, bits 1, 16 and 17 are set and only B(17) remains.
TEST_F(Entries, SuppressionEntriesInOrder)
{
    struct Case {
        const char *name;
        std::vector<PdSuppression> suppress;
        std::string letters;
        uint64_t want;
    } cases[] = {
        {"none fires", {{16, {17}}}, "a", 0x2 | B(16)},
        {"one fires", {{16, {17}}}, "ab", B(17)},
        {"it may clear a bit of its own mask", {{16, {16}}}, "a", 0},
        {"a later entry sees the earlier clear", {{16, {17}}, {18, {16}}}, "abc", B(17) | B(18)},
        {"an earlier entry does not see a later clear", {{18, {16}}, {16, {17}}}, "abc", B(17)},
        {"a chain", {{16, {17}}, {17, {18}}, {18, {19}}}, "abcd", B(19)},
        {"an entry with an empty mask always fires", {{20, {}}}, "e", 0},
        {"a mask of several bits", {{16, {17, 18}}}, "ab", 0x2 | B(16) | B(17)},
        {"several bits all present", {{16, {17, 18}}}, "abc", B(17) | B(18)},
        {"bit 1 itself in a mask", {{16, {1}}}, "a", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PdModel m = letters_model();
        m.records[0].suppress = c.suppress;
        load(m);
        params({c.letters});
        EXPECT_EQ(call(rec(0)).bits, c.want);
    }
}

// Letter a alone leaves bit 16 for candidate 1. With "ab", bit 17 clears bit 16 first, so
// candidate 2 is the answer; a choice made before suppression would give 1. With "c" the entry
// does not fire, so 0x2 survives beside B(18).
TEST_F(Entries, SuppressionBeforeCandidates)
{
    PdModel m = letters_model();
    m.records[0].suppress = {{16, {17}}};
    m.records[0].candidates = {cand(1, {16}), cand(2, {17})};
    load(m);
    params({"a"});
    EXPECT_EQ(call(rec(0)).id, 1u);
    params({"ab"});
    EXPECT_EQ(call(rec(0)).id, 2u);
    params({"c"});
    Outcome o = call(rec(0));
    EXPECT_EQ(o.id, 0u);
    EXPECT_EQ(o.bits, 0x2 | B(18));
}

// A candidate is taken when its group is open, its level is at least the asked one and all its
// mask bits are set; the first such candidate in list order wins. The last argument of cand() is
// an index into the groups, not a key: cand(1, {16}, 0, 1) belongs to the group with id 5, so key
// 5 selects it.
TEST_F(Entries, CandidatesByGroupLevelAndMask)
{
    // Groups: 0 always, 1 key 5, 2 key 6, 3 id 0 (never by key).
    struct Case {
        const char *name;
        std::vector<PdCandidate> candidates;
        std::string letters;
        int32_t level, key;
        uint32_t want;
    } cases[] = {
        {"first whose mask fits", {cand(1, {16, 17}), cand(2, {16}), cand(3, {})}, "a", 0, 0, 2},
        {"order decides, not specificity", {cand(1, {16}), cand(2, {16, 17})}, "ab", 0, 0, 1},
        {"empty mask", {cand(1, {})}, "", 0, 0, 1},
        {"no mask fits", {cand(1, {18}), cand(2, {16, 19})}, "ab", 0, 0, 0},
        {"mask in a later word", {cand(1, {16, 100}), cand(2, {16})}, "a", 0, 0, 2},
        {"group by key", {cand(1, {16}, 0, 1), cand(2, {16}, 0, 2)}, "a", 0, 6, 2},
        {"key of the first group", {cand(1, {16}, 0, 1), cand(2, {16}, 0, 2)}, "a", 0, 5, 1},
        {"key fits no group", {cand(1, {16}, 0, 1), cand(2, {16}, 0, 2)}, "a", 0, 7, 0},
        {"key 0 takes only always", {cand(1, {16}, 0, 1), cand(2, {16}, 0, 0)}, "a", 0, 0, 2},
        {"a group of id 0 is not taken by key 0", {cand(1, {16}, 0, 3), cand(2, {16}, 0, 0)}, "a", 0, 0, 2},
        {"always whatever the key", {cand(1, {16}, 0, 0)}, "a", 0, 9, 1},
        {"no group never", {cand(1, {16}, 0, std::nullopt), cand(2, {16})}, "a", 0, 0, 2},
        {"no group even with an empty mask", {cand(1, {}, 0, std::nullopt)}, "a", 0, 0, 0},
        {"level below the asked one", {cand(1, {16}, 2), cand(2, {16}, 3)}, "a", 3, 0, 2},
        {"level above", {cand(1, {16}, 4)}, "a", 3, 0, 1},
        {"level equal", {cand(1, {16}, 3)}, "a", 3, 0, 1},
        {"negative levels", {cand(1, {16}, -2), cand(2, {16}, -1)}, "a", -1, 0, 2},
        {"a fitting group and level but no mask", {cand(1, {17}, 9)}, "a", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PdModel m = letters_model();
        // Replaces the single group of one_record. The second number of a pair marks a group as
        // always on, so index 0, the default of cand(), is open under each key tried.
        m.groups = {{100, 1}, {5, 0}, {6, 0}, {0, 0}};
        m.records[0].candidates = c.candidates;
        load(m);
        params({c.letters});
        Outcome o = call(rec(0), "", c.level, c.key);
        EXPECT_EQ(o.id, c.want);
    }
}

// Both candidates fit on letter a, so the returned id shows how many were skipped: 51 for none, 52
// for the first, 0 for both. Version 4 lists id 0 to cover every rule, while version 3 does so
// with an empty list.
TEST_F(Entries, WhitelistedCandidatesAreSkipped)
{
    struct Case {
        const char *name;
        unsigned version;
        std::vector<WhitelistEntry> entries;
        std::string script;
        uint32_t want;
    } cases[] = {
        {"not listed", 4, {{"/site/a.php", {7}}}, "/site/a.php", 51},
        {"first skipped", 4, {{"/site/a.php", {51}}}, "/site/a.php", 52},
        {"both skipped", 4, {{"/site/a.php", {52, 51}}}, "/site/a.php", 0},
        {"another script's item", 4, {{"/site/b.php", {51}}}, "/site/a.php", 51},
        {"every rule", 4, {{"/site/a.php", {0}}}, "/site/a.php", 0},
        {"the global entry", 4, {{"", {51}}}, "/site/a.php", 52},
        {"version 3", 3, {{"/site/a.php", {51}}}, "/site/a.php", 52},
        {"version 3 every rule", 3, {{"/site/a.php", {}}}, "/site/a.php", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PdModel m = letters_model();
        m.records[0].candidates = {cand(51, {16}), cand(52, {16})};
        load(m);
        // The pointer difference is the index of the case, which gives each case a file of its
        // own: wl0, wl1 and so on.
        std::string path = root / (std::string("wl") + std::to_string(&c - cases));
        zt::write_file(path, build_rules_whitelist({c.version, c.entries}));
        map wl{};
        zarn_read_whitelist_from_file2(&wl, path.c_str(), -1);
        ASSERT_EQ(wl_api_ver, c.version);
        zarn_set_cur_php_fname(c.script.c_str(), &wl, 1);
        params({"a"});
        EXPECT_EQ(call(rec(0)).id, c.want);
        // wl lives for one iteration only, so the global current item is reset before the list is
        // freed and must not carry over into the next case.
        wl_current_item = nullptr;
        zarn_free_rules_whitelist(&wl);
        zarn_free_wl_buffer();
    }
}

TEST_F(Entries, TheRequestInitRecordAndRecordsWithoutEntries)
{
    PdModel m = letters_model();
    m.initial_bits = {1, 30};
    PdRecord rinit;
    rinit.flags = PD_FLAG_SCRIPT;
    m.databases.push_back({"script", {pat("^/tmp/", 21)}});
    // Index 1 is the "script" database just appended after "letters".
    rinit.script_db = 1;
    rinit.candidates = {cand(120001, {21})};
    m.rinit = rinit;
    m.records.push_back(record("empty", 0));
    load(m);
    script("/tmp/x.php");
    EXPECT_EQ(call(rinit_rec()).id, 120001u);
    script("/var/x.php");
    // Bit 4 (0x10) is neither an initial bit nor set by the pattern, which does not match /var; it
    // comes from the record's script flag.
    EXPECT_EQ(call(rinit_rec()).bits, 0x2 | 0x10 | B(30));
    // Flags 0 and no entries: the initial word 0.
    EXPECT_EQ(call(rec(1), "abc").bits, 0x2 | B(30));
}

// With no place to store the bits, a miss is still reported as null and a hit as a pointer. Letter
// b sets bit 17, which the candidate does not ask for.
TEST_F(Entries, BitsOutMayBeNull)
{
    PdModel m = letters_model();
    m.records[0].candidates = {cand(1, {16})};
    load(m);
    params({"b"});
    EXPECT_EQ(match_rules(rec(0), "", 0, 0, 0, nullptr), nullptr);
    params({"a"});
    const uint8_t *e = match_rules(rec(0), "", 0, 0, 0, nullptr);
    ASSERT_NE(e, nullptr);
    // The result points into the loaded database itself, at the second 8-byte offset stored from
    // PD_REC_ENTRY_OFFS on, so it is usable only while that database stays loaded.
    EXPECT_EQ(e, pd_database_map + load_u64(rec(0) + PD_REC_ENTRY_OFFS + 8));
}

}  // namespace
