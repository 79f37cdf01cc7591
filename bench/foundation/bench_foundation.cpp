// The hot lookups of the foundations: map_get_ against std::unordered_map on the same keys,
// suffix lookups in a set of 10,000 paths, and one danger-mark test of an unmarked file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/foundation/map.h"
#include "core/foundation/rev_ordered_set.h"

namespace {

// Function-name-like keys that differ within their first 16 bytes (only those are hashed),
// some longer than 16 bytes.
std::vector<std::string> make_keys(int n, const char *prefix)
{
    std::mt19937 rng(42);
    std::vector<std::string> keys;
    const char *stems[] = {"fopen", "system", "shell_exec", "mysqli_query", "file_put_contents",
                           "curl_setopt_array", "preg_replace_callback", "base64_decode"};
    for (int i = 0; i < n; i++)
        keys.push_back(std::string(prefix) + std::to_string(i) + "_" + stems[rng() % 8]);
    return keys;
}

struct Keys {
    std::vector<std::string> hits, misses;
    map m{};
    std::unordered_map<std::string, uint64_t> um;
    explicit Keys(int n) : hits(make_keys(n, "")), misses(make_keys(n, "x"))
    {
        for (size_t i = 0; i < hits.size(); i++) {
            uint64_t v = i;
            map_set_(&m, hits[i].c_str(), &v, 8);
            um.emplace(hits[i], v);
        }
    }
    ~Keys() { map_deinit_(&m); }
};

Keys &keys_for(int n)
{
    static std::unordered_map<int, Keys *> all;
    auto it = all.find(n);
    if (it == all.end())
        it = all.emplace(n, new Keys(n)).first;
    return *it->second;
}

void BM_map_get_hit(benchmark::State &st)
{
    Keys &k = keys_for(static_cast<int>(st.range(0)));
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(map_get_(&k.m, k.hits[i].c_str()));
        if (++i == k.hits.size())
            i = 0;
    }
}

void BM_unordered_map_hit(benchmark::State &st)
{
    Keys &k = keys_for(static_cast<int>(st.range(0)));
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(k.um.find(k.hits[i]));
        if (++i == k.hits.size())
            i = 0;
    }
}

void BM_map_get_miss(benchmark::State &st)
{
    Keys &k = keys_for(static_cast<int>(st.range(0)));
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(map_get_(&k.m, k.misses[i].c_str()));
        if (++i == k.misses.size())
            i = 0;
    }
}

void BM_unordered_map_miss(benchmark::State &st)
{
    Keys &k = keys_for(static_cast<int>(st.range(0)));
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(k.um.find(k.misses[i]));
        if (++i == k.misses.size())
            i = 0;
    }
}

BENCHMARK(BM_map_get_hit)->Arg(64)->Arg(1024)->Arg(16384);

// Keys that share their first 16 bytes all hash alike and share one chain: the cost of the
// fixed hash for such keys (script paths under one long directory, for example).
void BM_map_get_hit_shared16(benchmark::State &st)
{
    int n = static_cast<int>(st.range(0));
    std::vector<std::string> keys;
    map m{};
    for (int i = 0; i < n; i++) {
        keys.push_back("/var/www/html/wp-content/file" + std::to_string(i) + ".php");
        uint64_t v = static_cast<uint64_t>(i);
        map_set_(&m, keys.back().c_str(), &v, 8);
    }
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(map_get_(&m, keys[i].c_str()));
        if (++i == keys.size())
            i = 0;
    }
    map_deinit_(&m);
}
BENCHMARK(BM_map_get_hit_shared16)->Arg(16)->Arg(256);
BENCHMARK(BM_unordered_map_hit)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_map_get_miss)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_unordered_map_miss)->Arg(64)->Arg(1024)->Arg(16384);

// 10,000 script paths; queries are longer paths ending in one of them, or in none.
struct Paths {
    rev_ordered_set s{};
    std::vector<std::string> hit_queries, miss_queries;
    Paths()
    {
        zarn_initialize_rev_ordered_set(&s, 10000, nullptr);
        std::mt19937 rng(5);
        for (int i = 0; i < 10000; i++) {
            std::string p = "/wp-content/plugins/plugin" + std::to_string(rng() % 100000) + "/inc/file" +
                            std::to_string(i) + ".php";
            zarn_rev_ordered_set_insert(&s, p.data(), static_cast<uint32_t>(p.size()));
            if (i % 10 == 0)
                hit_queries.push_back("/var/www/site" + std::to_string(i) + p);
        }
        for (int i = 0; i < 1000; i++)
            miss_queries.push_back("/var/www/site/wp-content/themes/theme/page" + std::to_string(i) + ".php");
    }
};

Paths &paths()
{
    static Paths *p = new Paths;
    return *p;
}

void BM_set_suffix_hit(benchmark::State &st)
{
    Paths &p = paths();
    size_t i = 0;
    for (auto _ : st) {
        const std::string &q = p.hit_queries[i];
        benchmark::DoNotOptimize(zarn_rev_ordered_find_partial(&p.s, q.data(), static_cast<uint32_t>(q.size())));
        if (++i == p.hit_queries.size())
            i = 0;
    }
}

void BM_set_suffix_miss(benchmark::State &st)
{
    Paths &p = paths();
    size_t i = 0;
    for (auto _ : st) {
        const std::string &q = p.miss_queries[i];
        benchmark::DoNotOptimize(zarn_rev_ordered_find_partial(&p.s, q.data(), static_cast<uint32_t>(q.size())));
        if (++i == p.miss_queries.size())
            i = 0;
    }
}

BENCHMARK(BM_set_suffix_hit);
BENCHMARK(BM_set_suffix_miss);

// The common case of the danger-mark test: an unmarked regular file, given relative to the
// running script (one fingerprint, one fstatat, one lstat).
void BM_danger_mark_unmarked_file(benchmark::State &st)
{
    std::string dir = std::filesystem::temp_directory_path() / ("zarn-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/marks");
    std::filesystem::create_directories(dir + "/www/inc");
    std::ofstream(dir + "/www/inc/lib.php") << "<?php";
    int fd = open((dir + "/marks").c_str(), O_RDONLY | O_DIRECTORY);
    std::string script = dir + "/www/index.php";
    for (auto _ : st)
        benchmark::DoNotOptimize(zarn_check_if_file_marked_as_danger("inc/lib.php", script.c_str(), fd));
    close(fd);
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_danger_mark_unmarked_file);

}  // namespace

BENCHMARK_MAIN();
