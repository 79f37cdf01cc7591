// Per-rule timing on the check path: the savetimer / add_rule pair that wraps every rule test,
// and add_rule alone, each with counting on and with counting off, in one run. Off must cost
// a test and nothing else (no clock read); on costs one clock read per call plus the probe.
// Ids cycle through a table of a realistic size (a few hundred rules, with the collisions
// that brings), and the pd/script stage totals are measured beside them.
#include <benchmark/benchmark.h>

#include <vector>

#include "zarn/counters.h"

namespace {

std::vector<uint32_t> rule_ids(int n)
{
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; i++)
        ids.push_back(1000 + (uint32_t)i * 7);
    return ids;
}

void set_counting(bool on)
{
    zarn_counter_saver_set_active(1, 1);
    zarn_counter_saver_reset();
    zarn_counter_saver_set_active(on ? 1 : 0, 1);
}

// What the check chain does around each rule: a local timestamp, saved, then added.
void BM_TimeOneRule(benchmark::State &state)
{
    const bool on = state.range(0) != 0;
    const std::vector<uint32_t> ids = rule_ids((int)state.range(1));
    set_counting(on);
    size_t i = 0;
    for (auto _ : state) {
        uint64_t ts = 0;
        zarn_counter_saver_savetimer(&ts);
        benchmark::DoNotOptimize(zarn_counter_saver_add_rule(ids[i], ts));
        if (++i == ids.size())
            i = 0;
    }
    state.counters["items"] = zarn_counter_saver_get_items();
    set_counting(false);
}

// add_rule alone with a fixed start.
void BM_AddRule(benchmark::State &state)
{
    const bool on = state.range(0) != 0;
    const std::vector<uint32_t> ids = rule_ids((int)state.range(1));
    set_counting(on);
    uint64_t start = 0;
    zarn_counter_saver_savetimer_alltime(&start);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarn_counter_saver_add_rule(ids[i], start));
        if (++i == ids.size())
            i = 0;
    }
    set_counting(false);
}

// The stage totals, with a timestamp that each call moves forward.
void BM_AddPd(benchmark::State &state)
{
    set_counting(state.range(0) != 0);
    uint64_t ts = 0;
    zarn_counter_saver_savetimer_alltime(&ts);
    for (auto _ : state) {
        zarn_counter_saver_add_pd(&ts);
        benchmark::DoNotOptimize(ts);
    }
    set_counting(false);
}

// The clock read alone, for reference: the floor of counting while on.
void BM_ClockRead(benchmark::State &state)
{
    uint64_t ts = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(zarn_counter_saver_savetimer_alltime(&ts));
}

}  // namespace

BENCHMARK(BM_TimeOneRule)->ArgNames({"on", "ids"})->ArgsProduct({{0, 1}, {300, 1024}});
BENCHMARK(BM_AddRule)->ArgNames({"on", "ids"})->ArgsProduct({{0, 1}, {300, 1024}});
BENCHMARK(BM_AddPd)->ArgName("on")->Arg(0)->Arg(1);
BENCHMARK(BM_ClockRead);

BENCHMARK_MAIN();
