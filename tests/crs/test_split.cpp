// An expression Hyperscan refuses whole (too long), scanned as the pieces of its alternation:
// PCRE on the whole expression and Hyperscan on the pieces must agree on every text.
#include <gtest/gtest.h>
#include <hs/hs.h>
#include <pcre.h>

#include <string>
#include <vector>

#include "crs_convert.h"

namespace {

// Words of 16 to 23 letters.
std::vector<std::string> words(size_t n)
{
    std::vector<std::string> out;
    uint64_t s = 12345;
    while (out.size() < n) {
        std::string w;
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        size_t len = 16 + (s >> 60) % 8;
        for (size_t k = 0; k < len; k++) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            w += (char)('a' + (s >> 40) % 26);
        }
        out.push_back(w);
    }
    return out;
}

// Every 64th word with the rule set's quote evasion between its letters, w[\\'"]*o[\\'"]*r...
std::string evasive(const std::string &w, size_t i)
{
    if (i % 64)
        return w;
    std::string out;
    for (size_t k = 0; k < w.size(); k++)
        out += (k ? "[\\\\'\"]*" : "") + std::string(1, w[k]);
    return out;
}

std::string alternation(const std::vector<std::string> &ws)
{
    std::string out;
    for (size_t i = 0; i < ws.size(); i++)
        out += (out.empty() ? "" : "|") + evasive(ws[i], i);
    return out;
}

const unsigned kFlags = HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH;

bool hs_whole(const std::string &e)
{
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile(e.c_str(), kFlags, HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
        hs_free_compile_error(err);
        return false;
    }
    hs_free_database(db);
    return true;
}

int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void *ctx)
{
    *static_cast<bool *>(ctx) = true;
    return 1;
}

TEST(SplitAlternation, PiecesMatchWhereTheWholeMatches)
{
    std::vector<std::string> ws = words(900);
    const std::string expr = "(?:^|[;&|])\\s*(?:" + alternation(ws) + ")\\b";
    ASSERT_FALSE(hs_whole(expr)) << "the test needs an expression Hyperscan refuses whole";
    std::vector<std::string> pieces;
    ASSERT_TRUE(crs::split_for_hyperscan(expr, kFlags, pieces));
    EXPECT_GT(pieces.size(), 1u);
    EXPECT_LE(pieces.size(), 64u);

    std::vector<const char *> exprs;
    std::vector<unsigned> flags, ids;
    for (const std::string &p : pieces) {
        exprs.push_back(p.c_str());
        flags.push_back(kFlags);
        ids.push_back(1);
    }
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    ASSERT_EQ(hs_compile_multi(exprs.data(), flags.data(), ids.data(), (unsigned)exprs.size(), HS_MODE_BLOCK, nullptr,
                               &db, &err),
              HS_SUCCESS);
    hs_scratch_t *scratch = nullptr;
    ASSERT_EQ(hs_alloc_scratch(db, &scratch), HS_SUCCESS);
    const char *perr = nullptr;
    int off = 0;
    pcre *re = pcre_compile(expr.c_str(), PCRE_DOTALL | PCRE_DOLLAR_ENDONLY, &perr, &off, nullptr);
    ASSERT_NE(re, nullptr) << perr;

    std::vector<std::string> texts = {"", "ls", ";", "a b c", "x;\n"};
    for (size_t i = 0; i < ws.size(); i += 2) {
        const std::string &w = ws[i];
        texts.push_back(w);                               // at the start
        texts.push_back("x; " + w + " -la");              // after a separator
        texts.push_back("x|" + w.substr(0, 1) + "'" + w.substr(1) + "\"");  // with quotes inside
        texts.push_back("x&" + w + "zz9");               // inside a longer word
        texts.push_back("word " + w);                     // no separator before it
        texts.push_back("x;" + w.substr(0, w.size() - 1));  // cut short
    }
    int matched = 0;
    for (const std::string &t : texts) {
        int ov[30];
        bool whole = pcre_exec(re, nullptr, t.data(), (int)t.size(), 0, 0, ov, 30) >= 0;
        bool any = false;
        ASSERT_NE(hs_scan(db, t.data(), (unsigned)t.size(), 0, scratch, on_match, &any), HS_INVALID);
        EXPECT_EQ(any, whole) << "'" << t << "'";
        matched += whole;
    }
    // Both answers occur, so the agreement means something.
    EXPECT_GT(matched, 50);
    EXPECT_LT(matched, (int)texts.size() - 50);
    pcre_free(re);
    hs_free_scratch(scratch);
    hs_free_database(db);
}

// Groups whose alternatives may not be taken apart: the split is refused rather than made
// wrong, and the caller falls back to a confirmed prefilter.
TEST(SplitAlternation, RefusesGroupsThatDoNotDistribute)
{
    const std::string alts = alternation(words(900));
    struct Row {
        const char *name;
        std::string expr;
    } rows[] = {
        {"repeated group", "x(?:" + alts + ")+y"},
        {"inside a repeated group", "(?:x(?:" + alts + ")y)*z"},
        {"inside a negative lookahead", "a(?!" + alts + ")"},
        {"inside a lookbehind", "(?<=q)(?:x|(?<!" + alts + ")y)"},
        {"back-reference", "(a)(?:" + alts + ")\\1"},
        {"inline switch before the alternatives", "(?:(?i)q|" + alts + ")"},
    };
    for (const Row &r : rows) {
        ASSERT_FALSE(hs_whole(r.expr)) << r.name;
        std::vector<std::string> pieces = {"left over"};
        EXPECT_FALSE(crs::split_for_hyperscan(r.expr, kFlags, pieces)) << r.name;
        EXPECT_TRUE(pieces.empty()) << r.name;
    }
}

}  // namespace
