// Throughput of the region allocator, and the cost of loading a region, for regions of 1, 16
// and 128 MiB: brp_restore_dump (read, unscramble, checksum, relocate) against
// brp_restore_mmap_dump, each followed by the same walk over every record reachable from the
// region's root (as the rule set loader's check walks every record once). On the mmap side
// that walk is where the pages come in: the mapping alone reads nothing, so a load that does
// not touch the pages would measure one mmap call. BM_MapOnly is that call, for reference.
// And brp_restore_dump against the same load done byte at a time (stdio reads, a byte loop
// for unscrambling, the one-byte table for the checksum, one read per relocation entry) over
// the same file. The run ends with the load ratios per size.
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

// Follows every node of the region's list from its root and reads the first byte of each
// node's text: the pointer walk of a load, touching every page the records lie on.
uint64_t walk_nodes(void *region)
{
    uint64_t sum = 0;
    for (const uint8_t *node = (const uint8_t *)brp_get_pointer_with_number(region, 0); node;
         node = (const uint8_t *)load_ptr(node)) {
        const char *text = (const char *)load_ptr(node + 8);
        sum += (uint8_t)text[0] + 1;
    }
    return sum;
}

void set_load_counters(benchmark::State &state, const LoadFiles &files)
{
    state.counters["relocations"] = (double)files.relocations;
    state.counters["MB/s"] =
        benchmark::Counter((double)(state.range(0) << 20) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed((int64_t)state.iterations() * (state.range(0) << 20));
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
        benchmark::DoNotOptimize(walk_nodes(region));
        free(region);
    }
    set_load_counters(state, files);
}

// The byte-at-a-time form of brp_restore_dump, with the same checks, as a baseline.
void *restore_dump_bytewise(const char *path, uint8_t key)
{
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t r = i << 24;
            for (int bit = 0; bit < 8; bit++)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    uint8_t header[21];
    uint64_t size = 0, count = 0;
    uint32_t crc = 0;
    uint8_t *d = nullptr;
    if (fread(header, 1, 21, f) == 21 && header[0] == 28) {
        size = load_u64(header + 1);
        crc = load_u32(header + 9);
        count = load_u64(header + 13);
    }
    if (size && crc && fseeko(f, (off_t)(16 * count), SEEK_CUR) == 0 && (d = (uint8_t *)calloc(1, size)) &&
        fread(d, 1, size, f) > 0 && fseeko(f, 21, SEEK_SET) == 0) {
        uint8_t s1 = 0, s2 = 0;
        for (uint64_t i = 0; i < size; i++) {
            uint8_t s = d[i];
            d[i] = i < 2 ? (uint8_t)(s ^ key) : (uint8_t)(s ^ s1 ^ s2 ^ key);
            s2 = s1;
            s1 = s;
        }
        uint32_t r = 0;
        for (uint64_t i = 0; i < size; i++)
            r = (r << 8) ^ table[(r >> 24) ^ d[i]];
        bool ok = r == crc;
        for (uint64_t i = 0; ok && i < count; i++) {
            uint8_t e[16];
            ok = fread(e, 1, 16, f) == 16 && load_u64(e) <= size - 8 && load_u64(e + 8) < size;
            if (ok)
                store_u64(d + load_u64(e), (uint64_t)(uintptr_t)d + load_u64(e + 8));
        }
        if (ok && load_u64(d + 8) == size) {
            fclose(f);
            return d;
        }
    }
    free(d);
    fclose(f);
    return nullptr;
}

void BM_LoadRestoreDumpBytewise(benchmark::State &state)
{
    const LoadFiles &files = files_for((uint64_t)state.range(0));
    for (auto _ : state) {
        void *region = restore_dump_bytewise(files.dump.c_str(), brp_dump_scramble_key);
        if (!region) {
            state.SkipWithError("restore failed");
            break;
        }
        benchmark::DoNotOptimize(brp_get_pointer_with_number(region, 0));
        free(region);
    }
    set_load_counters(state, files);
}

// Map, walk every record (each page faults in from the page cache), unmap.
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
        benchmark::DoNotOptimize(walk_nodes(region));
        release(region);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (state.range(0) << 20));
}

// The mapping alone: map and unmap without reading a page.
void BM_MapOnly(benchmark::State &state)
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
}

BENCHMARK(BM_LoadRestoreDumpBytewise)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadRestoreDump)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadMmapDump)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapOnly)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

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
        auto bytewise = reporter.seconds.find(std::string("BM_LoadRestoreDumpBytewise/") + mib);
        double mb = (double)(atoi(mib) << 20) / 1e6;
        if (dump != reporter.seconds.end() && bytewise != reporter.seconds.end())
            printf("restore %s MiB: byte at a time %.0f MB/s, brp_restore_dump %.0f MB/s, %.1fx\n", mib,
                   mb / bytewise->second, mb / dump->second, bytewise->second / dump->second);
        if (dump == reporter.seconds.end() || mmap == reporter.seconds.end())
            continue;
        printf("load ratio %s MiB (each followed by the walk): brp_restore_dump %.1f us, brp_restore_mmap_dump %.1f us, "
               "ratio %.2f\n",
               mib,
               dump->second * 1e6, mmap->second * 1e6, dump->second / mmap->second);
    }
    for (auto &entry : load_cache())
        std::filesystem::remove_all(entry.second->dir);
    benchmark::Shutdown();
    return 0;
}
