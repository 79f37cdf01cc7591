// The per-call work of the function parameters: capturing a call's parameters into the
// buffers (and reading them back), and the parameter check over the example pack's rules
// file: parameter patterns (flags 4) and domain lookups (flags 2), for parameters that match
// nothing (the common case: every pattern is tried on every parameter) and for a hit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "pack.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

std::string source_dir()
{
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// Loads the example pack's rules file once, from a directory removed at exit.
void load_example()
{
    static bool loaded = [] {
        static char root[] = "/tmp/bench_params.XXXXXX";
        if (!mkdtemp(root) || zarn_set_root(root) != 0)
            abort();
        atexit([] {
            zarn_free_global_copy();
            std::filesystem::remove_all(root);
        });
        packer::PackOptions o;
        o.outroot = root;
        o.only = {"rules"};
        o.mmap = false;
        packer::write_pack(YAML::LoadFile(source_dir() + "/examples/pack.yaml"), o);
        FILE *lock = fopen((std::string(root) + ZARN_PATH_LOCK_FILE).c_str(), "w");
        if (!lock)
            abort();
        fclose(lock);
        return zarn_make_global_copy(nullptr) == 0 && global_domain_dict != nullptr;
    }();
    if (!loaded)
        abort();
}

void capture_all(const std::vector<std::string> &values)
{
    zarn_free_func_params_new();
    for (const std::string &v : values)
        zarn_add_func_param_new(v.c_str(), v.size(), nullptr);
}

// A typical call: two short parameters, captured, then walked once.
void BM_CaptureTwoAndWalk(benchmark::State &state)
{
    const std::string a = "/var/www/site/wp-content/uploads/2026/12/report.pdf", b = "rb";
    for (auto _ : state) {
        zarn_free_func_params_new();
        zarn_add_func_param_new(a.c_str(), a.size(), nullptr);
        zarn_add_func_param_new(b.c_str(), b.size(), nullptr);
        int it = 0, len = 0;
        while (char *v = zarn_get_params_new(&it, &len))
            benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_CaptureTwoAndWalk);

// The most a call can capture: ten values at the length limit.
void BM_CaptureTenLong(benchmark::State &state)
{
    const std::string v(1100, 'x');
    for (auto _ : state) {
        zarn_free_func_params_new();
        for (int i = 0; i < 10; i++)
            zarn_add_func_param_new(v.c_str(), v.size(), nullptr);
        benchmark::DoNotOptimize(param_buffers);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 10 * 1024);
}
BENCHMARK(BM_CaptureTenLong);

struct CheckCase {
    const char *label;
    int flags;
    std::vector<std::string> params;
};

const CheckCase kChecks[] = {
    {"patterns, no match, 2 params", 4, {"echo 'build finished: ' . date('c');", std::string(200, 'a') + " = 1;"}},
    {"patterns, no match, 10 params of 1 KiB", 4, std::vector<std::string>(10, std::string(1024, 'q'))},
    {"patterns, hit", 4, {"php://input"}},
    {"domains, no match, 2 params", 2, {"https://example.com/feed.xml", "/var/www/site/cache/feed.xml"}},
    {"domains, hit", 2, {"https://pastebin.com/raw/x1"}},
    {"both, no match, 2 params", 6, {"ls -la /var/www/site", "https://example.com/"}},
};

void BM_ParamCheck(benchmark::State &state)
{
    load_example();
    const CheckCase &c = kChecks[state.range(0)];
    capture_all(c.params);
    for (auto _ : state) {
        char letter = 'x';
        zarn_param_check(&letter, nullptr, c.flags);
        benchmark::DoNotOptimize(letter);
    }
    state.SetLabel(c.label);
}
BENCHMARK(BM_ParamCheck)->DenseRange(0, (int)(sizeof kChecks / sizeof *kChecks) - 1);

}  // namespace

BENCHMARK_MAIN();
