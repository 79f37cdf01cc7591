// The detection engine, side by side in one run:
//
//  1. One hooked call checked through the pd database (zarn_pd_database_check) and through
//     the rule-by-rule walk of a rules file (zarn_check_chain), for packs of 10 to 10,000 rules
//     that say the same thing both ways: rule i fires for system() when a parameter holds the
//     command word "tool<i/100>-opt<i%100>". The pd database sets two bits per word (one for
//     each half of the number), so 10,000 rules fit in 216 bits.
//  2. match_rules against the bare hs_scan calls it makes for the same texts, databases and
//     scratch, with a handler that only sets (and, where needed, confirms) the bit. The two
//     sides run as separate benchmarks at different moments, so their ratio is one sample;
//     bench_call_path times the synthetic rows in alternating pairs with their spread.
//  3. The pd check and the rule walk with counting on, with counting off, and the same work
//     done here without any counter code.
//  4. The pd figures on a pack converted from the OWASP Core Rule Set (crs_convert.h), when the
//     modsecurity-crs package is installed; otherwise a message says why it is skipped.
//
// A summary line per figure follows the table. Run from a Release build:
//   build-bench/bench/detect/bench_detect            (or scripts/bench.sh)
#include <benchmark/benchmark.h>
#include <hs/hs.h>
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "core/foundation/fixed_paths.h"
#include "core/foundation/loadstore.h"
#include "core/rules/pd_database.h"
#include "core/rules/pd_format.h"
#include "core/rules/rule_records.h"
#include "crs_bench_calls.h"
#include "pack.h"
#include "zarn.h"

