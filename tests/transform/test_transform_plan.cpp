// Chains run through a plan against the same chains run step by step: the plan skips steps
// and reuses texts, so every answer (text, length, refusal) must be the step-by-step one,
// and two results given the same key must be the same text.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/detect/transform.h"
#include "core/detect/transform_plan.h"

namespace {

// The byte classes each skip depends on, alone and at the edges: a step may be skipped only
// when it would give its input back.
const std::vector<std::string> kInputs = {
    "",
    ".",
    "..",
    "./",
    "/",
    "//",
    "a/./b/../c",
    "/etc/passwd",
    "..\\..\\boot.ini",
    "plain words only",
    "two  spaces",
    "space /before slash",
    "space (before paren",
    "trailing space ",
    "UPPER case",
    "100%",
    "%2e%2e%2f",
    "%u002e%uFF0F",
    "a+b",
    "&amp;&#x41;&#66",
    "&",
    std::string("nul\0byte", 8),
    "tab\there",
    "nbsp\xa0here",
    "\xc0\xae\xc0\xae/",
    "\xe2\x80\xa8",
    "caf\xc3\xa9",
    "/*comment*/x",
    "/ *not a comment",
    "*/",
    "\\x41\\n\\",
    "c^ommand /c dir",
    "w'h'o'am'i",
    "ls;id,pwd",
    "system  (\"ID\")",
    "<?php eval($_GET['x']); ?>",
    "http://example.com/a?b=c&d=e",
    "john.smith@example.org",
};

std::string step_by_step(const std::vector<uint8_t> &chain, const std::string &in, size_t cap, bool *null_out)
{
    std::vector<char> a(cap), b(cap);
    size_t n = 0;
    const char *t = zarn_transform_chain(chain.data(), chain.size(), in.data(), in.size(), a.data(), b.data(), cap, &n);
    *null_out = t == nullptr;
    return t ? std::string(t, n) : std::string();
}

// Runs every chain over every input through one plan per input (so later chains reuse the
// texts of earlier ones) and compares each answer with the step-by-step one.
void check_chains(const std::vector<std::vector<uint8_t>> &chains, const std::vector<std::string> &inputs,
                  size_t arena_size, size_t cap)
{
    for (const std::string &in : inputs) {
        std::vector<char> arena(arena_size), a(cap), b(cap);
        zarn_tplan plan;
        zarn_tplan_init(&plan, arena_size ? arena.data() : nullptr, arena_size);
        std::map<uint64_t, std::string> by_key;
        for (const std::vector<uint8_t> &chain : chains) {
            bool want_null = false;
            std::string want = step_by_step(chain, in, cap, &want_null);
            size_t n = 0;
            uint64_t key = 0;
            const char *got =
                zarn_tplan_chain(&plan, 7, chain.data(), chain.size(), in.data(), in.size(), a.data(), b.data(), cap,
                                 &n, &key);
            std::string where = "input \"" + in + "\" chain";
            for (uint8_t id : chain)
                where += std::string(" ") + (zarn_transform_name(id) ? zarn_transform_name(id) : "?");
            ASSERT_EQ(got == nullptr, want_null) << where;
            if (!got)
                continue;
            ASSERT_EQ(std::string(got, n), want) << where;
            if (key == ZARN_TPLAN_NO_KEY)
                continue;
            auto [it, fresh] = by_key.emplace(key, want);
            ASSERT_TRUE(fresh || it->second == want) << where << ": key shared with a different text";
        }
    }
}

std::vector<std::vector<uint8_t>> all_chains_up_to(size_t len)
{
    std::vector<std::vector<uint8_t>> out = {{}}, level = {{}};
    for (size_t l = 0; l < len; l++) {
        std::vector<std::vector<uint8_t>> next;
        for (const auto &c : level)
            for (int id = 1; id < ZARN_T_COUNT; id++) {
                auto d = c;
                d.push_back((uint8_t)id);
                next.push_back(d);
            }
        out.insert(out.end(), next.begin(), next.end());
        level = next;
    }
    return out;
}

TEST(TransformPlan, KeepsOnlyWhatAStepGivesBack)
{
    // A skip is claimed for the classes of the input: the step must return the input.
    for (const std::string &in : kInputs) {
        uint32_t cls = zarn_transform_classes(in.data(), in.size());
        for (int id = 1; id < ZARN_T_COUNT; id++) {
            if (!zarn_transform_keeps(id, cls))
                continue;
            std::string out(zarn_transform_out_max(id, in.size()) + 1, '\0');
            out.resize(zarn_transform_apply(id, in.data(), in.size(), out.data()));
            EXPECT_EQ(out, in) << zarn_transform_name(id) << " claimed to keep \"" << in << "\"";
        }
    }
    // Unknown numbers keep nothing.
    EXPECT_FALSE(zarn_transform_keeps(0, 0));
    EXPECT_FALSE(zarn_transform_keeps(ZARN_T_COUNT, 0));
}

TEST(TransformPlan, EveryShortChainAsStepByStep)
{
    // Every chain of up to three steps, through a plan with room for all its texts, one with
    // room for a few (the rest made in the scratch buffers) and one without an arena.
    const auto chains = all_chains_up_to(3);
    check_chains(chains, kInputs, 1 << 16, 256);
    check_chains(chains, kInputs, 40, 256);
    check_chains(chains, kInputs, 0, 256);
}

TEST(TransformPlan, RandomLongChainsAndTexts)
{
    // Texts built from the bytes the steps act on, and chains up to the longest allowed.
    std::mt19937 rng(20261221);
    const std::string alphabet = std::string("%+uU0fF2eE/\\.*&#x;amp ,\"'^\t\nAZaz(") + '\0' + "\xa0\xc0\xae\xe2";
    std::vector<std::string> texts;
    for (int i = 0; i < 300; i++) {
        std::string t;
        for (size_t n = rng() % 24; n > 0; n--)
            t += alphabet[rng() % alphabet.size()];
        texts.push_back(t);
    }
    std::vector<std::vector<uint8_t>> chains;
    for (int i = 0; i < 60; i++) {
        std::vector<uint8_t> c;
        for (size_t n = rng() % (ZARN_TRANSFORM_CHAIN_MAX + 1); n > 0; n--)
            c.push_back((uint8_t)(1 + rng() % (ZARN_T_COUNT - 1)));
        chains.push_back(c);
    }
    check_chains(chains, texts, 4096, 256);
    check_chains(chains, texts, 64, 256);
}

TEST(TransformPlan, RefusalsAsStepByStep)
{
    // A step that could outgrow the buffers refuses the chain even where it would be skipped
    // (utf8toUnicode of pure ASCII), and so do unknown numbers and overlong chains.
    const std::string in(100, 'a');
    std::vector<std::vector<uint8_t>> chains = {
        {ZARN_T_UTF8_TO_UNICODE},
        {ZARN_T_LOWERCASE, ZARN_T_UTF8_TO_UNICODE},
        {0},
        {ZARN_T_COUNT},
        {ZARN_T_LOWERCASE, 200},
        std::vector<uint8_t>(ZARN_TRANSFORM_CHAIN_MAX + 2, ZARN_T_URL_DECODE),
    };
    check_chains(chains, {in}, 1024, 200);
    check_chains(chains, {in}, 1024, 400);

    // No text at all (null, length 0): a chain of steps still answers with a text of its
    // buffers, so the plan may not answer with the null input.
    char arena[256], a[64], b[64];
    zarn_tplan plan;
    zarn_tplan_init(&plan, arena, sizeof arena);
    const uint8_t chain[] = {ZARN_T_HTML_ENTITY_DECODE, ZARN_T_NORMALIZE_PATH};
    size_t n = 1;
    const char *t = zarn_tplan_chain(&plan, 0, chain, 2, nullptr, 0, a, b, sizeof a, &n, nullptr);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(TransformPlan, ASourceNumberReusedForAnotherTextSharesNothing)
{
    // The plan keys texts by source number; a second text under the same number must not be
    // given the first one's transformed texts.
    char arena[4096], a[256], b[256];
    zarn_tplan plan;
    zarn_tplan_init(&plan, arena, sizeof arena);
    const uint8_t chain[] = {ZARN_T_URL_DECODE, ZARN_T_LOWERCASE};
    const std::string first = "%41B", second = "%43D";
    size_t n = 0;
    uint64_t k1 = 0, k2 = 0;
    const char *t = zarn_tplan_chain(&plan, 3, chain, 2, first.data(), first.size(), a, b, sizeof a, &n, &k1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t, n), "ab");
    t = zarn_tplan_chain(&plan, 3, chain, 2, second.data(), second.size(), a, b, sizeof a, &n, &k2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t, n), "cd");
    EXPECT_EQ(k2, ZARN_TPLAN_NO_KEY);
}

}  // namespace
