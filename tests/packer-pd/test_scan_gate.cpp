// What the builder finds for a pattern's scan gate, checked against Hyperscan itself: over
// random texts built from the expression's own bytes, a text the gate keeps closed never
// matches. And how a database's patterns are grouped.
#include "pd/scan_gate.h"

#include <hs/hs.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace packer::pd;

namespace {

// Reads each char as unsigned, so that "\xff" becomes byte 255 and not a negative value where char
// is signed. Order and repeats in the string carry no meaning, since the result is a set.
ByteSet bytes(const std::string &s)
{
    ByteSet b;
    for (unsigned char c : s)
        b.add(c);
    return b;
}

int on_match(unsigned int, unsigned long long, unsigned long long, unsigned int, void *ctx)
{
    *static_cast<bool *>(ctx) = true;
    // A nonzero return makes Hyperscan stop the scan at the first match, which is enough for a yes
    // or no answer. hs_scan then reports termination instead of success.
    return 1;
}

struct Case {
    const char *name;
    std::string expr;
    unsigned flags;
    bool gated;
    std::string gate;  // the bytes, when gated
};

// The order of the bytes in an expected gate is free. For "[a-z]+\\(" the gate is the single
// needed "(" and not the 26 letters a match can start with.
const Case kCases[] = {
    {"a literal's first byte", "\\x24IFS", 0, true, "$"},
    {"alternatives' first bytes", "(?:;|\\||&&)\\s*id\\b", 0, true, ";|&"},
    {"caseless: both cases", "shadow", HS_FLAG_CASELESS, true, "sS"},
    {"an inline caseless letter has both cases", "(?i)x\\d", 0, true, "xX"},
    {"a byte every match needs, when rarer than the first", "[a-z]+\\(", HS_FLAG_DOTALL, true, "("},
    {"anchored: PCRE records no needed byte", "^abc\\(", 0, false, ""},
    {"an alternative start of text: what must follow", "(?:^|=)\\s*id", 0, true, "dD"},
    {"a line start under multiline: the byte it needs", "^x;", HS_FLAG_MULTILINE, true, ";"},
    {"of two ordinary gates the rarer bytes", "[a-c]x", 0, true, "xX"},
    {"prefilter mode is not the expression", "\\$\\(", HS_FLAG_PREFILTER, false, ""},
    {"UTF-8 mode", "\\$\\(", HS_FLAG_UTF8, false, ""},
    {"empty matches allowed", "\\$?", HS_FLAG_ALLOWEMPTY, false, ""},
    {"PCRE refuses it", "(?:\\$", 0, false, ""},
    {"bytes from 0x80 up", "\\xff\\xfe", 0, true, "\xff"},
    {"a class of separators", "[;\\n\\r`]\\s*\\w", 0, true, ";\n\r`"},
};

TEST(ScanGate, PatternGates)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::optional<ByteSet> g = pattern_gate(c.expr, c.flags);
        // ASSERT leaves the whole test, so the cases after a failing one are not tried. A wrong
        // byte set below only records a failure and goes on.
        ASSERT_EQ(g.has_value(), c.gated);
        if (g) {
            EXPECT_EQ(*g, bytes(c.gate));
        }
    }
}

