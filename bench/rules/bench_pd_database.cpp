// Loading the pd database: zarn_pd_database_init + deinit of the example pack's database and
// of a large one (200 records, 3000 patterns in 201 Hyperscan databases, 600 confirm entries),
// and the three parts of a load on their own: opening and mapping the file, the validation
// walk over the mapping, and the scratch allocation (which verifies each database's checksum).
#include "pack.h"
#include "pd/pd_database.h"

#include "core/foundation/fixed_paths.h"
#include "core/rules/pd_database.h"
#include "zarn/rules.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace packer::pd;

namespace {

// Times the library's loading of two database files, both generated once into a shared temporary
// directory that is removed at exit. Argument 0 selects the example and 1 the large file, through
// path_of, whose first call builds both. BM_InitDeinit goes through the library's own init and
// deinit, while the other benchmarks map the file themselves and call a single stage on the
// mapping. Each one ends by labelling its result with the file's size.
std::string fixture_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/bench_pd_database.XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d)
            abort();
        std::string made(d);
        // Static because the captureless exit handler has to reach it, and constructed before the
        // handler is registered so that it outlives it.
        static std::string removed_at_exit = made;
        atexit([] { std::filesystem::remove_all(removed_at_exit); });
        return made;
    }();
    return dir;
}

// The checkout this file is in (bench/rules/ is two levels down).
std::string source_dir()
{
    // The first parent_path drops the file name, the next two drop rules and bench:
    // /src/bench/rules/x.cpp gives /src. A relative __FILE__ gives a relative result, which then
    // depends on the working directory.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

std::string example_path()
{
    static std::string path = [] {
        packer::PackOptions o;
        o.outroot = fixture_dir() + "/example";
        o.only = {"pd"};
        packer::write_pack(YAML::LoadFile(source_dir() + "/examples/pack.yaml"), o);
        return o.outroot + ZARN_PATH_PD_DEFAULT;
    }();
    return path;
}

// With confirm set, the second expression is the first plus an alternative made from the bit: bit
// 21 appends "|x21". Otherwise the confirm field keeps its default.
HsPattern pattern(const std::string &expr, uint32_t bit, bool confirm)
{
    HsPattern p;
    p.expression = expr;
    p.bit = bit;
    if (confirm)
        p.confirm = expr + "|x" + std::to_string(bit);
    return p;
}

std::string large_path()
{
    static std::string path = [] {
        PdModel m;
        m.signature = 1;
        m.initial_bits = {1, 8, 9, 12};
        m.groups = {{1, 1}, {2, 0}};
        // The exclude database takes index 0, so the database made for record r lands at index r +
        // 1, which is the value params_db gets below. Adding another one ahead of the loop would
        // shift all of those.
        m.databases.push_back({"exclude", {pattern("^/var/www/vendor/", 0, false)}});
        m.exclude_db = 0;
        for (int r = 0; r < 200; ++r) {
            HsDatabase db{"db" + std::to_string(r), {}};
            for (int p = 0; p < 15; ++p) {
                // Pattern bits stay within 16 to 215, clear of the initial bits, which end at 12.
                // They wrap around and are shared between databases: r = 199, p = 14 gives 16 +
                // 213 % 200 = 29. Confirm entries come from p = 0, 5 and 10, three for each of the
                // 200 databases.
                std::string expr = "f" + std::to_string(r) + "_" + std::to_string(p) + "[a-z]{2,8}\\(.*(base|eval)";
                db.patterns.push_back(pattern(expr, 16 + (uint32_t)((r + p) % 200), p % 5 == 0));
            }
            m.databases.push_back(db);
            PdRecord rec;
            rec.name = "function_" + std::to_string(r);
            rec.letter = (char)('a' + r % 26);
            rec.flags = PD_FLAG_PARAMS | PD_FLAG_EXCLUDE_ARGS;
            rec.params_db = (size_t)r + 1;
            rec.suppress = {{(uint32_t)(16 + r % 200), {7}}, {1, {(uint32_t)(17 + r % 190)}}};
            // Five candidates at a stride of ten keep the numbers distinct across records: r = 3,
            // c = 4 gives 100034, and the next record starts at 100040.
            for (int c = 0; c < 5; ++c)
                rec.candidates.push_back({(uint32_t)(100000 + r * 10 + c), 0, c, (size_t)(c % 2),
                                          "Rule " + std::to_string(r) + "/" + std::to_string(c),
                                          {(uint32_t)(16 + (r + c) % 200), 8}});
            m.records.push_back(rec);
        }
        std::string out = fixture_dir() + "/large.rules.v2";
        write_pd_database_file(m, out);
        return out;
    }();
    return path;
}

// which indexes a two-element array unchecked, so it must be 0 or 1.
const std::string &path_of(int which)
{
    static const std::string paths[2] = {example_path(), large_path()};
    return paths[which];
}

void label(benchmark::State &state, int which)
{
    struct stat st;
    stat(path_of(which).c_str(), &st);
    // Integer division rounds the size down to whole KiB.
    state.SetLabel(std::string(which ? "large" : "example") + ", " + std::to_string(st.st_size / 1024) + " KiB");
}

void BM_InitDeinit(benchmark::State &state)
{
    int which = (int)state.range(0);
    // Nothing creates this file, so the second path given to the library leads nowhere and the
    // load has only the first to use.
    std::string absent = fixture_dir() + "/absent";
    zarn_pd_set_v2_database_paths(path_of(which).c_str(), absent.c_str());
    for (auto _ : state) {
        // A failed init marks the run as skipped, but the deinit below still runs before the loop
        // ends, so the two calls stay paired.
        if (zarn_pd_database_init() != 1)
            state.SkipWithError("not loaded");
        zarn_pd_database_deinit();
    }
    label(state, which);
}
BENCHMARK(BM_InitDeinit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

struct Mapping {
    int fd;
    void *base;
    uint64_t len;
};

// The path must name an existing file that is not empty, since mmap refuses a length of 0. The
// descriptor stays open with the mapping, and unmap_file gives back both.
Mapping map_file(const std::string &path)
{
    Mapping m;
    m.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(m.fd, &st);
    m.len = (uint64_t)st.st_size;
    m.base = mmap(nullptr, m.len, PROT_READ, MAP_PRIVATE, m.fd, 0);
    return m;
}

void unmap_file(const Mapping &m)
{
    munmap(m.base, m.len);
    close(m.fd);
}

void BM_OpenAndMap(benchmark::State &state)
{
    int which = (int)state.range(0);
    for (auto _ : state) {
        // Nothing reads through the mapping, so the time covers the system calls and not bringing
        // in the file's contents.
        Mapping m = map_file(path_of(which));
        benchmark::DoNotOptimize(m.base);
        unmap_file(m);
    }
    label(state, which);
}
BENCHMARK(BM_OpenAndMap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The walk alone, over a mapping whose pages are already in memory (the first load of a
// process also pays their page faults, which BM_InitDeinit includes).
void BM_Validate(benchmark::State &state)
{
    int which = (int)state.range(0);
    Mapping m = map_file(path_of(which));
    uint64_t count = 0;
    for (auto _ : state) {
        if (!pd_database_validate(static_cast<const uint8_t *>(m.base), m.len, &count))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(count);
    }
    state.counters["confirm_slots"] = (double)count;
    unmap_file(m);
    label(state, which);
}
BENCHMARK(BM_Validate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AllocScratch(benchmark::State &state)
{
    int which = (int)state.range(0);
    Mapping m = map_file(path_of(which));
    for (auto _ : state) {
        // Reset to null on each pass, because Hyperscan would otherwise take the pointer for an
        // existing scratch to reuse or grow. Freeing it each time makes every pass a full
        // allocation, and hs_free_scratch accepts null after a failure.
        struct hs_scratch *scratch = nullptr;
        if (!pd_database_alloc_scratch(static_cast<const uint8_t *>(m.base), m.len, &scratch))
            state.SkipWithError("no scratch");
        hs_free_scratch(scratch);
    }
    unmap_file(m);
    label(state, which);
}
BENCHMARK(BM_AllocScratch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
