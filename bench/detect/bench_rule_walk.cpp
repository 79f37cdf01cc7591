// The rule walk over a rules file: the check chain as it runs now against the walk as it
// was, every rule of the taken groups decided on its own by zarn_default_recognizer_rule_match
// (plain PCRE options, every fact of the call worked out again for each rule). Both sides
// walk the same loaded rule set for the same call and must give the same verdict; the
// benchmark stops if they do not.
//
// Packs:
//   ext N      - the PHP extension benchmark's pack (php-ext/bench/make_pack.php): N rules on
//                base64_decode, subject b|, parameter 0 must match zarn-bench-<i>-; the call
//                base64_decode("aGVsbG8gd29ybGQ=") fires none.
//   ext-spread N - the same rules spread over eight functions with eight letters (rule i on
//                function i % 8, subject <letter>|); the call is base64_decode as above.
//   spread N   - N rules spread over eight functions with eight letters, each rule with a
//                command-word pattern of its own over any parameter; the call is one of the
//                eight functions with an ordinary command line (it holds the patterns' first
//                and required characters, so PCRE's start-up optimisations help less), and
//                no rule fires.
//   other N    - N rules on system (subject x|, a parameter pattern), the call is an include:
//                every rule fails at its subject test (the walk's growth with N).
//   include N  - N rules on include with a parameter pattern and the parameter-target check;
//                the call includes an ordinary theme file (the walk's growth with N).
//
// Run from a Release build:  build-bench/bench/detect/bench_rule_walk --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "zarn.h"

