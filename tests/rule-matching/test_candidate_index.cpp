// The candidate index gives the same choice as the walk over every candidate: random pd
// models, random calls whose bits come from real scans, each call made once through the index
// and once with the index set aside, and the chooser itself over random bit sets.
#include "matching_fixture.h"

#include "pd/whitelist.h"

#include "core/foundation/loadstore.h"
#include "core/foundation/map.h"
#include "core/rules/pd_candidate_index.h"
#include "core/rules/pd_database.h"
#include "zarn/context.h"
#include "zarn/rules.h"

#include <random>
#include <set>

using namespace rmt;

namespace {

class CandidateIndex : public MatchingTest {
protected:
    void TearDown() override
    {
        wl_current_item = nullptr;
        zarn_free_rules_whitelist(&wl);
        zarn_free_wl_buffer();
        MatchingTest::TearDown();
    }
    map wl{};
};

// The bits a model draws from: a few of word 0 (fixed meanings included), and spans of the
// words after it, so masks cross words.
std::vector<uint32_t> bit_pool()
{
    std::vector<uint32_t> pool = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (uint32_t b = 16; b < 40; ++b)
        pool.push_back(b);
    for (uint32_t b = 62; b < 80; ++b)
        pool.push_back(b);
    for (uint32_t b = 128; b < 136; ++b)
        pool.push_back(b);
    return pool;
}

std::string token(uint32_t bit)
{
    return "#" + std::to_string(bit) + "#";
}

// Groups: always, key 5, key 6, id 0 (never by key), always with id 7.
const std::vector<PdGroup> kGroups = {{100, 1}, {5, 0}, {6, 0}, {0, 0}, {7, 1}};
const int32_t kKeys[] = {0, 5, 6, 7, 9};

struct RandomModel {
    PdModel model;
    std::vector<uint32_t> ids;  // every candidate id
};

PdRecord random_record(std::mt19937 &rng, size_t index, const std::vector<uint32_t> &pool, uint32_t &next_id,
                       std::vector<uint32_t> &ids, size_t max_candidates)
{
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    auto chance = [&](int percent) { return (int)pick(100) < percent; };
    static const uint64_t kFlags[] = {PD_FLAG_DATA, PD_FLAG_PARAMS, PD_FLAG_SCRIPT, PD_FLAG_MAIL};
    PdRecord r = record(index == 0 && chance(50) ? "mail" : "probe" + std::to_string(index), PD_FLAG_PARAM0);
    for (uint64_t f : kFlags)
        if (chance(50))
            r.flags |= f;
    r.param0_db = 0;
    if (r.flags & PD_FLAG_DATA)
        r.data_db = 0;
    size_t nsup = pick(3);
    for (size_t i = 0; i < nsup; ++i) {
        PdSuppression s;
        s.bit = pool[pick(pool.size())];
        for (size_t k = pick(3); k > 0; --k)
            s.mask.push_back(pool[pick(pool.size())]);
        r.suppress.push_back(s);
    }
    size_t ncand = 1 + pick(max_candidates);
    for (size_t i = 0; i < ncand; ++i) {
        // Ids repeat now and then, so a whitelisted id can cover several candidates.
        uint32_t id = !ids.empty() && chance(10) ? ids[pick(ids.size())] : next_id++;
        ids.push_back(id);
        std::vector<uint32_t> mask;
        size_t nbits = pick(100) < 8 ? 0 : 1 + pick(4);
        for (size_t k = 0; k < nbits; ++k)
            mask.push_back(pool[pick(pool.size())]);
        std::optional<size_t> group = chance(5) ? std::nullopt : std::optional<size_t>(pick(kGroups.size()));
        r.candidates.push_back(cand(id, mask, (int32_t)pick(5) - 2, group));
    }
    return r;
}

RandomModel random_model(std::mt19937 &rng, size_t max_candidates)
{
    const std::vector<uint32_t> pool = bit_pool();
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    RandomModel rm;
    PdModel &m = rm.model;
    m.signature = 7;
    m.bit_words = 3;
    m.groups = kGroups;
    m.initial_bits = {1};
    for (size_t k = pick(4); k > 0; --k)
        m.initial_bits.push_back(pool[pick(pool.size())]);
    HsDatabase tokens{"tokens", {}};
    for (uint32_t b : pool)
        tokens.patterns.push_back(pat(token(b), b));
    m.databases = {tokens};
    uint32_t next_id = 1000;
    size_t nrec = 1 + pick(3);
    for (size_t i = 0; i < nrec; ++i)
        m.records.push_back(random_record(rng, i, pool, next_id, rm.ids, max_candidates));
    m.rinit = random_record(rng, nrec, pool, next_id, rm.ids, max_candidates);
    return rm;
}

// A text holding the tokens of a random few bits of the pool.
std::string random_tokens(std::mt19937 &rng, size_t most)
{
    const std::vector<uint32_t> pool = bit_pool();
    std::string text;
    size_t n = std::uniform_int_distribution<size_t>(0, most)(rng);
    for (size_t i = 0; i < n; ++i)
        text += token(pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)]);
    return text;
}

