// The exclude list: the per-call test (zarn_check_exclude_list) with one and with ten
// parameters, absolute paths that resolve or not and relative ones, over a combined pattern
// of 50 lines; the load of the compiled-pattern file; and a load that finds the file
// unchanged (what a process pays on every request that asks for a reload).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/params.h"
#include "zarn/settings.h"

namespace {

// Runs every benchmark against one throwaway tree under /tmp, built on first use and removed at
// exit: a PCRE pattern stored as raw bytes, and two PHP files for a relative path to resolve to.
// prepare reloads the pattern and fills the script name and parameter buffers, process-wide state
// from which the argument-free check takes its input; run_check then times the check alone. The
// two load benchmarks differ in whether the list is freed inside the timed loop or once before it.
struct Fixture {
    std::string root, compiled;
};

// The joined text the filter compiler makes of lines: "(L1)|L2|...|Lk".
std::string joined(const std::vector<std::string> &lines)
{
    // lines[0] is read without a test, so the list must hold at least one line. {"a", "b", "c"}
    // gives "(a)|b|c".
    std::string text = "(" + lines[0] + ")";
    for (size_t i = 1; i < lines.size(); ++i)
        text += "|" + lines[i];
    return text;
}

const Fixture &fixture()
{
    static Fixture f = [] {
        // mkdtemp writes the final name over the X's, so this has to be a writable array; the
        // result points into it and is copied before the lambda returns.
        char tmpl[] = "/tmp/bench_exclude_list.XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d)
            abort();
        Fixture made;
        made.root = d;
        // atexit takes a plain function, so the lambda can capture nothing and the path needs
        // static storage. Being constructed before the handler is registered, the string is still
        // alive when the handler runs.
        static std::string removed_at_exit = made.root;
        atexit([] { std::filesystem::remove_all(removed_at_exit); });
        made.compiled = made.root + ZARN_PATH_PD_COMBINED_COMPILED;
        std::filesystem::create_directories(std::filesystem::path(made.compiled).parent_path());
        std::filesystem::create_directories(made.root + "/site/sub");
        std::ofstream(made.root + "/site/index.php") << "<?php\n";
        std::ofstream(made.root + "/site/sub/x.php") << "<?php\n";
        std::vector<std::string> lines;
        // i = 7 gives "^/home/user7/public_html/(cache|tmp)/.*\.php$". No parameter used below
        // starts with /home/user, so none of the 50 alternatives matches.
        for (int i = 0; i < 50; ++i)
            lines.push_back("^/home/user" + std::to_string(i) + "/public_html/(cache|tmp)/.*\\.php$");
        const char *err = nullptr;
        int off = 0;
        pcre *re = pcre_compile(joined(lines).c_str(), 0, &err, &off, nullptr);
        size_t size = 0;
        if (!re || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0)
            abort();
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before anything loads it.
        std::ofstream(made.compiled, std::ios::binary).write(reinterpret_cast<const char *>(re), (std::streamsize)size);
        pcre_free(re);
        if (zarn_set_root(made.root.c_str()) != 0)
            abort();
        return made;
    }();
    return f;
}

// Values start at byte 8 of a buffer and the first 8 bytes are left alone: "rb" fills bytes 8 and
// 9 and sets the length 2. Each value must be shorter than the buffer less 8, which also leaves a
// zero after it.
void set_params(const std::vector<std::string> &values)
{
    for (size_t i = 0; i < values.size(); ++i) {
        memset(param_buffers[i] + 8, 0, sizeof param_buffers[i] - 8);
        memcpy(param_buffers[i] + 8, values[i].data(), values[i].size());
        param_lens[i] = (int32_t)values[i].size();
    }
    param_count = (int32_t)values.size();
}

void prepare(benchmark::State &state, const std::vector<std::string> &params)
{
    const Fixture &f = fixture();
    zarn_free_exclude_list();
    zarn_load_exclude_list(nullptr);
    // After SkipWithError the timing loop in run_check makes no pass, so returning early with
    // stale parameters does no harm.
    if (!exclude_pattern) {
        state.SkipWithError("no pattern loaded");
        return;
    }
    snprintf(cur_php_fname, sizeof cur_php_fname, "%s/site/index.php", f.root.c_str());
    set_params(params);
}

void run_check(benchmark::State &state, const std::vector<std::string> &params)
{
    prepare(state, params);
    int32_t hits = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(hits += zarn_check_exclude_list());
    // Counts parameters rather than calls, which makes the rates for one and for ten parameters
    // comparable.
    state.SetItemsProcessed(state.iterations() * (int64_t)params.size());
}

void BM_CheckOneMissingAbsolute(benchmark::State &state)
{
    run_check(state, {"/var/www/site/wp-content/themes/a/functions.php"});
}
BENCHMARK(BM_CheckOneMissingAbsolute);

void BM_CheckOneExistingRelative(benchmark::State &state)
{
    run_check(state, {"sub/x.php"});
}
BENCHMARK(BM_CheckOneExistingRelative);

void BM_CheckTenMixed(benchmark::State &state)
{
    std::vector<std::string> params;
    // Five absolute paths, "rb" for i = 0, 2, 4 and "sub/x.php" for i = 1, 3: ten in all.
    for (int i = 0; i < 5; ++i) {
        params.push_back("/var/www/site/file" + std::to_string(i) + ".php");
        params.push_back(i % 2 ? "sub/x.php" : "rb");
    }
    run_check(state, params);
}
BENCHMARK(BM_CheckTenMixed);

void BM_LoadChanged(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        zarn_free_exclude_list();  // forgets the stored time: the next load reads the file
        zarn_load_exclude_list(nullptr);
        benchmark::DoNotOptimize(exclude_pattern);
    }
    (void)f;
}
BENCHMARK(BM_LoadChanged);

void BM_LoadUnchanged(benchmark::State &state)
{
    // Called for its effect: the first call writes the files and sets the root that the loads use.
    fixture();
    zarn_free_exclude_list();
    zarn_load_exclude_list(nullptr);
    for (auto _ : state) {
        zarn_load_exclude_list(nullptr);
        benchmark::DoNotOptimize(exclude_pattern);
    }
}
BENCHMARK(BM_LoadUnchanged);

}  // namespace

BENCHMARK_MAIN();
