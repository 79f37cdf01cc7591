// Feeds arbitrary text to the pack source parser and lays every accepted rule set and script
// rule set out in a region. A refused source must end in a SourceError or a YAML error, never
// in a crash, a hang or memory errors; an accepted one must lay out without one. The text is
// read as zarn-pack reads it (the rules list item by item) and as one tree: when both accept
// it, the rules file's region must be the same.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "pack_source.h"
#include "rules/region_builder.h"
#include "rules/rules_file.h"
#include "rules/rules_source.h"
#include "source_load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string sliced_region;
    try {
        packer::PackSource src = packer::load_pack_source_text(text);
        if (!src.root.IsMap())
            return 0;
        std::vector<packer::Function> functions = packer::parse_functions(src.root);
        packer::RuleSetDef rules = packer::parse_rule_set(src.root, functions, &src);
        sliced_region = packer::build_region_twins([&](packer::Region &r) { packer::build_rule_set(r, rules); }).a;
        packer::ScriptRulesDef scripts = packer::parse_script_rules(src.root);
        for (const auto &set : scripts.sets)
            packer::build_region_twins([&](packer::Region &r) { packer::build_rule_list_region(r, set.second); });
        packer::build_region_twins([&](packer::Region &r) { packer::build_script_index(r, scripts); });
    } catch (const packer::SourceError &) {
    } catch (const YAML::Exception &) {
    }
    if (sliced_region.empty())
        return 0;
    try {
        YAML::Node root = YAML::Load(text);
        std::vector<packer::Function> functions = packer::parse_functions(root);
        packer::RuleSetDef rules = packer::parse_rule_set(root, functions);
        std::string whole = packer::build_region_twins([&](packer::Region &r) { packer::build_rule_set(r, rules); }).a;
        if (whole != sliced_region)
            __builtin_trap();
    } catch (const packer::SourceError &) {
    } catch (const YAML::Exception &) {
    }
    return 0;
}
