// The per-call paths of the request context: adding to the letter queue (plain adds, which
// include the moves back to the end of the area and the dropping of the oldest entry, and
// collapsed repeats), setting the current PHP file name with its whitelist lookup (a new
// name, an eval'd-code name, a repeat), and adding a prepared slot.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "zarn/context.h"
#include "zarn/rules.h"

namespace {

void BM_QueueAdd(benchmark::State &state)
{
    zarn_queue_buffer_init(0);
    int i = 0;
    for (auto _ : state) {
        zarn_queue_buffer_add('a' + (i++ & 15));
        benchmark::DoNotOptimize(zarn_queue_buffer_string());
    }
}
BENCHMARK(BM_QueueAdd);

void BM_QueueAddCollapsed(benchmark::State &state)
{
    zarn_queue_buffer_init(4);
    zarn_queue_buffer_add('a');
    for (auto _ : state) {
        zarn_queue_buffer_anyop();
        zarn_queue_buffer_add('a');
        benchmark::DoNotOptimize(zarn_queue_buffer_string());
    }
}
BENCHMARK(BM_QueueAddCollapsed);

// A whitelist-sized map of script names, so that the lookup costs what it costs in use.
struct NameMap {
    map m;
    std::vector<std::string> names;
    NameMap()
    {
        memset(&m, 0, sizeof m);
        uint8_t value[8] = {0};
        for (int i = 0; i < 2000; i++) {
            names.push_back("/var/www/site" + std::to_string(i) + "/index.php");
            map_set_(&m, names.back().c_str(), value, sizeof value);
        }
    }
    ~NameMap() { map_deinit_(&m); }
};

void BM_SetCurPhpFname(benchmark::State &state)
{
    NameMap nm;
    std::vector<std::string> inputs;
    for (int i = 0; i < 64; i++)
        inputs.push_back(state.range(0) ? nm.names[i * 31] + "(" + std::to_string(i) + ") : eval()'d code" : nm.names[i * 31]);
    size_t i = 0;
    for (auto _ : state) {
        zarn_set_cur_php_fname(inputs[i++ & 63].c_str(), &nm.m, 0);
        benchmark::DoNotOptimize(wl_current_item);
    }
    zarn_set_cur_php_fname(nullptr, nullptr, 0);
}
BENCHMARK(BM_SetCurPhpFname)->Arg(0)->Arg(1)->ArgNames({"evald"});

void BM_SetCurPhpFnameRepeat(benchmark::State &state)
{
    NameMap nm;
    zarn_set_cur_php_fname(nm.names[5].c_str(), &nm.m, 0);
    for (auto _ : state) {
        zarn_set_cur_php_fname(nm.names[5].c_str(), &nm.m, 0);
        benchmark::DoNotOptimize(wl_current_item);
    }
    zarn_set_cur_php_fname(nullptr, nullptr, 0);
}
BENCHMARK(BM_SetCurPhpFnameRepeat);

void BM_PreparedAddDyn(benchmark::State &state)
{
    zarn_clear_prepared_buffer();
    zarn_fix_prepared_buffer();
    std::string text(static_cast<size_t>(state.range(0)), 'p');
    for (auto _ : state) {
        if (zarn_add_prepared_buffer_dyn_data(text.c_str()) < 0)
            zarn_restore_buffer_for_dynamic();
    }
}
BENCHMARK(BM_PreparedAddDyn)->Arg(32)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
