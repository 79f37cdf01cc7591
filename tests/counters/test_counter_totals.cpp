// Switching counting on and off, reset, the stage totals, the timing helpers and the event
// counters.
#include "counters_test_util.h"

#include <climits>

using namespace ct;

namespace {

// Tests how the two switches gate counting, what a reset clears, how the pd and script totals add
// up, and how the timing helpers and event counters behave. The tests share process-wide counters,
// so the fixture empties them around each test, and the loops call clear() again wherever one
// row's data would disturb the next. Data is put in by fill_some() and read back through
// snapshot(), both of which need counting to be on. Intervals are made by backdating a start from
// now(), so totals are checked against clock readings taken on either side of a call and not
// against fixed values.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kUntouched = 12345;

// One switch setting and the answer expected from is_active(). That answer must be exactly 0 or 1,
// so 2 and -1 together still give 1, while -1 and 0 give 0.
struct SwitchCase {
    const char *name;
    int first, second;
    int active;
};

const SwitchCase kSwitches[] = {
    {"both off", 0, 0, 0},     {"first only", 1, 0, 0},        {"second only", 0, 1, 0},
    {"both on", 1, 1, 1},      {"any non-zero counts", 2, -1, 1}, {"negative and off", -1, 0, 0},
    {"INT_MIN both", INT_MIN, INT_MIN, 1},
};

// Some data in every counter, so that a call that should change nothing can be seen to.
void fill_some()
{
    // Call this with counting on and the tables empty. Id 11 must be counted before 12, because
    // snapshot() finds them by position. A failed ASSERT here leaves just this function, not the
    // calling test.
    uint64_t ts = now() - kMs;
    ASSERT_EQ(zarn_counter_saver_add_rule(11, now() - kMs), 1);
    ASSERT_EQ(zarn_counter_saver_add_rule(12, now() - kMs), 1);
    ASSERT_EQ(zarn_dbgcounter_saver_add_rule(13, now() - kMs), 1);
    zarn_counter_saver_add_pd(&ts);
    // add_pd has just moved ts to the current time, so it is set back again; otherwise the script
    // total would receive almost nothing.
    ts -= kMs;
    zarn_counter_saver_add_script(&ts);
}

// The defaulted comparison covers each field, so a single EXPECT_EQ shows whether any count or
// total changed. t11, t12 and t13 are the totals of the ids fill_some() counts.
struct Snapshot {
    int items, dbg_items;
    uint64_t t11, t12, t13, pd, script;
    bool operator==(const Snapshot &) const = default;
};

// Read with counting on, since the item readers answer null while it is off.
Snapshot snapshot()
{
    Snapshot s{};
    s.items = zarn_counter_saver_get_items();
    s.dbg_items = zarn_dbgcounter_saver_get_items();
    s.pd = zarn_counter_saver_global_counter_in_pd_get();
    s.script = zarn_counter_saver_global_counter_get();
    // Positions 0 and 1 hold ids 11 and 12 because items keep first-counted order; an id added
    // later, such as 500, lands behind them. An empty position reads as 0 instead of dereferencing
    // null.
    s.t11 = zarn_counter_saver_index(0) ? zarn_counter_saver_index(0)->total : 0;
    s.t12 = zarn_counter_saver_index(1) ? zarn_counter_saver_index(1)->total : 0;
    s.t13 = zarn_dbgcounter_saver_index(0) ? zarn_dbgcounter_saver_index(0)->total : 0;
    return s;
}

TEST_F(Counters, SwitchesDecideWhetherCountingHappens)
{
    for (const SwitchCase &c : kSwitches) {
        SCOPED_TRACE(c.name);
        clear();
        fill_some();
        const Snapshot before = snapshot();
        // Stops the test if fill_some() gave up early, since its own assertions cannot end the
        // caller.
        ASSERT_EQ(before.items, 2);

        zarn_counter_saver_set_active(c.first, c.second);
        EXPECT_EQ(zarn_counter_saver_is_active(), c.active);

        uint64_t ts = kUntouched;
        zarn_counter_saver_savetimer(&ts);
        EXPECT_EQ(ts != kUntouched, c.active == 1) << "savetimer";
        // With counting on, a start of 12345 adds nearly the whole clock value to each total,
        // which is why both must have grown in the later comparison.
        uint64_t pd_ts = kUntouched, script_ts = kUntouched;
        zarn_counter_saver_add_pd(&pd_ts);
        zarn_counter_saver_add_script(&script_ts);
        EXPECT_EQ(pd_ts != kUntouched, c.active == 1) << "add_pd";
        EXPECT_EQ(script_ts != kUntouched, c.active == 1) << "add_script";
        // The adds answer 1 in both states, so the return value cannot tell whether anything was
        // counted. Ids 11 and 13 exist already and can change a total; 500 and 501 are new and can
        // change a count.
        EXPECT_EQ(zarn_counter_saver_add_rule(11, now() - kMs), 1);
        EXPECT_EQ(zarn_counter_saver_add_rule(500, now()), 1);
        EXPECT_EQ(zarn_dbgcounter_saver_add_rule(13, now() - kMs), 1);
        EXPECT_EQ(zarn_dbgcounter_saver_add_rule(501, now()), 1);

        // The counts read the same either way; the item readers only while on.
        EXPECT_EQ(zarn_counter_saver_get_items(), c.active ? 3 : 2);
        EXPECT_EQ(zarn_dbgcounter_saver_get_items(), c.active ? 2 : 1);
        int cursor = 0;
        EXPECT_EQ(zarn_counter_saver_iterate(&cursor) != nullptr, c.active == 1);
        // active doubles as the expected cursor: one successful step moves it from 0 to 1, and a
        // refused one leaves it at 0.
        EXPECT_EQ(cursor, c.active);
        cursor = 0;
        EXPECT_EQ(zarn_dbgcounter_saver_iterate(&cursor) != nullptr, c.active == 1);
        EXPECT_EQ(zarn_counter_saver_index(0) != nullptr, c.active == 1);
        EXPECT_EQ(zarn_dbgcounter_saver_index(0) != nullptr, c.active == 1);

        zarn_counter_saver_set_active(1, 1);
        const Snapshot after = snapshot();
        if (c.active) {
            EXPECT_GT(after.t11, before.t11);
            EXPECT_GT(after.t13, before.t13);
            EXPECT_GT(after.pd, before.pd);
            EXPECT_GT(after.script, before.script);
        } else {
            EXPECT_EQ(after, before) << "counting while off changed the data";
        }
    }
}

TEST_F(Counters, ResetWhileInactiveKeepsEverything)
{
    for (const SwitchCase &c : kSwitches) {
        if (c.active)
            continue;
        SCOPED_TRACE(c.name);
        clear();
        fill_some();
        // Written directly, since fill_some() touches no event counter; this lets the test see
        // that the entry survives too.
        packets_stats[1] = 5;
        const Snapshot before = snapshot();
        // The reset has to run between the two switch calls: off so that it is ignored, then on
        // again so that snapshot() can read the items.
        zarn_counter_saver_set_active(c.first, c.second);
        zarn_counter_saver_reset();
        zarn_counter_saver_set_active(1, 1);
        EXPECT_EQ(snapshot(), before);
        ASSERT_NE(zarn_counter_saver_index(0), nullptr);
        EXPECT_EQ(zarn_counter_saver_index(0)->id, 11u);
        EXPECT_EQ(packets_stats[1], 5u);
    }
}

TEST_F(Counters, ResetWhileActiveClearsTablesAndTotalsButNotEvents)
{
    fill_some();
    zarn_packets_stats_new_sent();
    zarn_connections_stats_new_conn();
    zarn_counter_saver_reset();
    EXPECT_EQ(zarn_counter_saver_get_items(), 0);
    EXPECT_EQ(zarn_dbgcounter_saver_get_items(), 0);
    EXPECT_EQ(zarn_counter_saver_index(0), nullptr);
    EXPECT_EQ(zarn_dbgcounter_saver_index(0), nullptr);
    EXPECT_EQ(zarn_counter_saver_global_counter_in_pd_get(), 0u);
    EXPECT_EQ(zarn_counter_saver_global_counter_get(), 0u);
    EXPECT_EQ(zarn_packets_stats_by_id(1), 1u);
    EXPECT_EQ(zarn_connections_stats_get_total(), 1u);
}

// One stage total with its add function, plus the other stage's total, which must stay at 0 while
// this one is exercised.
struct StageCase {
    const char *name;
    void (*add)(uint64_t *timestamp);
    uint64_t (*total)();
    uint64_t (*other)();
};

const StageCase kStages[] = {
    {"pd", zarn_counter_saver_add_pd, zarn_counter_saver_global_counter_in_pd_get,
     zarn_counter_saver_global_counter_get},
    {"script", zarn_counter_saver_add_script, zarn_counter_saver_global_counter_get,
     zarn_counter_saver_global_counter_in_pd_get},
};

// Each call moves the timestamp to now, so consecutive calls measure consecutive intervals
// and the total is exactly the distance the timestamp travelled.
TEST_F(Counters, StageTotalsAddConsecutiveIntervals)
{
    for (const StageCase &c : kStages) {
        SCOPED_TRACE(c.name);
        // Without this, the pd total left by the first row would show up as the other stage's
        // total in the script row.
        clear();
        const uint64_t start = now() - 4 * kMs;
        uint64_t ts = start;
        c.add(&ts);
        uint64_t t1 = now();
        EXPECT_GE(ts, start + 4 * kMs);
        EXPECT_LE(ts, t1);
        // Equality is exact because the interval added and the new timestamp come from the same
        // clock reading. A second reading inside the call would make the two drift apart.
        EXPECT_EQ(c.total(), ts - start);
        // The intervals telescope: with readings a, b and c, (a - start) + (b - a) + (c - b) is c
        // - start, however many calls are made.
        for (int i = 0; i < 5; i++)
            c.add(&ts);
        EXPECT_EQ(c.total(), ts - start);
        EXPECT_EQ(c.other(), 0u) << "the other stage moved";

        // A timestamp of 0 adds the whole clock value.
        uint64_t before = c.total();
        uint64_t zero = 0;
        c.add(&zero);
        // zero now holds the clock reading the call stored, which is also the amount added for a
        // start of 0.
        EXPECT_EQ(c.total(), before + zero);
    }
}

// The detection engine's protocol: a local timestamp set to 0, saved, then added under the
// rule id whatever the rule answered.
TEST_F(Counters, TimerProtocolCountsTheRunBetweenSaveAndAdd)
{
    uint64_t ts = 0;
    zarn_counter_saver_savetimer(&ts);
    uint64_t t0 = now();
    EXPECT_NE(ts, 0u);
    EXPECT_LE(ts, t0);
    // Waits until a full millisecond has passed since t0. As ts is not later than t0, the interval
    // counted next is at least kMs.
    while (now() - t0 < kMs) {
    }
    ASSERT_EQ(zarn_counter_saver_add_rule(404, ts), 1);
    uint64_t t1 = now();
    ASSERT_EQ(zarn_counter_saver_get_items(), 1);
    EXPECT_GE(zarn_counter_saver_index(0)->total, kMs);
    EXPECT_LE(zarn_counter_saver_index(0)->total, t1 - ts);

    // With counting off the timestamp stays 0 and the add is a no-op returning 1.
    zarn_counter_saver_set_active(1, 0);
    uint64_t off = 0;
    zarn_counter_saver_savetimer(&off);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(zarn_counter_saver_add_rule(404, off), 1);
    zarn_counter_saver_set_active(1, 1);
    // Had the add been counted, its start of 0 would have added the whole clock value and pushed
    // the total far over this bound.
    EXPECT_LE(zarn_counter_saver_index(0)->total, t1 - ts);
}

TEST_F(Counters, TimingHelpersWorkWhetherActiveOrNot)
{
    for (int active : {1, 0}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        // The second switch stays on, so the first alone decides the state.
        zarn_counter_saver_set_active(active, 1);
        uint64_t ts = kUntouched;
        uint64_t returned = zarn_counter_saver_savetimer_alltime(&ts);
        EXPECT_EQ(ts, returned);
        EXPECT_GT(ts, kUntouched);
        uint64_t later = now();
        EXPECT_GE(later, ts) << "the clock went back";

        struct DifferCase {
            const char *name;
            uint64_t start;
            uint64_t min, max_extra;  // result in [min, min + elapsed + max_extra]
            bool zero;
        };
        uint64_t t0 = now();
        // The start a second ahead must still lie in the future when its row is reached, so the
        // margin is far longer than the loop needs. For UINT64_MAX a plain unsigned subtraction
        // would wrap to now + 1, whereas the expected result is 0.
        const DifferCase cases[] = {
            {"now", t0, 0, 0, false},
            {"a millisecond ago", t0 - kMs, kMs, 0, false},
            {"zero", 0, t0, 0, false},
            {"a second ahead", t0 + 1000 * kMs, 0, 0, true},
            {"far future", UINT64_MAX, 0, 0, true},
        };
        for (const DifferCase &c : cases) {
            uint64_t d = zarn_counter_saver_get_differ(c.start);
            // Read after the call, so the clock value used inside it lies between t0 and t1. For
            // the row a millisecond ago, the result is therefore between kMs and kMs + (t1 - t0).
            uint64_t t1 = now();
            if (c.zero) {
                EXPECT_EQ(d, 0u) << c.name;
            } else {
                EXPECT_GE(d, c.min) << c.name;
                EXPECT_LE(d, c.min + (t1 - t0)) << c.name;
            }
        }
    }
}

// An operation and the four entries expected after it, accumulated over the steps before it. Entry
// 0 counts packets since the last request start, 1 all packets, 2 request starts and 3
// connections.
struct EventStep {
    void (*op)();
    uint64_t expect[4];
};

struct EventCase {
    const char *name;
    std::vector<EventStep> steps;
};

TEST_F(Counters, EventCountersFollowRequestsPacketsAndConnections)
{
    const EventCase cases[] = {
        {"a packet counts in both entries",
         {{zarn_packets_stats_new_sent, {1, 1, 0, 0}}, {zarn_packets_stats_new_sent, {2, 2, 0, 0}}}},
        {"a request start clears entry 0 only",
         {{zarn_packets_stats_new_sent, {1, 1, 0, 0}},
          {zarn_packets_stats_new_sent, {2, 2, 0, 0}},
          {zarn_packets_stats_rinit, {0, 2, 1, 0}},
          {zarn_packets_stats_new_sent, {1, 3, 1, 0}},
          {zarn_packets_stats_rinit, {0, 3, 2, 0}},
          {zarn_packets_stats_rinit, {0, 3, 3, 0}}}},
        {"connections count alone",
         {{zarn_connections_stats_new_conn, {0, 0, 0, 1}},
          {zarn_packets_stats_rinit, {0, 0, 1, 1}},
          {zarn_connections_stats_new_conn, {0, 0, 1, 2}}}},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroes the entries by hand through the fixture, since a reset leaves event counters
        // alone and the expectations start from zero.
        clear();
        for (size_t i = 0; i < c.steps.size(); i++) {
            c.steps[i].op();
            for (int e = 0; e < 4; e++) {
                EXPECT_EQ(packets_stats[e], c.steps[i].expect[e]) << "step " << i << " entry " << e;
                EXPECT_EQ(zarn_packets_stats_by_id(e), c.steps[i].expect[e]) << "step " << i << " entry " << e;
            }
            EXPECT_EQ(zarn_packets_stats_get_rinit_cnt(), c.steps[i].expect[2]);
            EXPECT_EQ(zarn_connections_stats_get_total(), c.steps[i].expect[3]);
        }
    }
}

TEST_F(Counters, EventCountersCountWhetherActiveOrNotAndOtherIdsReadZero)
{
    zarn_counter_saver_set_active(0, 0);
    for (int i = 0; i < 3; i++)
        zarn_packets_stats_new_sent();
    zarn_packets_stats_rinit();
    zarn_connections_stats_new_conn();
    // Three packets give 3, 3, 0, 0; the request start then clears entry 0 and raises entry 2, and
    // the connection raises entry 3.
    const uint64_t expect[4] = {0, 3, 1, 1};
    for (int e = 0; e < 4; e++)
        EXPECT_EQ(zarn_packets_stats_by_id(e), expect[e]) << e;
    // Valid ids run from 0 to 3. The list takes the first id past each end as well as both int
    // extremes, and each must read as 0.
    for (int id : {4, -1, 5, 100, INT_MIN, INT_MAX})
        EXPECT_EQ(zarn_packets_stats_by_id(id), 0u) << id;
}

}  // namespace