// match_rules with the loaded index set aside, so the matcher walks every candidate.
const uint8_t *match_linear(const uint8_t *record, const std::string &subject, int32_t level, int32_t key,
                            uint64_t *bits_out)
{
    pd_cand_index saved = pd_database_cand_index;
    pd_database_cand_index = pd_cand_index{0, 0, nullptr};
    const uint8_t *chosen = match_rules(record, subject.data(), subject.size(), level, key, bits_out);
    pd_database_cand_index = saved;
    return chosen;
}

TEST_F(CandidateIndex, SameChoiceAsTheWalkOverRandomModels)
{
    const size_t kSizes[] = {4, 40, 300};
    size_t fits = 0, misses = 0;
    for (uint32_t seed = 1; seed <= 90; ++seed) {
        SCOPED_TRACE("model seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        RandomModel rm = random_model(rng, kSizes[seed % 3]);
        load(rm.model);
        ASSERT_EQ(pd_database_cand_index.record_count, rm.model.records.size() + 1);

        // Half the models run under a whitelist holding a few of their ids.
        wl_current_item = nullptr;
        zarn_free_rules_whitelist(&wl);
        zarn_free_wl_buffer();
        if (seed % 2) {
            std::vector<uint32_t> listed;
            for (size_t k = 1 + rng() % 6; k > 0; --k)
                listed.push_back(rm.ids[rng() % rm.ids.size()]);
            std::set<uint32_t> sorted(listed.begin(), listed.end());
            std::string path = root / ("wl" + std::to_string(seed));
            zt::write_file(path, build_rules_whitelist({4, {{"/site/a.php", {sorted.begin(), sorted.end()}}}}));
            zarn_read_whitelist_from_file2(&wl, path.c_str(), -1);
            zarn_set_cur_php_fname("/site/a.php", &wl, 1);
        } else {
            script("/site/a.php");
        }

        for (int c = 0; c < 60; ++c) {
            SCOPED_TRACE("call " + std::to_string(c));
            size_t which = rng() % (rm.model.records.size() + 1);
            const uint8_t *record = which == rm.model.records.size() ? rinit_rec() : rec(which);
            std::string subject = random_tokens(rng, 12);
            params({random_tokens(rng, 16)});
            int32_t level = (int32_t)(rng() % 5) - 2;
            int32_t key = kKeys[rng() % 5];

            uint64_t want_bits = kUnwritten, got_bits = kUnwritten;
            const uint8_t *want = match_linear(record, subject, level, key, &want_bits);
            const uint8_t *got = match_rules(record, subject.data(), subject.size(), level, key, &got_bits);
            ASSERT_EQ(got, want);
            ASSERT_EQ(got_bits, want_bits);
            ++(want ? fits : misses);
        }
    }
    // The calls exercise both outcomes, not only one.
    EXPECT_GT(fits, 500u);
    EXPECT_GT(misses, 500u);
}

// The chooser over bit sets drawn at random, including bits no scan could set together and
// bits beyond what any mask uses.
TEST_F(CandidateIndex, ChooserAgreesOnRandomBitSets)
{
    for (uint32_t seed = 100; seed < 130; ++seed) {
        SCOPED_TRACE("model seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        RandomModel rm = random_model(rng, seed % 2 ? 500 : 20);
        load(rm.model);
        const uint8_t *base = pd_database_map;
        const uint32_t words = pd_database_cand_index.words;
        ASSERT_EQ(words, 3u);
        std::vector<const uint8_t *> records = {rinit_rec()};
        for (size_t i = 0; i < rm.model.records.size(); ++i)
            records.push_back(rec(i));
        for (const uint8_t *record : records) {
            const pd_cand_record_index *ri = pd_cand_index_find(&pd_database_cand_index, base, record);
            ASSERT_NE(ri, nullptr);
            const uint8_t *slots = base + ri->slots_off;
            for (int c = 0; c < 300; ++c) {
                // Dense, sparse and all-set sets.
                uint64_t bits[3];
                for (uint64_t &w : bits) {
                    uint64_t r = ((uint64_t)rng() << 32) | rng();
                    int kind = c % 3;
                    w = kind == 0 ? r : kind == 1 ? r & ((uint64_t)rng() << 32 | rng()) & ((uint64_t)rng() << 32 | rng()) : ~0ull;
                }
                int32_t level = (int32_t)(rng() % 5) - 2;
                int32_t key = kKeys[rng() % 5];
                ASSERT_EQ(pd_cand_choose_indexed(base, ri, bits, words, level, key),
                          pd_cand_choose_linear(base, slots, bits, words, level, key))
                    << "call " << c;
            }
        }
    }
}

// A list of keys chosen in one walk, through the index and over the slots, answers as the
// keys chosen one by one in list order: the first key with a candidate, and its candidate.
TEST_F(CandidateIndex, KeyListChoiceAgreesWithKeyByKey)
{
    const int32_t pool[] = {0, 5, 6, 7, 9, -1, 100};
    size_t later_keys = 0;
    for (uint32_t seed = 200; seed < 220; ++seed) {
        SCOPED_TRACE("model seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        RandomModel rm = random_model(rng, seed % 2 ? 500 : 20);
        load(rm.model);
        const uint8_t *base = pd_database_map;
        const uint32_t words = pd_database_cand_index.words;
        std::vector<const uint8_t *> records = {rinit_rec()};
        for (size_t i = 0; i < rm.model.records.size(); ++i)
            records.push_back(rec(i));
        for (const uint8_t *record : records) {
            const pd_cand_record_index *ri = pd_cand_index_find(&pd_database_cand_index, base, record);
            ASSERT_NE(ri, nullptr);
            const uint8_t *slots = base + ri->slots_off;
            for (int c = 0; c < 200; ++c) {
                uint64_t bits[3];
                for (uint64_t &w : bits) {
                    uint64_t r = ((uint64_t)rng() << 32) | rng();
                    w = c % 2 ? r : r & (((uint64_t)rng() << 32) | rng());
                }
                int32_t level = (int32_t)(rng() % 5) - 2;
                std::vector<int32_t> keys(1 + rng() % 5);
                for (int32_t &k : keys)
                    k = pool[rng() % (sizeof pool / sizeof pool[0])];
                int32_t want_key = -1;
                const uint8_t *want = nullptr;
                for (size_t k = 0; k < keys.size() && !want; ++k) {
                    want = pd_cand_choose_linear(base, slots, bits, words, level, keys[k]);
                    if (want)
                        want_key = (int32_t)k;
                }
                later_keys += want_key > 0;
                for (const pd_cand_record_index *index : {ri, (const pd_cand_record_index *)nullptr}) {
                    const uint8_t *got = reinterpret_cast<const uint8_t *>(1);
                    int32_t got_key = pd_cand_choose_keys(base, index, slots, bits, words, level, keys.data(),
                                                          (int32_t)keys.size(), &got);
                    ASSERT_EQ(got_key, want_key) << "call " << c << (index ? ", indexed" : ", over the slots");
                    ASSERT_EQ(got, want) << "call " << c << (index ? ", indexed" : ", over the slots");
                }
            }
        }
    }
    EXPECT_GT(later_keys, 100u);
}

TEST_F(CandidateIndex, AnchorsLeaveOutTheBitsEveryCallHas)
{
    // Bit 16 is initial, bit 0x4 comes from the record's data flag: neither may anchor, so a
    // candidate of only those bits is tested on every call, and one with a rare bit as well
    // is listed under that bit.
    PdModel m = one_record("probe", PD_FLAG_DATA | PD_FLAG_PARAM0);
    m.initial_bits = {1, 16};
    m.databases = {{"letters", {pat("a", 17), pat("b", 18)}}};
    m.records[0].param0_db = 0;
    m.records[0].candidates = {cand(1, {16, 2}), cand(2, {16, 17, 18}), cand(3, {17}), cand(4, {}),
                               cand(5, {18, 17}, 0, std::nullopt)};
    load(m);
    const pd_cand_record_index *ri = pd_cand_index_find(&pd_database_cand_index, pd_database_map, rec(0));
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(ri->count, 5u);
    ASSERT_EQ(ri->always_count, 2u);
    EXPECT_EQ(ri->always[0], 0u);
    EXPECT_EQ(ri->always[1], 3u);
    // 17 is in two usable masks, 18 in one; a candidate without a group anchors nothing.
    ASSERT_EQ(pd_database_cand_index.words, 1u);
    EXPECT_EQ(ri->anchor_mask[0], (1ull << 17) | (1ull << 18));
    struct Case {
        const char *name;
        std::string letters;
        uint32_t want;
    } cases[] = {
        {"only the bits every call has", "", 1},
        {"rare bits too", "ab", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        params({c.letters});
        EXPECT_EQ(call(rec(0), "x").id, c.want);
    }
    // Without the data flag's bit the first candidate cannot fit; the listed ones then decide.
    m.records[0].flags = PD_FLAG_PARAM0;
    load(m);
    params({"ab"});
    EXPECT_EQ(call(rec(0)).id, 2u);
    params({"a"});
    EXPECT_EQ(call(rec(0)).id, 3u);
    params({""});
    EXPECT_EQ(call(rec(0)).id, 4u);
}

TEST_F(CandidateIndex, ReleasedWithTheDatabase)
{
    PdModel m = one_record("probe", PD_FLAG_PARAM0);
    m.records[0].candidates = {cand(1, {16})};
    m.records.push_back(record("other", 0));
    load(m);
    EXPECT_EQ(pd_database_cand_index.record_count, 2u);
    // A record the index does not hold (none of the database's) is not found.
    EXPECT_EQ(pd_cand_index_find(&pd_database_cand_index, pd_database_map, pd_database_map + 8), nullptr);
    zarn_pd_database_deinit();
    EXPECT_EQ(pd_database_cand_index.record_count, 0u);
    EXPECT_EQ(pd_database_cand_index.records, nullptr);
}

}  // namespace
