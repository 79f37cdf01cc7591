// The rule set part of a pack source, parsed and checked, ready to be laid out in a region.
//
// Every pattern is compiled once while parsing, so a bad pattern is reported at its place in
// the source before any file is written.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack_source.h"
#include "pcre_store.h"

namespace packer {

// A regular expression as written, with where it stands, compiled once while parsing.
struct PatternDef {
    std::string source;
    YAML::Mark mark;
    bool have = false;
    CompiledPattern compiled;
};

// arg_matcher: kind 1 prefix text, kind 2 pattern, 0 none.
struct MatcherDef {
    int kind = 0;
    std::string text;
    PatternDef regex;
};

struct RuleDef;

// A false-positive table: script path (or "***") -> its false-positive rules, in source order.
struct FpTableDef {
    std::vector<std::pair<std::string, std::vector<RuleDef>>> entries;
};

struct RuleDef {
    uint64_t id = 0;
    std::string message;
    std::string text;
    int match_mode = 0;            // 0 regex, 1 prefix, 2 first character
    PatternDef subject_regex;
    std::string prefix;
    uint8_t first_char = 0;
    int mark_mode = 0;
    MatcherDef args, arg0, arg1;
    std::optional<std::string> param_suffix;
    int script_mode = 0;           // 1 suffix, 2 pattern
    std::string script_suffix;
    PatternDef script_regex;
    bool mail_check = false;
    int level = 0;
    std::optional<std::vector<std::string>> functions;  // func_map
    int action = 0;
    int file_check = 0;
    std::optional<std::vector<std::string>> param_set;
    FpTableDef fp;
    int flags = 0;
    YAML::Mark mark;
};

struct GroupDef {
    uint32_t id = 0;
    std::string name;
    bool always = false;
    std::vector<uint64_t> rules;   // ids into the rule list, in order
};

struct ParamPatternDef {
    std::string text;
    PatternDef regex;
    bool rce_log = false;
};

// Everything the rules file holds.
struct RuleSetDef {
    uint64_t signature = 0;
    std::vector<Function> functions;
    std::vector<std::pair<std::string, std::string>> letters;  // letter -> function name
    std::vector<std::string> marked_functions;                 // func_mark_dict keys
    std::vector<std::string> domains;
    std::vector<std::string> targets;
    std::vector<ParamPatternDef> param_patterns;
    std::vector<RuleDef> rules;
    std::vector<GroupDef> groups;
    FpTableDef fp;
};

// The script rules: index key -> base name (nullopt: the key has no rules), and the sets.
struct ScriptRulesDef {
    std::vector<std::pair<std::string, std::optional<std::string>>> index;
    std::vector<std::pair<std::string, std::vector<RuleDef>>> sets;
};

// True when the source has anything for the rules file.
bool has_rule_set(const YAML::Node &root);

// Parses the rule set sections of the source (functions come from parse_functions).
struct PackSource;
// With items, the `rules:` list is read from its items one at a time (see source_load.h).
RuleSetDef parse_rule_set(const YAML::Node &root, const std::vector<Function> &functions,
                          const PackSource *items = nullptr);

// Parses `script_rules:`; an absent section gives an empty def.
ScriptRulesDef parse_script_rules(const YAML::Node &root);

// Compiles a pattern as the rules file stores it (default character tables, so that it holds
// no address); throws SourceError naming the place. With study, also its study data.
CompiledPattern compile_pattern(const std::string &source, const YAML::Mark &mark, bool study);

}  // namespace packer
