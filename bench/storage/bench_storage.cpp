// Throughput of the region allocator, and the cost of loading a region through
// brp_restore_dump (read, unscramble, checksum, relocate) against brp_restore_mmap_dump
// (one mmap), for regions of 1, 16 and 128 MiB. The run ends with the load ratio per size.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/foundation/loadstore.h"
#include "shared-storage/dumper/dump_key.h"
#include "zarn/brp.h"

namespace {

// ---- Allocation and release ----

// Fills a fresh 16 MiB region with small blocks of mixed sizes.
void BM_Malloc(benchmark::State &state)
{
    const uint64_t size = 16u << 20;
    std::vector<uint8_t> region(size);
    std::vector<uint64_t> sizes(4096);
    std::mt19937 rng(1);
    for (auto &s : sizes)
        s = 8 + rng() % 120;
    uint64_t done = 0;
    for (auto _ : state) {
        state.PauseTiming();
        memset(region.data(), 0, 64);
        brp_malloc_init2(region.data(), size);
        state.ResumeTiming();
        for (int i = 0; i < 100000; i++)
            benchmark::DoNotOptimize(brp_malloc(region.data(), sizes[i & 4095]));
        done += 100000;
    }
    state.SetItemsProcessed((int64_t)done);
}

// Steady state: a window of live blocks; each step releases the oldest and allocates a
// new one, so the next-fit walk meets released blocks and merges them.
void BM_MallocFreeCycle(benchmark::State &state)
{
    const uint64_t size = 16u << 20;
    const size_t window = (size_t)state.range(0);
    std::vector<uint8_t> region(size);
    brp_malloc_init2(region.data(), size);
    std::vector<void *> live(window, nullptr);
    std::mt19937 rng(2);
    std::vector<uint64_t> sizes(4096);
    for (auto &s : sizes)
        s = 8 + rng() % 120;
    size_t at = 0;
    uint64_t done = 0;
    for (auto _ : state) {
        brp_free(region.data(), live[at]);
        live[at] = brp_malloc(region.data(), sizes[done & 4095]);
        benchmark::DoNotOptimize(live[at]);
        at = (at + 1) % window;
        done++;
    }
    state.SetItemsProcessed((int64_t)done);
}

BENCHMARK(BM_Malloc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MallocFreeCycle)->Arg(1000)->Arg(100000);

// ---- Loading ----

// A region of the given size, three quarters full of list nodes {next, text} with texts
// of mixed length, dumped and converted to an mmap dump in a temporary directory.
struct LoadFiles {
    std::string dir, dump, mmap;
    uint64_t relocations = 0;
};

void build_nodes(uint8_t *r, uint64_t size)
{
    brp_malloc_init2(r, size);
    brp_make_pointers_table(r, 1);
    std::mt19937 rng(3);
    char text[80];
    memset(text, 'x', sizeof text);
    text[79] = '\0';
    uint8_t *head = nullptr;
    for (uint64_t used = 0; used < size / 4 * 3;) {
        uint8_t *node = (uint8_t *)brp_malloc(r, 16);
        uint64_t len = 10 + rng() % 60;
        char *copy = brp_strndup(r, text, len);
        if (!node || !copy)
            break;
        store_ptr(node, head);
        store_ptr(node + 8, copy);
        head = node;
        used += 16 + 11 + len + 1 + 11;
    }
    brp_set_pointer_to_number(r, 0, head);
}

std::map<uint64_t, std::unique_ptr<LoadFiles>> &load_cache()
{
    static std::map<uint64_t, std::unique_ptr<LoadFiles>> cache;
    return cache;
}

const LoadFiles &files_for(uint64_t mib)
{
    auto &slot = load_cache()[mib];
    if (slot)
        return *slot;
    slot = std::make_unique<LoadFiles>();
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zarn-bench-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        abort();
    slot->dir = tmpl;
    slot->dump = tmpl + "/region.dump";
    slot->mmap = tmpl + "/region.mmapdump";
    uint64_t size = mib << 20;
    std::vector<uint8_t> a(size), b(size);
    build_nodes(a.data(), size);
    build_nodes(b.data(), size);
    if (brp_dump_area(a.data(), b.data(), slot->dump.c_str(), brp_dump_scramble_key) != 0 ||
        brp_create_mmap_dump(slot->dump.c_str(), slot->mmap.c_str()) != 0)
        abort();
    FILE *f = fopen(slot->dump.c_str(), "rb");
    uint8_t header[21];
    if (!f || fread(header, 1, 21, f) != 21)
        abort();
    fclose(f);
    slot->relocations = load_u64(header + 13);
    return *slot;
}

void BM_LoadRestoreDump(benchmark::State &state)
{
    const LoadFiles &files = files_for((uint64_t)state.range(0));
    for (auto _ : state) {
        void *region = brp_restore_dump(files.dump.c_str(), brp_dump_scramble_key);
        if (!region) {
            state.SkipWithError("restore failed");
            break;
        }
        benchmark::DoNotOptimize(brp_get_pointer_with_number(region, 0));
        free(region);
    }
    state.counters["relocations"] = (double)files.relocations;
    state.SetBytesProcessed((int64_t)state.iterations() * (state.range(0) << 20));
}

void BM_LoadMmapDump(benchmark::State &state)
{
    const LoadFiles &files = files_for((uint64_t)state.range(0));
    for (auto _ : state) {
        void (*release)(void *) = nullptr;
        void *region = brp_restore_mmap_dump(files.mmap.c_str(), &release);
        if (!region) {
            state.SkipWithError("mapping failed (address taken?)");
            break;
        }
        benchmark::DoNotOptimize(brp_get_pointer_with_number(region, 0));
        release(region);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (state.range(0) << 20));
}

BENCHMARK(BM_LoadRestoreDump)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadMmapDump)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of every run, to print the load ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                seconds[r.benchmark_name()] = r.real_accumulated_time / (double)r.iterations;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *mib : {"1", "16", "128"}) {
        auto dump = reporter.seconds.find(std::string("BM_LoadRestoreDump/") + mib);
        auto mmap = reporter.seconds.find(std::string("BM_LoadMmapDump/") + mib);
        if (dump == reporter.seconds.end() || mmap == reporter.seconds.end())
            continue;
        printf("load ratio %s MiB: brp_restore_dump %.1f us, brp_restore_mmap_dump %.1f us, ratio %.0f\n", mib,
               dump->second * 1e6, mmap->second * 1e6, dump->second / mmap->second);
    }
    for (auto &entry : load_cache())
        std::filesystem::remove_all(entry.second->dir);
    benchmark::Shutdown();
    return 0;
}