namespace {

const char *const kSpreadFunctions[8] = {"system", "exec", "passthru", "shell_exec",
                                         "popen", "proc_open", "eval", "assert"};
const char kSpreadLetters[8] = {'x', 'c', 'p', 's', 'o', 'q', 'e', 'a'};

std::string temp_dir()
{
    return bench_temp_dir("bench_rule_walk");
}

std::string group_of(int n)
{
    std::ostringstream s;
    s << "groups:\n  - {id: 100, name: all, always: true, rules: [";
    for (int i = 0; i < n; i++)
        s << (i ? ", " : "") << 10000 + i;
    s << "]}\n";
    return s.str();
}

std::string ext_source(int n)
{
    std::ostringstream s;
    s << "functions:\n  - {name: base64_decode, letter: b, flags: 0x20}\n";
    s << "  - {name: file_put_contents, letter: p}\n  - {name: include, letter: i}\n";
    s << "rules:\n";
    for (int i = 0; i < n; i++)
        s << "  - {id: " << 10000 + i << ", message: Bench rule " << i << ", subject: {regex: 'b\\|'}, arg0: {regex: "
          << "'zarn-bench-" << i + 1 << "-'}, functions: [base64_decode], level: 1}\n";
    s << group_of(n);
    return s.str();
}

std::string ext_spread_source(int n)
{
    std::ostringstream s;
    s << "functions:\n";
    for (int f = 0; f < 8; f++)
        s << "  - {name: " << (f == 3 ? "base64_decode" : kSpreadFunctions[f]) << ", letter: " << kSpreadLetters[f]
          << "}\n";
    s << "rules:\n";
    for (int i = 0; i < n; i++) {
        int f = i % 8;
        s << "  - {id: " << 10000 + i << ", message: Bench rule " << i << ", subject: {regex: '" << kSpreadLetters[f]
          << "\\|'}, arg0: {regex: 'zarn-bench-" << i + 1 << "-'}, functions: ["
          << (f == 3 ? "base64_decode" : kSpreadFunctions[f]) << "], level: 1}\n";
    }
    s << group_of(n);
    return s.str();
}

std::string other_source(int n)
{
    std::ostringstream s;
    s << "functions:\n  - {name: system, letter: x}\n  - {name: include, letter: i}\n";
    s << "rules:\n";
    for (int i = 0; i < n; i++)
        s << "  - {id: " << 10000 + i << ", message: System rule " << i << ", subject: {regex: 'x\\|'}, args: {regex: "
          << "'tool" << i << "-opt(\\s|$)'}, functions: [system]}\n";
    s << group_of(n);
    return s.str();
}

std::string spread_source(int n)
{
    std::ostringstream s;
    s << "functions:\n";
    for (int f = 0; f < 8; f++)
        s << "  - {name: " << kSpreadFunctions[f] << ", letter: " << kSpreadLetters[f] << "}\n";
    s << "rules:\n";
    for (int i = 0; i < n; i++) {
        int f = i % 8;
        s << "  - {id: " << 10000 + i << ", message: Spread rule " << i << ", subject: {regex: '" << kSpreadLetters[f]
          << "\\|'}, args: {regex: 'tool" << i << "-opt(\\s|$)'}, functions: [" << kSpreadFunctions[f] << "]}\n";
    }
    s << group_of(n);
    return s.str();
}

std::string include_source(int n)
{
    std::ostringstream s;
    s << "functions:\n  - {name: include, letter: i}\n  - {name: fopen, letter: f}\n";
    s << "targets: [wp-config.php, /etc]\n";
    s << "rules:\n";
    for (int i = 0; i < n; i++)
        s << "  - {id: " << 10000 + i << ", message: Include rule " << i << ", subject: {regex: 'i\\|'}, args: {regex: "
          << "'(?i)/payload" << i << "\\.(php|inc)$'}, flags: [param_target], functions: [include]}\n";
    s << group_of(n);
    return s.str();
}

// The root holding the rules file of a pack.
const std::string &root_of(const std::string &kind, int n)
{
    static std::map<std::string, std::string> roots;
    std::string key = kind + "-" + std::to_string(n);
    auto it = roots.find(key);
    if (it != roots.end())
        return it->second;
    std::string text = kind == "ext"          ? ext_source(n)
                       : kind == "ext-spread" ? ext_spread_source(n)
                       : kind == "spread"     ? spread_source(n)
                       : kind == "other"      ? other_source(n)
                                              : include_source(n);
    std::string root = temp_dir() + "/" + key;
    packer::PackOptions o;
    o.outroot = root;
    o.only = {"rules"};
    o.mmap = false;
    packer::write_pack(YAML::Load(text), o);
    FILE *f = fopen((root + ZARN_PATH_LOCK_FILE).c_str(), "w");
    if (!f)
        abort();
    fclose(f);
    return roots[key] = root;
}

std::string loaded;

// Loads the rules file under root (with the JIT when jit) unless it is loaded so already.
bool load(const std::string &root, bool jit)
{
    std::string key = root + (jit ? " jit" : "");
    if (loaded == key)
        return true;
    zarn_free_global_copy();
    loaded.clear();
    zarn_set_root(root.c_str());
    zarn_set_rules_jit(jit);
    int rc = zarn_make_global_copy(nullptr);
    zarn_set_rules_jit(0);
    if (rc != 0 || database_version != 0)
        return false;
    loaded = key;
    return true;
}

struct Call {
    const char *function;
    std::vector<std::string> params;
    std::string subject;
    int level;
};

Call call_of(const std::string &kind)
{
    if (kind == "ext")
        return {"base64_decode", {"aGVsbG8gd29ybGQ="}, "b|", 0};
    if (kind == "ext-spread")
        return {"base64_decode", {"aGVsbG8gd29ybGQ="}, "s|", 0};
    if (kind == "spread")
        return {"shell_exec", {"convert /var/www/site/wp-content/uploads/2026/12/photo.png -resize 200x200 /tmp/t.png"},
                "s|", 0};
    return {"include", {"/var/www/site/wp-content/themes/twentytwentysix/functions.php"}, "i|", 0};
}

void set_call(const Call &c)
{
    zarn_free_func_params_new();
    for (const std::string &p : c.params)
        zarn_add_func_param_new(p.data(), p.size(), nullptr);
    snprintf(cur_php_fname, sizeof cur_php_fname, "%s", "/var/www/site/index.php");
    cur_php_fname_len = strlen(cur_php_fname);
}

// The walk as it was: every rule of the taken groups, in order, by the recognizer alone.
void walk_rule_by_rule(check_result *r, const char *func, char *subject, uint64_t len, int level)
{
    memset(r, 0, sizeof *r);
    for (const uint8_t *g = global_copy ? global_copy_root_groups(global_copy) : nullptr; g; g = rule_group_next(g)) {
        if (!rule_group_always(g))
            continue;
        for (const uint8_t *it = rule_group_items(g); it; it = rule_group_item_next(it)) {
            const uint8_t *rule = rule_group_item_rule(it);
            if (!rule || level > rule_level(rule) || (rule_flags(rule) & 8))
                continue;
            if (zarn_default_recognizer_rule_match(rule, subject, len, func)) {
                r->verdict = 1;
                r->rule_id = (int32_t)rule_id(rule);
                return;
            }
        }
    }
}

const char *const kKinds[] = {"ext", "ext-spread", "spread", "include", "other"};

// Arg 0: pack kind; arg 1: rule count; arg 2: 0 rule by rule (as it was), 1 the check chain,
// 2 the check chain with counting on (every rule tested and timed), 3 the check chain over a
// rule set loaded with the JIT.
void BM_Walk(benchmark::State &state)
{
    std::string kind = kKinds[state.range(0)];
    int n = (int)state.range(1);
    bool indexed = state.range(2) >= 1;
    bool counting = state.range(2) == 2;
    bool jit = state.range(2) == 3;
    if (!load(root_of(kind, n), jit)) {
        state.SkipWithError("the rules file did not load");
        return;
    }
    Call c = call_of(kind);
    set_call(c);
    std::vector<char> subject(c.subject.begin(), c.subject.end());
    subject.push_back('\0');
    check_result before, now;
    walk_rule_by_rule(&before, c.function, subject.data(), c.subject.size(), c.level);
    zarn_check_chain(0, &now, 0, c.function, subject.data(), c.subject.size(), c.level, 0);
    if (before.verdict != now.verdict || before.rule_id != now.rule_id) {
        state.SkipWithError("the two walks disagree");
        return;
    }
    check_result r;
    zarn_counter_saver_reset();
    zarn_counter_saver_set_active(counting, counting);
    for (auto _ : state) {
        if (indexed)
            zarn_check_chain(0, &r, 0, c.function, subject.data(), c.subject.size(), c.level, 0);
        else
            walk_rule_by_rule(&r, c.function, subject.data(), c.subject.size(), c.level);
        benchmark::DoNotOptimize(r);
    }
    zarn_counter_saver_set_active(0, 0);
    zarn_counter_saver_reset();
    state.SetLabel(kind + " " + std::to_string(n) +
                   (counting  ? ", check chain, counting on"
                    : jit     ? ", check chain, JIT"
                    : indexed ? ", check chain"
                              : ", rule by rule (as it was)") +
                   (r.verdict ? ", rule " + std::to_string(r.rule_id) : ", nothing fired"));
}

void packs(benchmark::internal::Benchmark *b)
{
    for (int indexed = 0; indexed < 2; indexed++) {
        b->Args({0, 1000, indexed});
        b->Args({1, 1000, indexed});
        b->Args({2, 1000, indexed});
        b->Args({3, 1000, indexed});
        b->Args({3, 10000, indexed});
        b->Args({4, 1000, indexed});
        b->Args({4, 10000, indexed});
    }
    for (int n : {1000, 10000})
        b->Args({4, n, 2});
    for (int kind = 0; kind < 4; kind++)
        b->Args({kind, 1000, 3});
}
BENCHMARK(BM_Walk)->Apply(packs)->Unit(benchmark::kMicrosecond);

// zarn_make_global_copy and zarn_free_global_copy of a pack: arg 0 kind, arg 1 rule count,
// arg 2 JIT off or on. What the JIT costs at load, beside what it saves per call.
void BM_Load(benchmark::State &state)
{
    std::string root = root_of(kKinds[state.range(0)], (int)state.range(1));
    bool jit = state.range(2) == 1;
    zarn_free_global_copy();
    loaded.clear();
    zarn_set_root(root.c_str());
    zarn_set_rules_jit(jit);
    for (auto _ : state) {
        if (zarn_make_global_copy(nullptr) != 0) {
            state.SkipWithError("the rules file did not load");
            break;
        }
        zarn_free_global_copy();
    }
    zarn_set_rules_jit(0);
    state.SetLabel(std::string(kKinds[state.range(0)]) + " " + std::to_string(state.range(1)) +
                   (jit ? ", JIT" : ", no JIT"));
}
BENCHMARK(BM_Load)->ArgsProduct({{0, 2}, {1000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    zarn_free_global_copy();
    zarn_free_func_params_new();
    zarn_set_root(nullptr);
    benchmark::Shutdown();
    return 0;
}
