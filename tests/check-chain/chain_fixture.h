// Shared by the check chain tests: a small pack that states the same rules both as rules
// file rules and as pd candidates, its loading under a temporary root through either rule
// source, and probes that tell whether the recognizer and the matcher answer for real.
#pragma once

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <vector>
#include <string>

#include "core/foundation/fixed_paths.h"
#include "pack.h"
#include "test_support.h"
#include "zarn/context.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/detect.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace chain {

// Every rule below is expressed twice: a rules file rule (rules:, groups:) and a pd candidate
// of the hooked function's record, with the same id, group, level, action and message. The
// subject conditions become data-database bits over the subject.
inline const char kPack[] = R"(
signature: 77
functions:
  - {name: eval,                 letter: e, flags: 0x4}
  - {name: assert,               letter: a, flags: 0x4}
  - {name: system,               letter: x, flags: 0x4}
  - {name: file_get_contents,    letter: g, flags: 0x4}
  - {name: include,              letter: i, flags: 0x6004}
  - {name: require,              letter: r, flags: 0x6004}
  - {name: fsockopen,            letter: s, flags: 0x4}
  - {name: stream_socket_client, letter: c, flags: 0x4}
  - {name: mail,                 letter: m, flags: 0x4}
  - {name: fopen,                letter: f}
targets: [/var/www/s/tgt]
rules:
  - {id: 601, message: Keyed eval, subject: {prefix: "e|"}, level: 3}
  - {id: 120500, message: Internal shell, subject: {prefix: "x|"}}
  - {id: 602, message: Action one, subject: {prefix: "a|"}, action: 1}
  - {id: 80500, message: Band read, subject: {prefix: "g|"}, action: 4}
  - {id: 80501, message: Band include, subject: {prefix: "i|"}, action: 4, file_check: dangerous_or_excluded}
  - {id: 10601, message: Dangerous require, subject: {prefix: "r|"}, file_check: dangerous_or_excluded}
  - {id: 605, message: Mail from a keyed script, subject: {prefix: "m|"}, level: 1}
  - id: 603
    message: Request to an upload script
    subject: {prefix: "q|"}
    flags: [request_init]
    script: {regex: '/(up|fpveto)\.php$'}
    level: 2
  - id: 604
    message: Request to a skip script
    subject: {prefix: "q|"}
    flags: [request_init]
    script: {regex: '/skip\.php$'}
    mark_mode: skip_fp
    level: 2
groups:
  - {id: 7, name: keyed, rules: [601, 120500]}
  - {id: 4294967295, name: top, rules: [601]}
  - {id: 100, name: common, always: true, rules: [602, 80500, 80501, 10601, 603, 604]}
  - {id: 9, name: mail, rules: [605]}
false_positives:
  /s/fpveto.php:
    - empty_subject: true
    - subject: 'e\|'
  /s/skip.php:
    - empty_subject: true
script_rules:
  index:
    "*": everywhere
    /var/www/s/special.php: special
  sets:
    everywhere:
      - {id: 701, message: Socket everywhere, subject: {prefix: "s|"}, functions: [fsockopen]}
      - {id: 703, message: Stream everywhere, subject: {prefix: "c|"}}
    special:
      - {id: 702, message: Socket in the special script, subject: {prefix: "s|"}}
