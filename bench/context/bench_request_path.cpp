// The per-call work of a hooked function, side by side: capturing ten parameters, adding the
// call's letter to the queue, one exclude-list test, and timing a rule with counting on and
// with counting off (off is meant to cost one test).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/foundation/fixed_paths.h"
#include "zarn.h"

namespace {

void BM_CaptureTenParameters(benchmark::State &state)
{
    static const char *const values[10] = {"/var/www/site/index.php", "r", "PHP://input", "eval", "x",
                                           "https://example.com/a", "0", "", "rb", "/tmp/upload.bin"};
    size_t lens[10];
    for (int i = 0; i < 10; i++)
        lens[i] = strlen(values[i]);
    for (auto _ : state) {
        zarn_free_func_params_new();
        for (int i = 0; i < 10; i++)
            zarn_add_func_param_new(values[i], lens[i], nullptr);
        benchmark::DoNotOptimize(param_count);
    }
    zarn_free_func_params_new();
}
BENCHMARK(BM_CaptureTenParameters);

void BM_QueueAdd(benchmark::State &state)
{
    zarn_queue_buffer_init(0);
    static const char letters[] = "ebfmsxqk";
    unsigned i = 0;
    for (auto _ : state) {
        zarn_queue_buffer_add(letters[i++ & 7]);
        benchmark::DoNotOptimize(zarn_queue_buffer_string());
    }
}
BENCHMARK(BM_QueueAdd);

// An exclude list compiled as the filter compiler does, under a temporary root.
struct ExcludeRoot {
    std::string root;
    ExcludeRoot()
    {
        char tmpl[] = "/tmp/zarn-bench-XXXXXX";
        root = mkdtemp(tmpl);
        std::string dir = root + ZARN_DIR_OPTS;
        std::string cmd = "mkdir -p '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            abort();
        zarn_compile_abs_regex("(^/var/www/[^/]+/wp-content/cache/)|\\.log$|^/tmp/sessions/", (root + ZARN_PATH_PD_COMBINED_COMPILED).c_str(), 0);
        zarn_set_root(root.c_str());
        zarn_load_exclude_list(nullptr);
        zarn_set_exclude_list_opt(1);
    }
    ~ExcludeRoot()
    {
        zarn_free_exclude_list();
        zarn_set_root(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            abort();
    }
};

void BM_ExcludeListTest(benchmark::State &state)
{
    ExcludeRoot ex;
    strcpy(cur_php_fname, "/var/www/site/index.php");
    cur_php_fname_len = strlen(cur_php_fname);
    zarn_free_func_params_new();
    // A parameter that names no existing file is matched as written.
    const char *p0 = state.range(0) ? "/var/www/site/wp-content/cache/page.html" : "uploads/shell.php";
    zarn_add_func_param_new(p0, strlen(p0), nullptr);
    zarn_add_func_param_new("w", 1, nullptr);
    int hit = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(hit = zarn_check_exclude_list());
    state.SetLabel(hit ? "excluded path" : "path not excluded");
    zarn_free_func_params_new();
    cur_php_fname[0] = '\0';
    cur_php_fname_len = 0;
}
BENCHMARK(BM_ExcludeListTest)->Arg(0)->Arg(1);

void BM_CounterAddRule(benchmark::State &state)
{
    zarn_counter_saver_reset();
    zarn_counter_saver_set_active(1, (int)state.range(0));
    uint64_t start = 0;
    zarn_counter_saver_savetimer(&start);
    uint32_t id = 10001;
    for (auto _ : state)
        benchmark::DoNotOptimize(zarn_counter_saver_add_rule(id, start));
    state.SetLabel(state.range(0) ? "counting on" : "counting off");
    zarn_counter_saver_set_active(0, 0);
    zarn_counter_saver_reset();
}
BENCHMARK(BM_CounterAddRule)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
