// The rules file (a global_copy_root and its records in one region) and the script rule files.
#pragma once

#include <string>

#include "region_builder.h"
#include "rules_source.h"

namespace packer {

// Lays the rule set out in region: the root becomes numbered pointer 0.
void build_rule_set(Region &region, const RuleSetDef &def);

// Lays a list of rules out in region, chained by next; the first becomes pointer 0 (none for
// an empty list).
void build_rule_list_region(Region &region, const std::vector<RuleDef> &rules);

// Lays out the script index: a map from script path (or "*") to the 8-byte address of the
// rule file's base name, null for a key without rules. The map is pointer 0.
void build_script_index(Region &region, const ScriptRulesDef &def);

// Writes the rules file and, when mmap_path is not empty, its mmap dump.
void write_rules_file(const RuleSetDef &def, const std::string &path, const std::string &mmap_path);

// Writes "autorules.slist" and "autorules.slistdump", and base name + ".srule" and
// ".sruledump" for every set, into dir (which must exist). With mmap false, only the plain
// dumps are written.
void write_script_rules(const ScriptRulesDef &def, const std::string &dir, bool mmap);

}  // namespace packer
