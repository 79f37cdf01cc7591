// The default recognizer per call: a rule that fails at its subject test (what most rules
// of a group do), a pattern rule that fires and runs the false-positive check, a rule with
// parameter conditions, a target rule that resolves its parameters on the file system, and a
// walk over a group of 100 rules as the check chain makes it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

std::string source(const std::string &root)
{
    std::string s = R"(
functions:
  - {name: eval, letter: e}
  - {name: base64_decode, letter: b}
  - {name: fopen, letter: f}
targets: [config.php, wp-config.php, ")" + root + R"(/site/private", /etc]
rules:
  - {id: 1, message: subject fails, subject: 'x\|y\|'}
  - {id: 2, message: fires with fp check, subject: '(?:e\|){1,3}b\|'}
  - {id: 3, message: parameters, subject: {first: e}, param_suffix: .php, args: {regex: '(?i)base64'},
     functions: [eval, base64_decode], param_set: [.php, .phtml]}
  - {id: 4, message: targets, subject: {first: f}, flags: [script_target]}
)";
    // The group walked by the last benchmark: 99 rules that fail on the subject, then one
    // that fires.
    const char *const kFailing[] = {"'q\\|'", "{first: q}", "'z\\|e\\|'"};
    for (int i = 0; i < 99; i++)
        s += "  - {id: " + std::to_string(100 + i) + ", message: m, subject: " + kFailing[i % 3] + "}\n";
    s += "  - {id: 199, message: last, subject: 'e\\|b\\|'}\n";
    s += R"(false_positives:
  /site/other.php: [{subject: 'e\|e\|'}]
  /site/index.php: [{subject: 'e\|f\|'}, {subject: 'e\|x\|'}]
)";
    return s;
}

struct Fixture {
    std::string root;
    std::vector<const uint8_t *> rules;  // rules by id: 1..4, then the group
};

const Fixture &fixture()
{
    static Fixture f = [] {
        char tmpl[] = "/tmp/bench_default_recognizer.XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d)
            abort();
        Fixture made;
        made.root = d;
        static std::string removed_at_exit = made.root;
        atexit([] { std::filesystem::remove_all(removed_at_exit); });
        std::filesystem::create_directories(made.root + "/site/private");
        std::ofstream(made.root + "/site/index.php") << "<?php\n";
        std::ofstream(made.root + "/site/data.txt") << "x\n";
        std::string src = source(made.root);
        packer::PackOptions o;
        o.outroot = made.root;
        o.mmap = false;
        packer::write_pack(YAML::Load(src), o);
        std::ofstream(made.root + ZARN_PATH_LOCK_FILE) << "";
        if (zarn_set_root(made.root.c_str()) != 0 || zarn_make_global_copy(nullptr) != 0)
            abort();
        for (const uint8_t *r = global_copy_root_rules(global_copy); r; r = rule_next(r))
            made.rules.push_back(r);
        zarn_set_cur_php_fname((made.root + "/site/index.php").c_str(), nullptr, 1);
        return made;
    }();
    return f;
}

void set_params(const std::vector<std::string> &values)
{
    zarn_free_func_params_new();
    for (const std::string &v : values)
        zarn_add_func_param_new(v.c_str(), v.size(), nullptr);
}

void run_rule(benchmark::State &state, size_t index, const char *subject_text, const char *func)
{
    const uint8_t *r = fixture().rules.at(index);
    std::string subject = subject_text;
    int64_t fired = 0;
    for (auto _ : state) {
        subject[0] = subject_text[0];
        fired += zarn_default_recognizer_rule_match(r, subject.data(), subject.size(), func);
    }
    state.counters["fired"] = benchmark::Counter((double)fired, benchmark::Counter::kAvgIterations);
}

void BM_SubjectFails(benchmark::State &state)
{
    set_params({"/var/www/site/x.php"});
    run_rule(state, 0, "e|b|f|e|b|f|", "eval");
}
BENCHMARK(BM_SubjectFails);

void BM_PatternWithFpCheck(benchmark::State &state)
{
    set_params({"/var/www/site/x.php"});
    run_rule(state, 1, "e|e|b|f|e|b|f|", "eval");
}
BENCHMARK(BM_PatternWithFpCheck);

void BM_ParameterConditions(benchmark::State &state)
{
    set_params({"a", "b", "/var/www/site/upload/shell.php", "BASE64_decode($x)"});
    run_rule(state, 2, "e|b|", "eval");
}
BENCHMARK(BM_ParameterConditions);

// Two parameters longer than four characters, one existing file and one missing path, each
// resolved against the script's directory and looked up by name and directory.
void BM_TargetRule(benchmark::State &state)
{
    const Fixture &f = fixture();
    set_params({f.root + "/site/data.txt", "w+", "../site/none/x.php"});
    run_rule(state, 3, "f|e|", "fopen");
}
BENCHMARK(BM_TargetRule);

// The check chain's walk: every rule of the group until one fires.
void BM_GroupOf100(benchmark::State &state)
{
    const Fixture &f = fixture();
    set_params({"/var/www/site/x.php", "w"});
    std::string subject = "e|b|f|e|";
    int64_t fired = 0;
    for (auto _ : state) {
        for (size_t i = 4; i < f.rules.size(); i++)
            if (zarn_default_recognizer_rule_match(f.rules[i], subject.data(), subject.size(), "eval")) {
                fired++;
                break;
            }
    }
    state.counters["fired"] = benchmark::Counter((double)fired, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GroupOf100);

}  // namespace

BENCHMARK_MAIN();
