// Runs every rule of a packed rule set through the default recognizer over a fuzzed call:
// script name, function name, subject and up to twelve parameters (the eleventh and later are
// refused by the capture). The rules use every condition the recognizer tests: subject
// patterns, prefixes and first characters, danger marks and the exclude list, parameter
// suffixes and sets, argument conditions, script conditions, function maps, target checks,
// marking and false-positive tables. Checked against the call: a rule only ever upper-cases
// the subject's first character, and two rules have a model of their own (a bare first-
// character rule, and one that needs a parameter ending in ".bak").
//
// Input: fields separated by NUL bytes: script name, function name (an empty field passes
// null), subject, then the parameters.
//
// Seeds: corpus/default_recognizer/, written by this target when ZARN_WRITE_FUZZ_SEEDS names
// a folder (run it once with -runs=0).
#include <stdlib.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/exclude.h"
#include "zarn/filter.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

char g_root[64];
std::string g_marks;
std::vector<const uint8_t *> g_rules;
const uint8_t *g_first_e = nullptr;   // fires exactly when the subject begins with 'e'
const uint8_t *g_suffix_bak = nullptr;  // ... and some parameter ends with ".bak"

std::string rules_source(const std::string &root)
{
    return R"(
functions:
  - {name: eval, letter: e}
  - {name: fopen, letter: f}
  - {name: mail, letter: m}
targets: [config.php, /tmp, ")" + root + R"("]
marks: [")" + root + R"(/evil.php", /tmp/evil.php]
rules:
  - {id: 1, message: first, subject: {first: e}}
  - {id: 2, message: suffix, subject: {first: e}, param_suffix: .bak}
  - {id: 3, message: pattern, subject: '(e\|)+b\|', mark_mode: mark}
  - {id: 4, message: prefix, subject: {prefix: "f|e|"}, mark_mode: skip_fp, args: {regex: '(?i)php://'}}
  - {id: 5, message: files, subject: {first: f}, functions: [fopen], file_check: dangerous, param_set: [.php]}
  - {id: 6, message: excluded, subject: {first: f}, file_check: dangerous_or_excluded}
  - {id: 7, message: targets 1, subject: {first: f}, flags: [script_target], arg1: {prefix: w}}
  - {id: 8, message: targets 2, subject: {first: f}, flags: [param_target], args: {prefix: /}}
  - {id: 9, message: targets 4, subject: 'f', flags: [write_target], arg0: {regex: '\.ph'}}
  - {id: 10, message: script, subject: {first: e}, script: {suffix: .php}, param_set: [.phtml, .inc]}
  - {id: 11, message: script regex, subject: {first: e}, script: {regex: '/up(load)?s?/'}, functions: [eval]}
  - {id: 12, message: mail, subject: {first: m}, mail_check: true}
  - id: 13
    message: own fp
    subject: 'e'
    false_positives:
      /a.php: [{subject: 'e\|b'}, {empty_subject: true}]
  - {id: 14, message: request init, flags: [request_init]}
false_positives:
  .php: [{subject: 'e\|x'}]
  "***": [{subject: 'b'}]
)";
}