namespace {

const int kSizes[] = {10, 100, 1000, 10000};

std::string temp_dir()
{
    return bench_temp_dir("bench_detect");
}

// ---- Packs -------------------------------------------------------------------------------

std::string word_of(int i)
{
    return "tool" + std::to_string(i / 100) + "-opt" + std::to_string(i % 100);
}

// The pack source of n rules, each once as a rules-file rule and once as a pd candidate.
std::string synthetic_source(int n)
{
    std::ostringstream s;
    s << "functions:\n  - {name: system, letter: x, flags: 0x9}\n";
    s << "rules:\n";
    for (int i = 0; i < n; i++)
        s << "  - {id: " << 10000 + i << ", message: 'Command word " << word_of(i)
          << "', subject: {regex: 'x\\|'}, args: {regex: '" << word_of(i) << "(\\s|$)'}, functions: [system]}\n";
    s << "groups:\n  - {id: 100, name: all, always: true, rules: [";
    for (int i = 0; i < n; i++)
        s << (i ? ", " : "") << 10000 + i;
    s << "]}\n";
    int highs = (n + 99) / 100, lows = n < 100 ? n : 100;
    s << "pd_database:\n  signature: 1\n  bits: [";
    for (int h = 0; h < highs; h++)
        s << (h ? ", " : "") << "h" << h;
    for (int l = 0; l < lows; l++)
        s << ", l" << l;
    s << "]\n  initial_bits: [active, arg_not_excluded, script_not_excluded, not_read_only]\n";
    s << "  groups: {all: {id: 100, always: true}}\n  databases:\n    words:\n";
    for (int i = 0; i < n; i++) {
        s << "      - {match: '" << word_of(i) << "(\\s|$)', bit: h" << i / 100 << ", flags: [singlematch]}\n";
        s << "      - {match: '" << word_of(i) << "(\\s|$)', bit: l" << i % 100 << ", flags: [singlematch]}\n";
    }
    s << "  records:\n    system:\n      params_database: words\n      candidates:\n";
    for (int i = 0; i < n; i++)
        s << "        - {id: " << 10000 + i << ", group: all, message: 'Command word " << word_of(i) << "', when: [h"
          << i / 100 << ", l" << i % 100 << "]}\n";
    return s.str();
}

void write_root(const YAML::Node &source, const std::string &root, const std::set<std::string> &only)
{
    packer::PackOptions o;
    o.outroot = root;
    o.only = only;
    o.mmap = false;
    packer::write_pack(source, o);
    std::string lock = root + ZARN_PATH_LOCK_FILE;
    FILE *f = fopen(lock.c_str(), "w");
    if (!f)
        abort();
    fclose(f);
}

// The root holding the rules file (pd false) or the pd database (pd true) of n rules.
const std::string &synthetic_root(int n, bool pd)
{
    static std::map<std::pair<int, bool>, std::string> roots;
    auto key = std::make_pair(n, pd);
    auto it = roots.find(key);
    if (it != roots.end())
        return it->second;
    YAML::Node source = YAML::Load(synthetic_source(n));
    std::string base = temp_dir() + "/n" + std::to_string(n);
    write_root(source, base + "-rules", {"rules"});
    write_root(source, base + "-pd", {"pd"});
    roots[std::make_pair(n, false)] = base + "-rules";
    roots[std::make_pair(n, true)] = base + "-pd";
    return roots[key];
}

struct Crs {
    bool ready = false;
    std::string why;  // when not ready
    std::string root;
    crs::Conversion conversion;
};

const Crs &crs_pack()
{
    static Crs pack = [] {
        Crs c;
        // ZARN_BENCH_CRS_DIR names another copy of the rule files (or a missing one, to see
        // the skip).
        const char *dir = getenv("ZARN_BENCH_CRS_DIR");
        if (!crs::convert(dir && *dir ? dir : crs::kDefaultRulesDir, c.conversion, &c.why))
            return c;
        c.root = temp_dir() + "/crs";
        write_root(c.conversion.source, c.root, {"pd"});
        c.ready = true;
        return c;
    }();
    return pack;
}

// ---- The loaded rule set and the call -------------------------------------------------------

std::string loaded_root;

// Loads the rule set under root unless it is loaded already; false when it did not load as
// the kind asked for.
bool use_root(const std::string &root, bool pd)
{
    if (loaded_root != root) {
        zarn_free_global_copy();
        loaded_root.clear();
        zarn_set_root(root.c_str());
        if (zarn_make_global_copy(nullptr) != 0)
            return false;
        loaded_root = root;
    }
    return database_version == (pd ? 1 : 0);
}

const uint8_t *found_record;
const char *wanted_name;

void find_record(const char *name, const void *, int, int, const void *record)
{
    if (name && strcmp(name, wanted_name) == 0)
        found_record = (const uint8_t *)record;
}

// The pd function record of name, or null.
const uint8_t *record_of(const char *name)
{
    found_record = nullptr;
    wanted_name = name;
    zarn_pd_database_func_foreach(find_record);
    return found_record;
}

void set_call(const std::vector<std::string> &params, const char *script)
{
    zarn_free_func_params_new();
    for (const std::string &p : params)
        zarn_add_func_param_new(p.data(), p.size(), nullptr);
    snprintf(cur_php_fname, sizeof cur_php_fname, "%s", script);
    cur_php_fname_len = strlen(cur_php_fname);
}

const char *const kScript = "/var/www/site/wp-admin/admin-ajax.php";

// Call 0: an ordinary command nothing fires for; call 1: the word of the pack's last rule.
std::vector<std::string> synthetic_call(int n, int call)
{
    if (call == 0)
        return {"convert /var/www/site/wp-content/uploads/2026/12/photo.png -resize 200x200 /tmp/thumb.png"};
    return {"/usr/local/bin/" + word_of(n - 1) + " --quiet /var/www/site"};
}

void label_result(benchmark::State &state, const std::string &what, const check_result &r)
{
    state.SetLabel(what + (r.verdict ? ", rule " + std::to_string(r.rule_id) : ", nothing fired"));
}

// ---- 1. pd database versus rule walk ------------------------------------------------------

void BM_PdCheck(benchmark::State &state)
{
    int n = (int)state.range(0), call = (int)state.range(1);
    if (!use_root(synthetic_root(n, true), true)) {
        state.SkipWithError("the pd database did not load");
        return;
    }
    const uint8_t *record = record_of("system");
    if (!record) {
        state.SkipWithError("no record for system");
        return;
    }
    set_call(synthetic_call(n, call), kScript);
    char subject[] = "x|e|b|";
    check_result r;
    for (auto _ : state) {
        zarn_pd_database_check(&r, record, subject, 6, 0, 0, 0);
        benchmark::DoNotOptimize(r);
    }
    label_result(state, call ? "attack" : "ordinary", r);
}

void BM_RuleWalk(benchmark::State &state)
{
    int n = (int)state.range(0), call = (int)state.range(1);
    if (!use_root(synthetic_root(n, false), false)) {
        state.SkipWithError("the rules file did not load");
        return;
    }
    set_call(synthetic_call(n, call), kScript);
    char subject[] = "x|e|b|";
    check_result r;
    for (auto _ : state) {
        zarn_check_chain(0, &r, 0, "system", subject, 6, 0, 0);
        benchmark::DoNotOptimize(r);
    }
    label_result(state, call ? "attack" : "ordinary", r);
}

void sizes_and_calls(benchmark::internal::Benchmark *b)
{
    for (int n : kSizes)
        for (int call = 0; call < 2; call++)
            b->Args({n, call});
}
BENCHMARK(BM_PdCheck)->Apply(sizes_and_calls)->MinTime(0.1);
BENCHMARK(BM_RuleWalk)->Apply(sizes_and_calls)->MinTime(0.1);

// ---- 2. match_rules versus its bare scans ----------------------------------------------------

struct BareContext {
    uint64_t *bits;
    const char *text;
    uint64_t text_len;
};

uint32_t bare_bit_words;
uint32_t bare_first_confirm;

// What a handler has to do at the least: confirm an id that needs it, then set the bit.
int bare_handler(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *context)
{
    BareContext *c = (BareContext *)context;
    uint32_t bit = id;
    if (id >= bare_first_confirm) {
        uint64_t slot = id - bare_first_confirm;
        if (slot >= pd_database_confirm_count)
            return 0;
        uint64_t off = load_u64(pd_database_map + load_u64(pd_database_map + PD_HDR_CONFIRM_TABLE_OFF) + slot * 8);
        if (!PD_OFF_VALID(off))
            return 0;
        const uint8_t *entry = pd_database_map + off;
        pcre_extra extra;
        memset(&extra, 0, sizeof extra);
        uint64_t study = load_u64(entry + PD_CONF_STUDY_OFF);
        if (PD_OFF_VALID(study)) {
            extra.flags = PCRE_EXTRA_STUDY_DATA;
            extra.study_data = (void *)(pd_database_map + study);
        }
        int ovector[30];
        if (pcre_exec((const pcre *)(entry + PD_CONF_PATTERN), PD_OFF_VALID(study) ? &extra : nullptr, c->text,
                      (int)c->text_len, 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30) < 1)
            return 0;
        bit = load_u32(entry + PD_CONF_BIT);
    }
    if (bit < bare_bit_words * 64)
        c->bits[bit / 64] |= 1ull << (bit % 64);
    return 0;
}

// A parameter's value follows the eight-byte "PHPFP_X=" prefix of its buffer.
const char *param_value(int i)
{
    return param_buffers[i] + 8;
}

int bare_scan(uint64_t db_off, const char *text, uint64_t len, uint64_t *bits)
{
    BareContext c = {bits, text, len};
    return hs_scan((const hs_database_t *)(pd_database_map + db_off), text, (unsigned)len, 0, pd_database_scratch,
                   bare_handler, &c);
}

// The scans match_rules makes for the record's data, params, script, param0 and param1
// databases (the packs measured here use no exclude or domain database).
uint64_t bare_scans(const uint8_t *record, const char *subject, uint64_t subject_len)
{
    uint64_t bits[PD_MAX_BIT_WORDS];
    memset(bits, 0, bare_bit_words * sizeof bits[0]);  // match_rules starts its bit_words words too
    uint64_t flags = load_u64(record + PD_REC_FLAGS);
    uint64_t off;
    if ((flags & PD_FLAG_DATA) && PD_OFF_VALID(off = load_u64(record + PD_REC_DATA_DB_OFF)))
        bare_scan(off, subject, subject_len, bits);
    if ((flags & PD_FLAG_PARAMS) && param_count > 0 && PD_OFF_VALID(off = load_u64(record + PD_REC_PARAMS_DB_OFF)))
        for (int i = 0; i < 10 && i < (int)param_count; i++)
            if (bare_scan(off, param_value(i), param_lens[i], bits) != 0)
                break;
    if ((flags & PD_FLAG_SCRIPT) && cur_php_fname[0] && PD_OFF_VALID(off = load_u64(record + PD_REC_SCRIPT_DB_OFF)))
        bare_scan(off, cur_php_fname, strlen(cur_php_fname), bits);
    if ((flags & PD_FLAG_PARAM0) && param_count > 0 && PD_OFF_VALID(off = load_u64(record + PD_REC_PARAM0_DB_OFF)))
        bare_scan(off, param_value(0), param_lens[0], bits);
    if ((flags & PD_FLAG_PARAM1) && param_count > 1 && PD_OFF_VALID(off = load_u64(record + PD_REC_PARAM1_DB_OFF)))
        bare_scan(off, param_value(1), param_lens[1], bits);
    return bits[0];
}

void bare_setup()
{
    bare_bit_words = (uint32_t)load_i32(pd_database_map + PD_HDR_BIT_WORDS);
    bare_first_confirm = load_u32(pd_database_map + PD_HDR_FIRST_CONFIRM_ID);
}

// The calls on the CRS pack.
const crs::BenchCall *const kCrsCalls = crs::kBenchCalls;
constexpr int kCrsCallCount = crs::kBenchCallCount;

// Which pack the second benchmark runs on: 0..3 the synthetic sizes, 4 the CRS pack.
bool use_pack(benchmark::State &state, int which, int call, const uint8_t **record, std::string *what)
{
    if (which < 4) {
        int n = kSizes[which];
        if (!use_root(synthetic_root(n, true), true)) {
            state.SkipWithError("the pd database did not load");
            return false;
        }
        *record = record_of("system");
        set_call(synthetic_call(n, call), kScript);
        *what = std::to_string(n) + " rules, " + (call ? "attack" : "ordinary");
    } else {
        const Crs &c = crs_pack();
        if (!c.ready) {
            state.SkipWithError(("Core Rule Set pack skipped: " + c.why).c_str());
            return false;
        }
        if (!use_root(c.root, true)) {
            state.SkipWithError("the Core Rule Set pd database did not load");
            return false;
        }
        *record = record_of(kCrsCalls[call].function);
        set_call(kCrsCalls[call].params, kScript);
        *what = std::string("CRS, ") + kCrsCalls[call].name;
    }
    if (!*record) {
        state.SkipWithError("no record for the function");
        return false;
    }
    bare_setup();
    return true;
}

void BM_MatchRules(benchmark::State &state)
{
    const uint8_t *record;
    std::string what;
    if (!use_pack(state, (int)state.range(0), (int)state.range(1), &record, &what))
        return;
    char subject[] = "x|e|b|";
    uint64_t word = 0;
    const uint8_t *chosen = nullptr;
    for (auto _ : state) {
        chosen = match_rules(record, subject, 6, 0, 0, &word);
        benchmark::DoNotOptimize(chosen);
        benchmark::DoNotOptimize(word);
    }
    state.SetLabel(what + (chosen ? ", rule " + std::to_string(load_u32(chosen + PD_CAND_ID)) : ""));
}

void BM_BareScans(benchmark::State &state)
{
    const uint8_t *record;
    std::string what;
    if (!use_pack(state, (int)state.range(0), (int)state.range(1), &record, &what))
        return;
    char subject[] = "x|e|b|";
    uint64_t word = 0;
    for (auto _ : state) {
        word = bare_scans(record, subject, 6);
        benchmark::DoNotOptimize(word);
    }
    char bits[32];
    snprintf(bits, sizeof bits, ", word 0 %#llx", (unsigned long long)word);
    state.SetLabel(what + bits);
}

void scan_packs(benchmark::internal::Benchmark *b)
{
    b->Args({0, 0})->Args({0, 1})->Args({2, 0})->Args({2, 1})->Args({3, 0});
    for (int call = 0; call < kCrsCallCount; call++)
        b->Args({4, call});
}
BENCHMARK(BM_MatchRules)->Apply(scan_packs)->MinTime(0.1);
BENCHMARK(BM_BareScans)->Apply(scan_packs)->MinTime(0.1);

// ---- 3. Counting on, off, and no counter code -------------------------------------------------

// zarn_pd_database_check without its timer: match, record the hit, finish.
void pd_check_without_counters(check_result *r, const uint8_t *record, char *subject, uint64_t len)
{
    memset(r, 0, sizeof *r);
    uint64_t word = 0;
    const uint8_t *c = match_rules(record, subject, len, 0, 0, &word);
    if (c) {
        uint64_t msg = load_u64(c + PD_CAND_MESSAGE_OFF);
        r->verdict = 1;
        r->recognizer_code = 4;
        r->rule_id = (int32_t)load_u32(c + PD_CAND_ID);
        r->message = PD_OFF_VALID(msg) ? (const char *)(pd_database_map + msg) : nullptr;
        r->recognizer = "Common recognizer";
    } else if (word & PD_BIT_ACTIVE) {
        benchmark::DoNotOptimize(zarn_script_default_recognizer("system", subject, len));
    }
    if (r->rule_id > 119999 || (rce_log_mode == 1 && r->verdict == 1)) {
        r->recognizer_code = 5;
        r->recognizer = "Internal recognizer";
    }
}

// zarn_check_chain without its timers: the group walk calling the default recognizer.
void rule_walk_without_counters(check_result *r, char *subject, uint64_t len)
{
    memset(r, 0, sizeof *r);
    const uint8_t *hit = nullptr;
    for (const uint8_t *g = global_copy ? global_copy_root_groups(global_copy) : nullptr; g && !hit;
         g = rule_group_next(g)) {
        if (!rule_group_always(g))
            continue;
        for (const uint8_t *item = rule_group_items(g); item && !hit; item = rule_group_item_next(item)) {
            const uint8_t *rule = rule_group_item_rule(item);
            if (0 > rule_level(rule) || (rule_flags(rule) & 8))  // asked level 0; request-init rules
                continue;
            if (zarn_default_recognizer_rule_match(rule, subject, len, "system"))
                hit = rule;
        }
    }
    if (!hit)
        hit = zarn_script_default_recognizer("system", subject, len);
    if (hit) {
        r->verdict = 1;
        r->recognizer_code = 4;
        r->rule_id = (int32_t)rule_id(hit);
        r->message = rule_message(hit);
        r->recognizer = "Common recognizer";
    }
}

// Arg 0: 0 pd check, 1 rule walk (both at 100 rules, ordinary call); arg 1: 0 no counter
// code, 1 counting off, 2 counting on.
void BM_Counting(benchmark::State &state)
{
    bool pd = state.range(0) == 0;
    int mode = (int)state.range(1);
    if (!use_root(synthetic_root(100, pd), pd)) {
        state.SkipWithError("the rule set did not load");
        return;
    }
    const uint8_t *record = pd ? record_of("system") : nullptr;
    set_call(synthetic_call(100, 0), kScript);
    zarn_counter_saver_reset();
    zarn_counter_saver_set_active(mode == 2, mode == 2);
    char subject[] = "x|e|b|";
    check_result r;
    for (auto _ : state) {
        if (mode == 0 && pd)
            pd_check_without_counters(&r, record, subject, 6);
        else if (mode == 0)
            rule_walk_without_counters(&r, subject, 6);
        else if (pd)
            zarn_pd_database_check(&r, record, subject, 6, 0, 0, 0);
        else
            zarn_check_chain(0, &r, 0, "system", subject, 6, 0, 0);
        benchmark::DoNotOptimize(r);
    }
    zarn_counter_saver_set_active(0, 0);
    zarn_counter_saver_reset();
    static const char *const modes[] = {"no counter code", "counting off", "counting on"};
    state.SetLabel(std::string(pd ? "pd check" : "rule walk") + ", 100 rules, " + modes[mode]);
}
BENCHMARK(BM_Counting)->ArgsProduct({{0, 1}, {0, 1, 2}})->MinTime(0.2);

// ---- 4. The Core Rule Set pack: the pd check per call ----------------------------------------

void BM_CrsPdCheck(benchmark::State &state)
{
    const uint8_t *record;
    std::string what;
    int call = (int)state.range(0);
    if (!use_pack(state, 4, call, &record, &what))
        return;
    char subject[] = "x|e|b|";
    check_result r;
    for (auto _ : state) {
        zarn_pd_database_check(&r, record, subject, 6, 0, 0, 0);
        benchmark::DoNotOptimize(r);
    }
    label_result(state, what, r);
}
BENCHMARK(BM_CrsPdCheck)->DenseRange(0, kCrsCallCount - 1)->MinTime(0.1);

// ---- Summary ---------------------------------------------------------------------------------

// A run's name without the options the library appends ("/min_time:0.100" and the like).
std::string without_options(const std::string &name)
{
    size_t at = name.find("/min_time:");
    return at == std::string::npos ? name : name.substr(0, at);
}

// Keeps every run's time per iteration (ns) by name, besides printing the usual table.
class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    std::set<std::string> medians;
    static double to_ns(benchmark::TimeUnit u)
    {
        return u == benchmark::kSecond        ? 1e9
               : u == benchmark::kMillisecond ? 1e6
               : u == benchmark::kMicrosecond ? 1e3
                                              : 1;
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            // With --benchmark_repetitions the median stands for the benchmark.
            const std::string &args = r.run_name.args;
            std::string name = without_options(r.run_name.function_name + (args.empty() ? "" : "/" + args));
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians.count(name))
                ns[name] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
            else if (median) {
                ns[name] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
                medians.insert(name);
            }
        }
    }
};

