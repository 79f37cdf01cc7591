// Database sets: a database compiled in parts is stored as the parts and a set naming them.
// Such a file loads with every part in the scratch space; a damaged set is refused whole, as
// a damaged database is.
#include "pd_fixture.h"

#include <algorithm>
#include <functional>
#include <vector>

using namespace pdl;

namespace {

uint64_t get64(const std::string &f, uint64_t off) { return load_u64(reinterpret_cast<const uint8_t *>(f.data()) + off); }
void put64(std::string &f, uint64_t off, uint64_t v) { store_u64(reinterpret_cast<uint8_t *>(f.data()) + off, v); }
void put32(std::string &f, uint64_t off, uint32_t v) { store_u32(reinterpret_cast<uint8_t *>(f.data()) + off, v); }

// The full model with every database of more than one pattern stored in parts of one.
std::string split_build(PdLayout *L) { return build_pd_database(full_model(), L, 0, 1); }

class DbSetTest : public LoaderTest {};

// Appends a copy of the set at database index 0 at an offset that is `mod` modulo 8, after a
// slot that ends the confirm table; returns the copy's offset.
uint64_t copy_of_set_at(std::string &f, const PdLayout &L, uint64_t mod)
{
    std::string copy = f.substr(L.db_offs[0], PD_DBSET_OFFS + 8 * L.db_part_offs[0].size());
    f.append(8, '\x01');
    while (f.size() % 8 != mod)
        f.push_back('\0');
    uint64_t at = f.size();
    f += copy;
    return at;
}

TEST_F(DbSetTest, APartedDatabaseIsASetOfListedParts)
{
    PdLayout L;
    std::string f = split_build(&L);
    ASSERT_EQ(L.db_part_offs[0].size(), 3u);  // the three parameter patterns
    EXPECT_TRUE(L.db_part_offs[1].empty());   // one pattern: stored as a database
    uint64_t set = L.db_offs[0];
    EXPECT_EQ(get64(f, set), PD_DBSET_MAGIC);
    EXPECT_EQ(load_u32(reinterpret_cast<const uint8_t *>(f.data()) + set + PD_DBSET_COUNT), 3u);
    EXPECT_EQ(get64(f, L.record_offs[0] + PD_REC_PARAMS_DB_OFF), set);
    // The list holds the parts, never the set.
    std::vector<uint64_t> listed;
    for (uint64_t at = L.scratch_dbs_off; PD_OFF_VALID(get64(f, at)); at += 8)
        listed.push_back(get64(f, at));
    for (uint64_t part : L.db_part_offs[0])
        EXPECT_NE(std::find(listed.begin(), listed.end(), part), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), set), listed.end());
    ASSERT_EQ(load_bytes(f), 1);
    EXPECT_NE(pd_database_scratch, nullptr);
    // Unsplit, the same model is the file it always was.
    EXPECT_EQ(build_pd_database(full_model(), nullptr, 0, kNeverSplit), build(full_model()));
}

TEST_F(DbSetTest, DamagedSetsAreRefused)
{
    PdLayout L;
    const std::string good = split_build(&L);
    const uint64_t set = L.db_offs[0];
    const uint64_t len = good.size();
    const uint64_t rec_field = L.record_offs[0] + PD_REC_PARAMS_DB_OFF;
    auto copy_of_set = [&](std::string &f, uint64_t mod) { return copy_of_set_at(f, L, mod); };
    {
        // The control: the same copy on an 8-byte boundary loads.
        std::string f = good;
        put64(f, rec_field, copy_of_set(f, 0));
        EXPECT_EQ(load_bytes(f), 1);
    }
    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
    };
    const Case cases[] = {
        {"no members", [&](std::string &f) { put32(f, set + PD_DBSET_COUNT, 0); }},
        {"more members than a set takes", [&](std::string &f) { put32(f, set + PD_DBSET_COUNT, PD_DBSET_MAX + 1); }},
        {"members running past the end", [&](std::string &f) { put32(f, set + PD_DBSET_COUNT, (uint32_t)(len / 8)); }},
        {"a member outside the file", [&](std::string &f) { put64(f, set + PD_DBSET_OFFS + 8, len + 64); }},
        {"a member that is not valid", [&](std::string &f) { put64(f, set + PD_DBSET_OFFS + 16, 0); }},
        {"a member that is a set", [&](std::string &f) { put64(f, set + PD_DBSET_OFFS, set); }},
        {"a member that is no database", [&](std::string &f) { put64(f, set + PD_DBSET_OFFS, L.record_offs[0]); }},
        {"a misaligned set", [&](std::string &f) { put64(f, rec_field, copy_of_set(f, 4)); }},
        {"a record naming the set's count field", [&](std::string &f) { put64(f, rec_field, set + PD_DBSET_COUNT); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        c.damage(bad);
        EXPECT_EQ(load_bytes(bad), 0);
        expect_unloaded(dir / "db");
    }
    // The undamaged one still loads after them.
    EXPECT_EQ(load_bytes(good), 1);
}

}  // namespace