pd_database:
  signature: 77
  bits: [e_call, x_call, a_call, g_call, i_call, r_call, c_call, m_call, up_script]
  initial_bits: [active, arg_not_excluded, script_not_excluded, not_read_only]
  groups:
    keyed:  {id: 7}
    top:    {id: 4294967295}
    mail:   {id: 9}
    common: {id: 100, always: true}
  databases:
    calls:
      - {match: '^e\|', bit: e_call}
      - {match: '^x\|', bit: x_call}
      - {match: '^a\|', bit: a_call}
      - {match: '^g\|', bit: g_call}
      - {match: '^i\|', bit: i_call}
      - {match: '^r\|', bit: r_call}
      - {match: '^c\|', bit: c_call}
      - {match: '^m\|', bit: m_call}
    places:
      - {match: '/(up|fpveto)\.php$', bit: up_script}
  request_init:
    flags: [script]
    script_database: places
    candidates:
      - {id: 603, group: common, level: 2, message: Request to an upload script, when: [up_script]}
  records:
    eval:
      data_database: calls
      candidates:
        - {id: 601, group: keyed, level: 3, message: Keyed eval, when: [e_call]}
        - {id: 601, group: top, level: 3, message: Keyed eval, when: [e_call]}
    system:
      data_database: calls
      candidates:
        - {id: 120500, group: keyed, message: Internal shell, when: [x_call]}
    assert:
      data_database: calls
      candidates:
        - {id: 602, group: common, action: 1, message: Action one, when: [a_call]}
    file_get_contents:
      data_database: calls
      candidates:
        - {id: 80500, group: common, action: 4, message: Band read, when: [g_call, arg_not_excluded]}
    include:
      data_database: calls
      candidates:
        - {id: 80501, group: common, action: 4, message: Band include, when: [i_call, danger_or_excluded]}
    require:
      data_database: calls
      candidates:
        - {id: 10601, group: common, message: Dangerous require, when: [r_call, danger_or_excluded]}
    mail:
      data_database: calls
      candidates:
        - {id: 605, group: mail, level: 1, message: Mail from a keyed script, when: [m_call]}
    fsockopen:
      data_database: calls
    stream_socket_client:
      data_database: calls
      suppress:
        - {clear: c_call, when: [c_call]}
)";

// Which rule source a test loads.
enum class Source { rules, pd };

inline const char *source_name(Source s)
{
    return s == Source::rules ? "RulesFile" : "PdDatabase";
}

inline void PrintTo(Source s, std::ostream *os)
{
    *os << source_name(s);
}

// Functions of the other detection files that some outcomes depend on; each probe asks the
// function a question whose real answer differs from the placeholder's.
enum Need : unsigned {
    kNone = 0,
    kRecognizer = 1,   // zarn_default_recognizer_rule_match
    kMatcher = 2,      // match_rules
    kScriptExt = 4,    // zarn_precheck_script_ext
    kTargets = 8,      // zarn_target_detection_by_map_reverse
    kFalsePos = 16,    // zarn_check_fp_inner
};

// The mark file name of every dangerous file of the tests, under the root.
inline const char kDangerName[] = "danger.php";

// Which probed functions answer for real; probed once per process, on a pack of its own.
unsigned ready_functions();

// Loads kPack (or another source) under a temporary root, through one rule source.
struct Loaded {
    zt::TempDir dir;
    std::string danger_path;

    // Writes the pack and loads it; returns false (with a test failure) when loading fails.
    bool load(Source source, const std::string &text = kPack) { return load(source, YAML::Load(text)); }
    bool load(Source source, YAML::Node root)
    {
        ready_functions();
        zarn_free_global_copy();
        if (zarn_set_root(dir.path().c_str()) != 0) {
            ADD_FAILURE() << "root not accepted";
            return false;
        }
        danger_path = dir / kDangerName;
        root["marks"] = YAML::Load("[" + danger_path + "]");
        packer::PackOptions o;
        o.outroot = dir.path();
        o.mmap = false;
        o.only = {"script-rules", "marks", source == Source::rules ? "rules" : "pd"};
        if (!root["script_rules"])
            o.only.erase("script-rules");
        if (source == Source::pd && !root["pd_database"]) {
            ADD_FAILURE() << "source without pd_database";
            return false;
        }
        packer::write_pack(root, o);
        zt::write_file(dir.path() + ZARN_PATH_LOCK_FILE, "");
        zt::write_file(danger_path, "<?php\n");
        if (zarn_make_global_copy(nullptr) != 0) {
            ADD_FAILURE() << "pack not loaded";
            return false;
        }
        if (database_version != (source == Source::pd ? 1 : 0)) {
            ADD_FAILURE() << "wrong rule source in use";
            return false;
        }
        marks_dir = dir / "marks";
        zarn_set_malware_directory_config(marks_dir.c_str());
        return true;
    }
    ~Loaded()
    {
        zarn_set_malware_directory_config(nullptr);
        zarn_set_cur_php_fname(nullptr, nullptr, 1);
        zarn_free_global_copy();
        zarn_set_root(nullptr);
    }
    std::string marks_dir;
};