void remove_root()
{
    zarn_free_global_copy();
    zarn_free_exclude_list();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

void write_seeds(const char *dir)
{
    std::filesystem::create_directories(dir);
    const std::vector<std::vector<std::string>> seeds = {
        {"/var/www/a.php", "eval", "e|b|", "x.bak", "php://input"},
        {"/var/www/uploads/a.php", "fopen", "f|e|", "/tmp/evil.php", "w"},
        {"/var/www/a.php", "fopen", "f|", "../../tmp/x.php", "r", "config.php"},
        {"up.php", "", "e|e|e|b|", "a.phtml", "b.inc", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
        {"/a.php", "mail", "", ""},
    };
    int n = 0;
    for (const auto &fields : seeds) {
        std::string bytes;
        for (size_t i = 0; i < fields.size(); i++)
            bytes += (i ? std::string(1, '\0') : "") + fields[i];
        std::ofstream(std::string(dir) + "/seed" + std::to_string(n++), std::ios::binary) << bytes;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *seeds = getenv("ZARN_WRITE_FUZZ_SEEDS"))
        write_seeds(seeds);
    snprintf(g_root, sizeof g_root, "/tmp/zarn-fuzz-recognizer-XXXXXX");
    if (!mkdtemp(g_root) || zarn_set_root(g_root) != 0)
        abort();
    atexit(remove_root);
    std::string root = g_root;
    g_marks = root + "/marks";
    packer::PackOptions o;
    o.outroot = root;
    o.mmap = false;
    packer::write_pack(YAML::Load(rules_source(root)), o);
    std::ofstream(root + ZARN_PATH_LOCK_FILE) << "";
    if (zarn_make_global_copy(nullptr) != 0)
        abort();
    std::string compiled = root + ZARN_PATH_PD_COMBINED_COMPILED;
    std::filesystem::create_directories(std::filesystem::path(compiled).parent_path());
    zarn_compile_abs_regex("^/(tmp|dev/shm)/|\\.\\./", compiled.c_str(), 0);
    zarn_load_exclude_list(nullptr);
    zarn_set_malware_directory_config(g_marks.c_str());
    for (const uint8_t *r = global_copy_root_rules(global_copy); r; r = rule_next(r)) {
        g_rules.push_back(r);
        if (rule_id(r) == 1)
            g_first_e = r;
        if (rule_id(r) == 2)
            g_suffix_bak = r;
    }
    if (!g_first_e || !g_suffix_bak || !exclude_pattern)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += (char)data[i];
    }
    fields.resize(fields.size() < 3 ? 3 : fields.size());
    const std::string &script = fields[0];
    const char *func = fields[1].empty() ? nullptr : fields[1].c_str();

    zarn_set_cur_php_fname(nullptr, nullptr, 1);
    if (!script.empty())
        zarn_set_cur_php_fname(script.c_str(), nullptr, 1);
    zarn_free_func_params_new();
    bool any_bak = false;
    for (size_t i = 3; i < fields.size(); i++) {
        const std::string &p = fields[i];
        if (zarn_add_func_param_new(p.c_str(), p.size(), nullptr) == 0) {
            // A value longer than its buffer is judged whole (fields holds it for the calls).
            int32_t len = param_lens[param_count - 1];
            std::string kept = p.size() > 1024 ? p : p.substr(0, (size_t)len);
            any_bak |= kept.size() >= 4 && kept.compare(kept.size() - 4, 4, ".bak") == 0;
        }
    }

    const std::string &subject = fields[2];
    const std::string cur = cur_php_fname;  // the script name as the library cleaned it up
    for (const uint8_t *r : g_rules) {
        std::string s = subject;
        int32_t got = zarn_default_recognizer_rule_match(r, s.data(), s.size(), func);
        if (got != 0 && got != 1)
            abort();
        if (s.size() != subject.size() || (!s.empty() && s.compare(1, std::string::npos, subject, 1) != 0))
            abort();
        if (!s.empty() && s[0] != subject[0] && s[0] != (char)toupper((unsigned char)subject[0]))
            abort();
        if (r == g_first_e || r == g_suffix_bak) {
            // Global false-positive rules apply to scripts ending in ".php" whose subject begins
            // "e|x".
            bool vetoed = cur.size() >= 4 && cur.compare(cur.size() - 4, 4, ".php") == 0 &&
                          subject.compare(0, 3, "e|x") == 0;
            bool expected = !subject.empty() && subject[0] == 'e' && !vetoed && (r == g_first_e || any_bak);
            if (got != (expected ? 1 : 0) || s != subject)
                abort();
        }
    }
    zarn_free_func_params_new();
    return 0;
}
