// Loading a rule set of 10,000 rules: from its mmap dump against its plain dump (each
// iteration does both, the counters give the ratio), the pointer-check walk of the loaded
// root against the cost of the mapping itself, and how much memory 16 processes that map
// the same dump really use (proportional set size) against 16 private copies.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/foundation/fixed_paths.h"
#include "core/rules/region_check.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "zarn/brp.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

// Packs one generated YAML rule set into two roots, which the benchmarks share through a Fixture
// built on first use and deleted at exit. The two timing benchmarks report manual time, so only
// the spans between clock readings count, not choosing the root or reading sizes. zarn_set_root
// decides which set the next load sees, and global_copy_release shows which loader served it. The
// memory benchmark forks children that map and read the dump, then holds them alive over a pipe
// while the parent adds up their figures from /proc.
constexpr int kRules = 10000;
// The printf in BM_SharedMappingPss spells this number out in its text, so the two have to change
// together.
constexpr int kProcesses = 16;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    // The clock is steady, so a change of the system time during a run cannot distort a span or
    // make it negative.
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Two roots holding the same 10,000-rule set: one with its mmap dump, one without.
struct Fixture {
    std::string mapped_root, plain_root;
    Fixture()
    {
        // The process id in the name keeps runs at the same time out of each other's trees.
        std::string base = std::filesystem::temp_directory_path() / ("zarn-bench-loading-" + std::to_string(getpid()));
        mapped_root = base + "/mapped";
        plain_root = base + "/plain";
        std::ostringstream src;
        src << "functions:\n  - {name: eval, letter: e}\n  - {name: base64_decode, letter: b}\n"
               "  - {name: fopen, letter: f}\nrules:\n";
        // Odd and even rules take different forms. i = 9 becomes id 10 with the subject
        // e\|[bB]\|(f\|){0,2} and the argument regex x9; i = 8 becomes id 9 with the prefix f| and
        // the suffix .php8.
        for (int i = 0; i < kRules; i++) {
            src << "  - id: " << (i + 1) << "\n    message: rule " << i << "\n";
            if (i % 2)
                src << "    subject: 'e\\|[bB]\\|(f\\|){0," << (i % 7) << "}'\n    args: {regex: 'x" << i << "'}\n";
            else
                src << "    subject: {prefix: \"f|\"}\n    param_suffix: \".php" << i << "\"\n";
        }
        YAML::Node root = YAML::Load(src.str());
        for (const std::string &r : {mapped_root, plain_root}) {
            std::filesystem::create_directories(r);
            packer::PackOptions o;
            o.outroot = r;
            // The only option besides the output root that differs between the two packs; both are
            // written from the same parsed node.
            o.mmap = r == mapped_root;
            packer::write_pack(root, o);
            std::ofstream(r + ZARN_PATH_LOCK_FILE).put('\n');
        }
    }
    ~Fixture()
    {
        // The error_code overload reports failure without throwing, as an exception leaving a
        // destructor would end the process. The parent of mapped_root is the base directory, so
        // both roots go.
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(mapped_root).parent_path(), ec);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

// One load and release from the given root; the seconds it took.
double load_and_free(const std::string &root, bool expect_mapped)
{
    zarn_set_root(root.c_str());
    Clock::time_point t = Clock::now();
    int code = zarn_make_global_copy(nullptr);
    // Read before the free, while the pointer still belongs to this load. It tells a mapped load
    // from a plain one, so a load that took the other route is not counted under the wrong
    // heading.
    bool mapped = global_copy_release == mmapdumpfile_free;
    zarn_free_global_copy();
    double s = seconds_since(t);
    // -1 cannot be a real duration, so the caller can tell a failed or unexpected load by its
    // sign.
    if (code != 0 || mapped != expect_mapped)
        return -1;
    return s;
}

void BM_LoadMmapVersusPlain(benchmark::State &state)
{
    Fixture &f = fixture();
    double mapped_total = 0, plain_total = 0;
    for (auto _ : state) {
        double m = load_and_free(f.mapped_root, true);
        double p = load_and_free(f.plain_root, false);
        if (m < 0 || p < 0) {
            state.SkipWithError("the rule set did not load as expected");
            break;
        }
        mapped_total += m;
        plain_total += p;
        // The reported time is the sum of both loads; the separate means appear only in the
        // counters.
        state.SetIterationTime(m + p);
    }
    double n = (double)state.iterations();
    // Mean seconds turned into milliseconds: 0.5 s over 100 iterations gives 5.
    state.counters["mmap_ms"] = mapped_total / n * 1e3;
    state.counters["plain_ms"] = plain_total / n * 1e3;
    state.counters["plain_over_mmap"] = mapped_total > 0 ? plain_total / mapped_total : 0;
    zarn_set_root(nullptr);
}
BENCHMARK(BM_LoadMmapVersusPlain)->UseManualTime()->Unit(benchmark::kMillisecond);

// The walk that checks every pointer of the loaded root, timed on its own, beside the cost of
// mapping the dump (map and unmap).
void BM_CheckWalkVersusMapping(benchmark::State &state)
{
    Fixture &f = fixture();
    zarn_set_root(f.mapped_root.c_str());
    std::string dump = f.mapped_root + ZARN_PATH_RULESDUMP_DEFAULT;
    double check_total = 0, map_total = 0;
    uint64_t region_size = 0;
    for (auto _ : state) {
        Clock::time_point t = Clock::now();
        // brp_restore_mmap_dump fills this in, and the region is given back through it.
        void (*release)(void *) = nullptr;
        void *region = brp_restore_mmap_dump(dump.c_str(), &release);
        double m = seconds_since(t);
        if (!region) {
            state.SkipWithError("the dump did not map");
            break;
        }
        region_size = brp_get_region_size(region);
        const uint8_t *root = (const uint8_t *)brp_get_pointer_with_number(region, 0);
        t = Clock::now();
        int rc = rules_check_global_copy(region, root);
        double c = seconds_since(t);
        benchmark::DoNotOptimize(rc);
        t = Clock::now();
        release(region);
        // Adds the unmapping to the mapping time taken above, so m covers both ends but not the
        // check in between.
        m += seconds_since(t);
        check_total += c;
        map_total += m;
        state.SetIterationTime(c + m);
    }
    double n = (double)state.iterations();
    state.counters["check_us"] = check_total / n * 1e6;
    state.counters["map_us"] = map_total / n * 1e6;
    state.counters["check_over_map"] = map_total > 0 ? check_total / map_total : 0;
    state.counters["region_KiB"] = (double)region_size / 1024;
    zarn_set_root(nullptr);
}
BENCHMARK(BM_CheckWalkVersusMapping)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Reads what matching reads of every rule: the record, its texts and its patterns.
uint64_t touch_rules(const uint8_t *root)
{
    // The sum depends on every byte read and is returned, so the compiler cannot drop the reads as
    // long as the caller uses the result.
    uint64_t sum = 0;
    for (const uint8_t *r = global_copy_root_rules(root); r; r = rule_next(r)) {
        sum += rule_id(r) + (uint64_t)rule_match_mode(r);
        if (const char *m = rule_message(r))
            sum += (uint8_t)m[0];
        const uint8_t *crx = rule_main_regex(r);
        // The length is tested before the code is fetched, so a rule without compiled code is
        // passed over. One byte in 64 is enough to bring the code into memory: 200 bytes are read
        // at 0, 64, 128 and 192.
        if (compiled_regex_code_len(crx) > 0) {
            const uint8_t *code = compiled_regex_code(crx);
            for (int32_t i = 0; i < compiled_regex_code_len(crx); i += 64)
                sum += code[i];
        }
        if (const char *p = rule_prefix(r))
            sum += (uint8_t)p[0];
        if (const char *s = rule_param_suffix(r))
            sum += (uint8_t)s[0];
        const uint8_t *am = arg_matcher_regex(rule_args_matcher(r));
        if (compiled_regex_code_len(am) > 0)
            sum += compiled_regex_code(am)[0];
    }
    return sum;
}

// Sum of "Pss:" over /proc/<pid>/smaps_rollup, and over the mappings of /proc/<pid>/smaps
// that name the dump file, in KiB.
void pss_of(pid_t pid, const std::string &dump, double *process_kib, double *dump_kib)
{
    *process_kib = 0;
    *dump_kib = 0;
    // A file that cannot be opened yields no lines, so its total stays at the 0 set above.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("Pss:", 0) == 0)
            *process_kib += std::stod(line.substr(4));
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    bool in_dump = false;
    while (std::getline(smaps, line)) {
        // Tells a mapping's header from its attribute lines. A header starts with a hex address
        // range and has its first colon after the first space, in the device number. "Anonymous: 4
        // kB" also starts with a hex digit, but its colon comes before the space. in_dump then
        // holds until the next header, so each Pss line is credited to the mapping above it.
        if (!line.empty() && isxdigit((unsigned char)line[0]) && line.find('-') != std::string::npos &&
            line.find(' ') != std::string::npos && line.find(':') > line.find(' '))
            in_dump = line.find(dump) != std::string::npos;
        else if (in_dump && line.rfind("Pss:", 0) == 0)
            *dump_kib += std::stod(line.substr(4));
    }
}

// 16 processes map the same dump and read it as matching would; their proportional set
// sizes against 16 times the region size. With argument 1 each process loads the rule set
// as the library does (zarn_make_global_copy, whose pattern fix-up writes into every
// compiled pattern); with 0 it only maps the dump, for comparison.
void BM_SharedMappingPss(benchmark::State &state)
{
    // Built before any fork, so the children find finished files and none of them builds its own
    // set.
    Fixture &f = fixture();
    const bool full_load = state.range(0) != 0;
    std::string dump = f.mapped_root + ZARN_PATH_RULESDUMP_DEFAULT;
    double process_kib = 0, dump_kib = 0, region_kib = 0;
    for (auto _ : state) {
        pid_t pids[kProcesses];
        // ready carries each child's region size to the parent. Nothing is ever written to go: its
        // closing is the signal for the children to exit.
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        for (int i = 0; i < kProcesses; i++) {
            pids[i] = fork();
            if (pids[i] == 0) {
                close(ready[0]);
                // A read on go ends only when every write end is closed, so a child that kept its
                // copy would hold itself and the others up.
                close(go[1]);
                zarn_set_root(f.mapped_root.c_str());
                // Stays 0 if the load fails or does not come from the mmap dump, which the parent
                // takes as failure.
                uint64_t size = 0;
                if (full_load) {
                    if (zarn_make_global_copy(nullptr) == 0 && global_copy_release == mmapdumpfile_free) {
                        benchmark::DoNotOptimize(touch_rules(global_copy));
                        size = brp_get_region_size(global_copy_region);
                    }
                } else {
                    void (*release)(void *) = nullptr;
                    void *region = brp_restore_mmap_dump(dump.c_str(), &release);
                    if (region) {
                        benchmark::DoNotOptimize(touch_rules((const uint8_t *)brp_get_pointer_with_number(region, 0)));
                        size = brp_get_region_size(region);
                    }
                }
                // A pipe write this small is atomic, so the sizes from different children cannot
                // mix.
                if (write(ready[1], &size, sizeof size) != (ssize_t)sizeof size)
                    _exit(1);
                // Blocks until the parent closes its end of go, which keeps the mapping in place
                // while the parent reads this process's /proc files.
                char c;
                (void)!read(go[0], &c, 1);
                // _exit skips static destructors and exit handlers; a normal exit here would run
                // ~Fixture and delete the files the other processes use.
                _exit(0);
            }
        }
        // Without this the parent would itself hold a write end, and its reads below would wait
        // forever if a child died before reporting.
        close(ready[1]);
        close(go[0]);
        bool ok = true;
        // Also serves as a barrier: after 16 reports every child has finished reading its rules,
        // so no figure is taken too early. All map the same dump, so keeping the last size is
        // enough.
        for (int i = 0; i < kProcesses; i++) {
            uint64_t size = 0;
            if (read(ready[0], &size, sizeof size) != (ssize_t)sizeof size || size == 0)
                ok = false;
            region_kib = (double)size / 1024;
        }
        process_kib = dump_kib = 0;
        for (int i = 0; ok && i < kProcesses; i++) {
            double p = 0, d = 0;
            // Pss divides each page by the number of processes mapping it, so the figures can be
            // added up: a 4 KiB page shared by all 16 counts 0.25 KiB in each and 4 KiB in the
            // sum.
            pss_of(pids[i], dump, &p, &d);
            process_kib += p;
            dump_kib += d;
        }
        // Has to come before the waits, since the children exit only once this end is closed. The
        // failure path passes here too, so they are released and reaped either way.
        close(go[1]);
        close(ready[0]);
        for (int i = 0; i < kProcesses; i++)
            waitpid(pids[i], nullptr, 0);
        if (!ok) {
            state.SkipWithError("a child could not map the dump");
            break;
        }
    }
    state.counters["processes"] = kProcesses;
    state.counters["region_KiB"] = region_kib;
    state.counters["copies_KiB"] = region_kib * kProcesses;
    state.counters["dump_pss_KiB"] = dump_kib;
    state.counters["process_pss_KiB"] = process_kib;
    // 1/16, or 0.0625, means a single fully shared copy, and 1 means that every process holds its
    // own. Private pages made by writes into the mapping push it upward.
    state.counters["dump_pss_over_copies"] = region_kib > 0 ? dump_kib / (region_kib * kProcesses) : 0;
    printf("%s, 16 processes mapping one %.0f KiB dump: Pss of the dump mappings %.0f KiB in all, "
           "whole-process Pss %.0f KiB in all, against %.0f KiB for 16 private copies\n",
           full_load ? "full load" : "mapping only", region_kib, dump_kib, process_kib, region_kib * kProcesses);
}
// One iteration per argument, as each pass forks 16 processes and the figures of interest are
// sizes, not times.
BENCHMARK(BM_SharedMappingPss)->ArgName("full_load")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
