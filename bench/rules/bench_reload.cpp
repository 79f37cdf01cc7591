// Reloading between requests: what a worker pays at a request start when it looks at the
// rule files (zarn_rule_files_changed, about ten stat calls) against a reload of the example
// pack through each rule source (zarn_reload_global_copy), and a full release and load
// (zarn_free_global_copy + zarn_make_global_copy) for comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/foundation/fixed_paths.h"
#include "pack.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

std::string make_root(bool pd)
{
    char tmpl[] = "/tmp/bench_reload.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    std::string root = d;
    static std::vector<std::string> removed;
    removed.push_back(root);
    if (removed.size() == 1)
        atexit([] {
            for (const std::string &r : removed)
                std::filesystem::remove_all(r);
        });
    packer::PackOptions o;
    o.outroot = root;
    if (!pd)
        o.only = {"rules", "script-rules", "whitelists"};
    packer::write_pack(YAML::LoadFile(ZARN_SOURCE_DIR "/examples/pack.yaml"), o);
    std::ofstream(root + ZARN_PATH_LOCK_FILE).flush();
    return root;
}

const std::string &root_of(bool pd)
{
    static std::string pd_root = make_root(true), rules_root = make_root(false);
    return pd ? pd_root : rules_root;
}

void BM_FilesChangedLook(benchmark::State &state)
{
    zarn_set_root(root_of(state.range(0)).c_str());
    if (zarn_make_global_copy(nullptr) != 0)
        state.SkipWithError("the pack does not load");
    for (auto _ : state)
        benchmark::DoNotOptimize(zarn_rule_files_changed(nullptr));
    zarn_free_global_copy();
}

void BM_Reload(benchmark::State &state)
{
    zarn_set_root(root_of(state.range(0)).c_str());
    if (zarn_make_global_copy(nullptr) != 0)
        state.SkipWithError("the pack does not load");
    for (auto _ : state)
        benchmark::DoNotOptimize(zarn_reload_global_copy(nullptr));
    zarn_free_global_copy();
}

void BM_ReleaseAndLoad(benchmark::State &state)
{
    zarn_set_root(root_of(state.range(0)).c_str());
    for (auto _ : state) {
        zarn_free_global_copy();
        benchmark::DoNotOptimize(zarn_make_global_copy(nullptr));
    }
    zarn_free_global_copy();
}

// Argument 1: the pd database; 0: the rules file (mapped from its mmap dump).
BENCHMARK(BM_FilesChangedLook)->ArgName("pd")->Arg(1)->Arg(0);
BENCHMARK(BM_Reload)->ArgName("pd")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReleaseAndLoad)->ArgName("pd")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
