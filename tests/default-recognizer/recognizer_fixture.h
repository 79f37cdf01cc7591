// Fixtures of the default recognizer suite: a rule pack written by the builder into a
// temporary root and loaded as the global copy, and the call (script name, parameters,
// subject, function name) set up the way the extension leaves it before a check.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "rules/rules_file.h"
#include "rules/rules_source.h"
#include "test_support.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/exclude.h"
#include "zarn/filter.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace drt {

// One call as the extension hands it to the recognizer.
struct Call {
    std::string script;               // "" leaves no current PHP file
    std::vector<std::string> params;  // captured in order
    std::string subject;              // the letter queue, newest call first
    const char *func = nullptr;       // function name, or null
};

// The loaded rule with this id (the test fails when there is none).
inline const uint8_t *rule(uint64_t id)
{
    for (const uint8_t *r = global_copy_root_rules(global_copy); r; r = rule_next(r))
        if (rule_id(r) == id)
            return r;
    ADD_FAILURE() << "no rule " << id;
    return nullptr;
}

// Makes the call current: script name (selecting its whitelist item) and parameters.
inline void set_call(const Call &c)
{
    zarn_set_cur_php_fname(nullptr, nullptr, 1);
    if (!c.script.empty())
        zarn_set_cur_php_fname(c.script.c_str(), nullptr, 1);
    zarn_free_func_params_new();
    for (const std::string &p : c.params)
        ASSERT_EQ(zarn_add_func_param_new(p.c_str(), p.size(), nullptr), 0);
}

// Runs the rule over the call; the subject as the recognizer left it goes to *after.
inline int32_t match(uint64_t id, const Call &c, std::string *after = nullptr)
{
    set_call(c);
    const uint8_t *r = rule(id);
    if (!r)
        return -1;
    std::string subject = c.subject;
    int32_t got = zarn_default_recognizer_rule_match(r, subject.data(), subject.size(), c.func);
    if (after)
        *after = subject;
    return got;
}

class RecognizerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zarn_free_global_copy();
        ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
        char *real = realpath(dir.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        real_root = real;
        free(real);
        marks_dir = dir.path() + "/marks";
    }
    void TearDown() override
    {
        zarn_free_global_copy();
        zarn_free_exclude_list();
        zarn_set_malware_directory_config(nullptr);
        zarn_set_cur_php_fname(nullptr, nullptr, 1);
        zarn_free_func_params_new();
        zarn_set_root(nullptr);
    }

    // Writes the pack (plain dumps only) and loads it. With adjust, the rules file is laid out
    // again from the parsed rule set after adjust has changed it: for fields the source
    // refuses on purpose.
    void load(const std::string &source, const std::function<void(packer::RuleSetDef &)> &adjust = nullptr)
    {
        YAML::Node root = YAML::Load(source);
        packer::PackOptions o;
        o.outroot = dir.path();
        o.mmap = false;
        packer::write_pack(root, o);
        if (adjust) {
            packer::RuleSetDef def = packer::parse_rule_set(root, packer::parse_functions(root));
            adjust(def);
            packer::write_rules_file(def, dir.path() + ZARN_PATH_RULES_DEFAULT, "");
        }
        zt::write_file(dir.path() + ZARN_PATH_LOCK_FILE, "");
        ASSERT_EQ(zarn_make_global_copy(nullptr), 0);
        ASSERT_NE(global_copy, nullptr);
    }

    void use_marks_dir() { zarn_set_malware_directory_config(marks_dir.c_str()); }

    // Compiles pattern into the root's compiled-pattern file and loads it as the exclude list.
    void load_exclude_list(const std::string &pattern)
    {
        std::string path = dir.path() + ZARN_PATH_PD_COMBINED_COMPILED;
        zt::make_dirs(path.substr(0, path.rfind('/')));
        zarn_compile_abs_regex(pattern.c_str(), path.c_str(), 0);
        zarn_free_exclude_list();
        zarn_load_exclude_list(nullptr);
        ASSERT_NE(exclude_pattern, nullptr);
    }

    zt::TempDir dir;
    std::string real_root;  // dir.path() with symbolic links resolved
    std::string marks_dir;
};

// "E|b|" for "e|b|": how a marked call's letter looks afterwards.
inline std::string marked(std::string subject)
{
    if (!subject.empty())
        subject[0] = (char)toupper((unsigned char)subject[0]);
    return subject;
}

}  // namespace drt