// Sets the current script and the captured parameters of a call.
inline void set_call(const char *script, const std::vector<std::string> &params)
{
    zarn_set_cur_php_fname(nullptr, nullptr, 1);
    if (script != nullptr)
        zarn_set_cur_php_fname(script, nullptr, 1);
    zarn_free_func_params_new();
    for (const std::string &p : params)
        zarn_add_func_param_new(p.c_str(), p.size(), nullptr);
}

// The pd record of a hooked function, found through the enumeration the extension uses.
inline const uint8_t *pd_record(const char *name)
{
    static std::string wanted;
    static const uint8_t *found;
    wanted = name;
    found = nullptr;
    zarn_pd_database_func_foreach([](const char *n, const void *, int, int, const void *record) {
        if (n != nullptr && wanted == n && found == nullptr)
            found = (const uint8_t *)record;
    });
    return found;
}

// A hooked call of func with the parameters already captured, in block mode, from
// /var/www/s/index.php, as the extension makes it for the loaded source.
inline check_result hooked_call(Source source, const char *func)
{
    zarn_call c{};
    c.func_name = func;
    if (source == Source::pd) {
        c.record = pd_record(func);
        EXPECT_NE(c.record, nullptr) << func;
        zarn_pd_database_make_info(c.record, c.info);
    } else {
        char info[3];
        EXPECT_NE(zarn_is_function_hooked(func, info), nullptr) << func;
        memcpy(c.info, info, 3);
    }
    c.file = "/var/www/s/index.php";
    c.action = 1;
    check_result r;
    zarn_hooked_call(&c, &r);
    return r;
}

inline std::string missing_names(unsigned missing)
{
    std::string s;
    const char *names[] = {"zarn_default_recognizer_rule_match", "match_rules", "zarn_precheck_script_ext",
                           "zarn_target_detection_by_map_reverse", "zarn_check_fp_inner"};
    for (int i = 0; i < 5; i++)
        if (missing & (1u << i))
            s += std::string(s.empty() ? "" : ", ") + names[i];
    return s;
}

// Skips the running test when one of the functions it needs still answers as a placeholder.
#define CHAIN_NEEDS(needs)                                                                           \
    do {                                                                                             \
        unsigned missing_ = (needs) & ~chain::ready_functions();                                     \
        if (missing_ != 0)                                                                           \
            GTEST_SKIP() << "placeholder answer of " << chain::missing_names(missing_);              \
    } while (0)

// A check result compared field by field, texts by content.
struct Expect {
    int verdict;
    int code;
    int rule_id;
    const char *message;
    const char *recognizer;
    int rule_class;
};

inline void expect_result(const check_result &r, const Expect &e)
{
    EXPECT_EQ(r.verdict, e.verdict);
    EXPECT_EQ(r.recognizer_code, e.code);
    EXPECT_EQ(r.rule_id, e.rule_id);
    EXPECT_EQ(r.reserved, 0);
    if (e.message == nullptr)
        EXPECT_EQ(r.message, nullptr);
    else
        EXPECT_STREQ(r.message, e.message);
    if (e.recognizer == nullptr)
        EXPECT_EQ(r.recognizer, nullptr);
    else
        EXPECT_STREQ(r.recognizer, e.recognizer);
    EXPECT_EQ(r.rule_class, e.rule_class);
}

inline const Expect kNothing = {0, 0, 0, nullptr, nullptr, 0};
inline const Expect kLogResult = {1, 2, 0, nullptr, "Log recognizer", 0};

// A result record filled with a pattern, so that a check that does not clear it shows.
inline check_result dirty_result()
{
    check_result r;
    memset(&r, 0xA5, sizeof r);
    return r;
}

}  // namespace chain