std::string bench_name(const char *base, std::initializer_list<long> args)
{
    std::string s = base;
    for (long a : args)
        s += "/" + std::to_string(a);
    return s;
}

void summary(const Collector &c)
{
    auto get = [&](const std::string &name) -> double {
        auto it = c.ns.find(name);
        return it == c.ns.end() ? -1 : it->second;
    };
    auto ratio_line = [&](const char *what, double a, double b, const char *goal) {
        if (a <= 0 || b <= 0)
            printf("summary: %-58s n/a (not run)\n", what);
        else
            printf("summary: %-58s %9.2f  (%.0f ns / %.0f ns; goal %s)\n", what, a / b, a, b, goal);
    };
    printf("\n");
    for (int call = 0; call < 2; call++) {
        const char *kind = call ? "attack" : "ordinary";
        char what[128];
        snprintf(what, sizeof what, "pd check growth 10 -> 10,000 rules, %s call", kind);
        ratio_line(what, get(bench_name("BM_PdCheck", {10000, call})), get(bench_name("BM_PdCheck", {10, call})),
                   "within 3x");
        for (int n : kSizes) {
            snprintf(what, sizeof what, "pd speed-up over the rule walk, %d rules, %s call", n, kind);
            ratio_line(what, get(bench_name("BM_RuleWalk", {n, call})), get(bench_name("BM_PdCheck", {n, call})),
                       n == 1000 ? "at least 20x" : "-");
        }
    }
    const char *scan_names[] = {"10 rules, ordinary", "10 rules, attack", "1,000 rules, ordinary",
                                "1,000 rules, attack", "10,000 rules, ordinary"};
    const long scan_args[][2] = {{0, 0}, {0, 1}, {2, 0}, {2, 1}, {3, 0}};
    for (int i = 0; i < 5; i++) {
        std::string what = std::string("match_rules / bare hs_scan, ") + scan_names[i];
        ratio_line(what.c_str(), get(bench_name("BM_MatchRules", {scan_args[i][0], scan_args[i][1]})),
                   get(bench_name("BM_BareScans", {scan_args[i][0], scan_args[i][1]})), "within 1.3x");
    }
    for (int call = 0; call < kCrsCallCount; call++) {
        std::string what = std::string("match_rules / bare hs_scan, CRS ") + kCrsCalls[call].name;
        ratio_line(what.c_str(), get(bench_name("BM_MatchRules", {4, call})),
                   get(bench_name("BM_BareScans", {4, call})), "within 1.3x");
    }
    for (int pd = 0; pd < 2; pd++) {
        const char *kind = pd == 0 ? "pd check" : "rule walk";
        std::string off = std::string(kind) + ": counting off / no counter code";
        std::string on = std::string(kind) + ": counting on / counting off";
        ratio_line(off.c_str(), get(bench_name("BM_Counting", {pd, 1})),
                   get(bench_name("BM_Counting", {pd, 0})), "within 1.01x");
        ratio_line(on.c_str(), get(bench_name("BM_Counting", {pd, 2})),
                   get(bench_name("BM_Counting", {pd, 1})), "-");
    }
    const Crs &crs = crs_pack();
    if (!crs.ready) {
        printf("summary: Core Rule Set pack skipped: %s\n", crs.why.c_str());
        return;
    }
    const crs::Conversion &cv = crs.conversion;
    printf("summary: Core Rule Set pack: %d rules, %d patterns (%d expressions as they are, %d prefiltered and "
           "confirmed by PCRE, %d phrases), %d with chained conditions, %zu left out\n",
           cv.rules, cv.patterns, cv.exact, cv.prefiltered, cv.phrases, cv.chained, cv.skipped.size());
    double ordinary_max = 0;
    for (int call = 0; call < kCrsCallCount; call++) {
        double t = get(bench_name("BM_CrsPdCheck", {call}));
        std::string what = std::string("CRS pd check, ") + kCrsCalls[call].name;
        if (t < 0)
            printf("summary: %-58s n/a (not run)\n", what.c_str());
        else
            printf("summary: %-58s %9.0f ns\n", what.c_str(), t);
        if (strstr(kCrsCalls[call].name, "ordinary") && t > ordinary_max)
            ordinary_max = t;
    }
    // Informational: a real rule set scans far more patterns than the 10-rule synthetic pack.
    ratio_line("CRS pd check, slowest ordinary call / 10-rule pd check", ordinary_max,
               get(bench_name("BM_PdCheck", {10, 0})), "-");
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Build the packs before anything is timed, and say early when the CRS data is absent.
    for (int n : kSizes)
        synthetic_root(n, false);
    const Crs &crs = crs_pack();
    if (!crs.ready)
        fprintf(stderr, "bench_detect: the Core Rule Set benchmarks are skipped: %s\n", crs.why.c_str());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    summary(collector);
    zarn_free_global_copy();
    zarn_free_func_params_new();
    zarn_set_root(nullptr);
    benchmark::Shutdown();
    return 0;
}
