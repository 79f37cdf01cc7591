// The two counter tables: where ids land, probing past taken slots and past the last slot,
// the 1024-item limit, first-counted order, the reading functions' edges and id 0.
#include "counters_test_util.h"

#include <algorithm>
#include <climits>
#include <set>

using namespace ct;

namespace {

constexpr uint64_t kMs = 1000000;

struct HomeCase {
    const char *name;
    uint32_t id;
    uint32_t slot;
};

const HomeCase kHomes[] = {
    {"id 1", 1, 386}, {"id 2", 2, 385}, {"id 3", 3, 384}, {"id 301", 301, 174}, {"id 400", 400, 121},
};

TEST(CounterSlot, HomeSlotsOfKnownIds)
{
    for (const HomeCase &c : kHomes)
        EXPECT_EQ(counter_slot_of(c.id), c.slot) << c.name;
}

TEST(CounterSlot, EveryHomeSlotIsInsideTheTable)
{
    std::set<uint32_t> seen;
    for (uint32_t id : {0u, 1u, 0xFFFFu, 0x10000u, 0x5128012Du, 0xFED3AED7u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_LT(counter_slot_of(id), 1024u) << id;
    for (uint32_t id = 1; id <= 200000; id++)
        seen.insert(counter_slot_of(id));
    EXPECT_EQ(seen.size(), 1024u) << "some slot is never anyone's home";
}

// Filling a table shows where slot 0 lies (the lowest item address), so the ids counted first
// can be checked at their absolute slots; every slot is claimed exactly once.
TEST_P(TableCounters, KnownIdsLandAtTheirSlotsAndAFullTableUsesEverySlot)
{
    const Table &t = *GetParam();
    for (const HomeCase &c : kHomes)
        ASSERT_EQ(t.add(c.id, now()), 1) << c.name;
    for (uint32_t id = 1000; t.items() < 1024; id++)
        ASSERT_EQ(t.add(id, now()), 1) << id;

    std::set<const counter_item *> items;
    for (int i = 0; i < 1024; i++)
        items.insert(t.index(i));
    ASSERT_EQ(items.size(), 1024u);
    const counter_item *base = *items.begin();
    EXPECT_EQ(*items.rbegin() - base, 1023) << "items are not one table of 1024 slots";
    for (const HomeCase &c : kHomes) {
        counter_item *item = find(t, c.id);
        ASSERT_NE(item, nullptr) << c.name;
        EXPECT_EQ(item - base, (ptrdiff_t)c.slot) << c.name;
    }
    // Ids 3, 2 and 1 sit side by side.
    EXPECT_EQ(find(t, 2) - find(t, 3), 1);
    EXPECT_EQ(find(t, 1) - find(t, 3), 2);
}

struct ProbeCase {
    const char *name;
    std::vector<uint32_t> homes;  // home slot of each id, in counting order
    std::vector<uint32_t> slots;  // where each lands
};

const ProbeCase kProbes[] = {
    {"same home", {500, 500, 500}, {500, 501, 502}},
    {"pushed past a neighbour's own slot", {500, 501, 500, 501}, {500, 501, 502, 503}},
    {"a neighbour arriving later moves on", {500, 500, 501}, {500, 501, 502}},
    {"past slot 1023 to slot 0", {1023, 1023, 1023}, {1023, 0, 1}},
    {"wrap skips a taken slot 0", {0, 1023, 1023, 1023}, {0, 1023, 1, 2}},
    {"run from 1022 over the end", {1022, 1022, 1023, 1022}, {1022, 1023, 0, 1}},
    {"a run over several homes", {384, 384, 385}, {384, 385, 386}},
};

// The table is empty at the start, so the first id lands at its home slot, which fixes slot 0.
TEST_P(TableCounters, CollidingIdsProbeUpwardAndWrap)
{
    const Table &t = *GetParam();
    for (const ProbeCase &c : kProbes) {
        SCOPED_TRACE(c.name);
        zarn_counter_saver_reset();
        std::vector<uint32_t> ids;
        std::vector<size_t> used(1024, 0);
        for (uint32_t home : c.homes)
            ids.push_back(ids_with_home(home, ++used[home]).back());

        for (uint32_t id : ids)
            ASSERT_EQ(t.add(id, now()), 1);
        ASSERT_EQ(t.items(), (int)ids.size());
        const counter_item *base = t.index(0) - c.homes[0];
        for (size_t i = 0; i < ids.size(); i++) {
            EXPECT_EQ(t.index((int)i)->id, ids[i]) << "id " << i;
            EXPECT_EQ(t.index((int)i) - base, (ptrdiff_t)c.slots[i]) << "id " << i;
        }

        // Counting again finds each id where it landed, however far it was pushed.
        std::vector<uint64_t> before;
        for (size_t i = 0; i < ids.size(); i++)
            before.push_back(t.index((int)i)->total);
        for (uint32_t id : ids)
            ASSERT_EQ(t.add(id, now() - kMs), 1);
        EXPECT_EQ(t.items(), (int)ids.size()) << "an id was counted twice";
        for (size_t i = 0; i < ids.size(); i++)
            EXPECT_GE(t.index((int)i)->total, before[i] + kMs) << "id " << i;
    }
}

TEST_P(TableCounters, SameIdTwiceIsOneItemWithTheSumOfBothIntervals)
{
    const Table &t = *GetParam();
    uint64_t t0 = now();
    ASSERT_EQ(t.add(77, t0 - 3 * kMs), 1);
    ASSERT_EQ(t.add(77, t0 - 5 * kMs), 1);
    uint64_t t1 = now();
    ASSERT_EQ(t.items(), 1);
    counter_item *item = t.index(0);
    EXPECT_EQ(item->id, 77u);
    EXPECT_GE(item->total, 8 * kMs);
    EXPECT_LE(item->total, 8 * kMs + 2 * (t1 - t0));
}

TEST_P(TableCounters, StartOfZeroAddsTheWholeClockValue)
{
    const Table &t = *GetParam();
    uint64_t t0 = now();
    ASSERT_EQ(t.add(9, 0), 1);
    uint64_t t1 = now();
    EXPECT_GE(t.index(0)->total, t0);
    EXPECT_LE(t.index(0)->total, t1);
}

TEST_P(TableCounters, ItemsComeInFirstCountedOrder)
{
    const Table &t = *GetParam();
    for (uint32_t id : {7u, 300u, 7u, 5u, 300u, 0xFFFFFFFFu, 5u, 1u})
        ASSERT_EQ(t.add(id, now()), 1) << id;
    const std::vector<uint32_t> order = {7, 300, 5, 0xFFFFFFFF, 1};
    ASSERT_EQ(t.items(), (int)order.size());

    int cursor = 0;
    for (size_t i = 0; i < order.size(); i++) {
        counter_item *item = t.iterate(&cursor);
        ASSERT_NE(item, nullptr) << i;
        EXPECT_EQ(item->id, order[i]) << i;
        EXPECT_EQ(cursor, (int)i + 1);
        EXPECT_EQ(t.index((int)i), item) << i;
    }
    // At the end: null, and the cursor stays at the count.
    EXPECT_EQ(t.iterate(&cursor), nullptr);
    EXPECT_EQ(cursor, (int)order.size());
    EXPECT_EQ(t.iterate(&cursor), nullptr);
    EXPECT_EQ(cursor, (int)order.size());
}

struct CursorCase {
    const char *name;
    int position;
};

TEST_P(TableCounters, PositionsOutsideTheItemsGiveNull)
{
    const Table &t = *GetParam();
    for (uint32_t id : {10u, 20u, 30u})
        ASSERT_EQ(t.add(id, now()), 1);
    const CursorCase cases[] = {
        {"-1", -1}, {"INT_MIN", INT_MIN}, {"count", 3}, {"count + 1", 4}, {"1024", 1024}, {"INT_MAX", INT_MAX},
    };
    for (const CursorCase &c : cases) {
        EXPECT_EQ(t.index(c.position), nullptr) << c.name;
        int cursor = c.position;
        EXPECT_EQ(t.iterate(&cursor), nullptr) << c.name;
        EXPECT_EQ(cursor, c.position) << c.name << ": cursor moved";
    }
    EXPECT_EQ(t.iterate(nullptr), nullptr);
    EXPECT_EQ(t.index(2)->id, 30u);
}

TEST_P(TableCounters, AnEmptyTableHasNoItems)
{
    const Table &t = *GetParam();
    int cursor = 0;
    EXPECT_EQ(t.items(), 0);
    EXPECT_EQ(t.iterate(&cursor), nullptr);
    EXPECT_EQ(cursor, 0);
    EXPECT_EQ(t.index(0), nullptr);
}

// Once 1024 ids are counted, a new one is refused and its time lost, while every id already
// present, wherever it was placed, keeps accumulating.
TEST_P(TableCounters, ItemLimitRefusesNewIdsButKeepsCountingKnownOnes)
{
    const Table &t = *GetParam();
    for (uint32_t id = 1; id <= 1023; id++)
        ASSERT_EQ(t.add(id, now()), 1) << id;
    ASSERT_EQ(t.add(5000, now()), 1) << "the 1024th id fits";
    ASSERT_EQ(t.items(), 1024);

    for (uint32_t id : {5001u, 1025u, 0xFFFFFFFFu})
        EXPECT_EQ(t.add(id, now()), 0) << id;
    EXPECT_EQ(t.items(), 1024);
    EXPECT_EQ(find(t, 5001), nullptr);

    for (uint32_t id : {1u, 512u, 1023u, 5000u}) {
        counter_item *item = find(t, id);
        ASSERT_NE(item, nullptr) << id;
        uint64_t before = item->total;
        EXPECT_EQ(t.add(id, now() - kMs), 1) << id;
        EXPECT_GE(item->total, before + kMs) << id;
    }
    EXPECT_EQ(t.items(), 1024);
    EXPECT_EQ(t.index(1023)->id, 5000u);
    EXPECT_EQ(t.index(1024), nullptr);

    // A reset makes room again.
    zarn_counter_saver_reset();
    EXPECT_EQ(t.add(5001, now()), 1);
    EXPECT_EQ(t.items(), 1);
}

// A full table answers every id from its sorted copy of the claimed ids: each of the 1024
// counted ids, scattered over the id space, keeps counting, and ids next to them (absent)
// are refused.
TEST_P(TableCounters, FullTableFindsEveryCountedIdAndRefusesTheOthers)
{
    const Table &t = *GetParam();
    auto id_of = [](uint32_t i) { return 0x9E3779B1u * (i + 1) | 1u; };  // odd, distinct, unordered
    for (uint32_t i = 0; i < 1024; i++)
        ASSERT_EQ(t.add(id_of(i), now()), 1) << i;
    ASSERT_EQ(t.items(), 1024);
    for (uint32_t i = 0; i < 1024; i++) {
        counter_item *item = find(t, id_of(i));
        ASSERT_NE(item, nullptr) << i;
        uint64_t before = item->total;
        EXPECT_EQ(t.add(id_of(i), now() - kMs), 1) << i;
        EXPECT_GE(item->total, before + kMs) << i;
        EXPECT_EQ(t.add(id_of(i) + 1, now()), 0) << "even ids were never counted: " << i;
    }
    EXPECT_EQ(t.items(), 1024);
    zarn_counter_saver_reset();
}

// Id 0 marks a free slot: counting it must not leave a phantom item, nor time in the slot it
// would have taken, for the id that claims that slot next.
TEST_P(TableCounters, IdZeroIsRefused)
{
    const Table &t = *GetParam();
    const uint32_t zero_home = counter_slot_of(0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(t.add(0, 0), 0) << "call " << i;
    EXPECT_EQ(t.items(), 0);
    EXPECT_EQ(t.index(0), nullptr);

    uint32_t heir = ids_with_home(zero_home, 1)[0];
    uint64_t t0 = now();
    ASSERT_EQ(t.add(heir, t0 - kMs), 1);
    uint64_t t1 = now();
    ASSERT_EQ(t.items(), 1);
    EXPECT_EQ(t.index(0)->id, heir);
    EXPECT_GE(t.index(0)->total, kMs);
    EXPECT_LE(t.index(0)->total, kMs + (t1 - t0)) << "inherited time counted under id 0";

    // Refusals take no item room: 1024 other ids still fit.
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(t.add(0, now()), 0);
    for (uint32_t id = 1; t.items() < 1024; id++) {
        if (id == heir)
            continue;
        ASSERT_EQ(t.add(id, now()), 1) << id;
    }
    EXPECT_EQ(t.add(0, now()), 0);
    EXPECT_EQ(t.items(), 1024);

    // While counting is off, id 0 gets the same answer as any other id.
    zarn_counter_saver_set_active(0, 1);
    EXPECT_EQ(t.add(0, now()), 1);
}

INSTANTIATE_TEST_SUITE_P(Tables, TableCounters, ::testing::Values(&kRuleTable, &kDebugTable), table_name);

TEST_F(Counters, TheTwoTablesAreIndependent)
{
    for (uint32_t id : {1u, 2u, 3u})
        ASSERT_EQ(zarn_counter_saver_add_rule(id, now()), 1);
    ASSERT_EQ(zarn_dbgcounter_saver_add_rule(2, now()), 1);
    EXPECT_EQ(zarn_counter_saver_get_items(), 3);
    EXPECT_EQ(zarn_dbgcounter_saver_get_items(), 1);
    EXPECT_EQ(zarn_dbgcounter_saver_index(0)->id, 2u);
    EXPECT_NE(zarn_dbgcounter_saver_index(0), zarn_counter_saver_index(1));

    // A full rule table leaves the debug table free to count new ids.
    for (uint32_t id = 10; zarn_counter_saver_get_items() < 1024; id++)
        ASSERT_EQ(zarn_counter_saver_add_rule(id, now()), 1);
    EXPECT_EQ(zarn_counter_saver_add_rule(99999, now()), 0);
    EXPECT_EQ(zarn_dbgcounter_saver_add_rule(99999, now()), 1);
    EXPECT_EQ(zarn_dbgcounter_saver_get_items(), 2);

    zarn_counter_saver_reset();
    EXPECT_EQ(zarn_counter_saver_get_items(), 0);
    EXPECT_EQ(zarn_dbgcounter_saver_get_items(), 0);
}

// A reset empties the slots themselves, not only the item list: an id that had been pushed
// off its home slot gets that slot back.
TEST_F(Counters, ResetFreesEverySlot)
{
    std::vector<uint32_t> ids = ids_with_home(700, 2);
    ASSERT_EQ(zarn_counter_saver_add_rule(ids[0], now()), 1);
    ASSERT_EQ(zarn_counter_saver_add_rule(ids[1], now()), 1);
    const counter_item *home = zarn_counter_saver_index(0);
    EXPECT_EQ(zarn_counter_saver_index(1) - home, 1);

    zarn_counter_saver_reset();
    uint64_t t0 = now();
    ASSERT_EQ(zarn_counter_saver_add_rule(ids[1], t0), 1);
    uint64_t t1 = now();
    ASSERT_EQ(zarn_counter_saver_get_items(), 1);
    EXPECT_EQ(zarn_counter_saver_index(0), home);
    EXPECT_LE(zarn_counter_saver_index(0)->total, t1 - t0) << "time survived the reset";
}

}  // namespace