// The property the matcher relies on, over Hyperscan's own answers: no text without a
// gate byte matches.
TEST(ScanGate, AClosedGateNeverHidesAMatch)
{
    // The fixed seed gives the same texts on every run, so a failure can be repeated. Adding or
    // reordering cases shifts the texts of those that follow.
    std::mt19937 rng(7);
    const std::string extra = "abcxyzXYZ019 ;|&$(){}<>`'\"=/\\.-_\n\r\t\xff\xfe";
    size_t closed = 0, matched = 0;
    for (const Case &c : kCases) {
        std::optional<ByteSet> g = pattern_gate(c.expr, c.flags);
        // Skipping here also keeps the expression with the unclosed group away from hs_compile,
        // which has to succeed below.
        if (!g)
            continue;
        SCOPED_TRACE(c.name);
        hs_database_t *db = nullptr;
        hs_compile_error_t *err = nullptr;
        ASSERT_EQ(hs_compile(c.expr.c_str(), c.flags, HS_MODE_BLOCK, nullptr, &db, &err), HS_SUCCESS);
        hs_scratch_t *scratch = nullptr;
        ASSERT_EQ(hs_alloc_scratch(db, &scratch), HS_SUCCESS);
        // These are the characters of the expression's source, not of its matches: "\\x24IFS"
        // gives a backslash, x, 2, 4, I, F and S, while the "$" it stands for comes from extra.
        const std::string alphabet = c.expr + extra;
        for (int i = 0; i < 4000; ++i) {
            std::string t;
            // Lengths run from 0 to 23. The empty text counts as closed, so it must not match
            // either. About one byte in eight is drawn from all 256 values.
            for (size_t n = rng() % 24; n > 0; --n)
                t += rng() % 8 ? alphabet[rng() % alphabet.size()] : (char)(rng() % 256);
            bool open = false;
            for (unsigned char ch : t)
                open = open || g->has(ch);
            bool hit = false;
            hs_scan(db, t.data(), (unsigned)t.size(), 0, scratch, on_match, &hit);
            matched += hit;
            if (!open) {
                closed++;
                // The check goes one way only: an open gate without a match is fine, as the gate
                // is a necessary condition and not a sufficient one.
                EXPECT_FALSE(hit) << t;
            }
        }
        hs_free_scratch(scratch);
        hs_free_database(db);
    }
    // Both kinds of text were met.
    EXPECT_GT(closed, 1000u);
    // Both totals run over all gated cases together. Without them the test could pass with no
    // closed text tried, or with no expression ever matching.
    EXPECT_GT(matched, 100u);
}

// The indices are positions in the input list. With nullopt the group has no gate.
GateGroup group_of(std::vector<size_t> which, std::optional<std::string> gate)
{
    GateGroup g;
    g.which = std::move(which);
    if (gate)
        g.gate = bytes(*gate);
    return g;
}

TEST(ScanGate, GroupsOfADatabase)
{
    std::string costly = "(?:;|\\|)\\s*(?:";
    for (int i = 0; i < 60; ++i)
        costly += "cmd" + std::to_string(i) + "|";
    // The loop leaves a trailing "|", and "id" fills that last alternative so it isn't empty.
    costly += "id)\\b";
    // The expression is 369 characters long. If the threshold grows past that, this stops the test
    // here instead of letting the split rows fail for an unclear reason.
    ASSERT_GE(costly.size(), kGateSplitChars);
    const std::string dollar = "\\$\\{IFS\\}", dot = "\\x2ehtaccess", word = "passwd", cheap = "\\$\\(.*\\)";
    struct Row {
        const char *name;
        std::vector<std::pair<const std::string *, bool>> patterns;  // expression, may be gated
        // Groups are compared in order, the gated one first. In the second row patterns 1 and 2
        // share the union of their bytes, and pattern 0 is left in an ungated group.
        std::vector<GateGroup> want;
    } rows[] = {
        {"every pattern gated: one group behind the union", {{&dollar, true}, {&dot, true}},
         {group_of({0, 1}, std::string("$."))}},
        {"a costly gated expression is split off", {{&word, true}, {&costly, true}, {&dollar, true}},
         {group_of({1, 2}, std::string(";|$")), group_of({0}, std::nullopt)}},
        {"punctuation of ordinary text keeps a split out", {{&word, true}, {&dot, true}},
         {group_of({0, 1}, std::nullopt)}},
        {"a cheap gated part is not worth a scan", {{&word, true}, {&cheap, true}, {&dollar, true}},
         {group_of({0, 1, 2}, std::nullopt)}},
        {"a prefiltered pattern is never gated", {{&dollar, false}, {&costly, true}},
         {group_of({1}, std::string(";|")), group_of({0}, std::nullopt)}},
        {"only a prefiltered pattern", {{&dollar, false}}, {group_of({0}, std::nullopt)}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<GateInput> in;
        for (const auto &[expr, may] : r.patterns)
            in.push_back({expr, 0, may});
        std::vector<GateGroup> got = gate_groups(in);
        // Has to be an ASSERT, because the loop indexes r.want by the size of got.
        ASSERT_EQ(got.size(), r.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].which, r.want[i].which) << i;
            EXPECT_EQ(got[i].gate, r.want[i].gate) << i;
        }
    }
}

}  // namespace
