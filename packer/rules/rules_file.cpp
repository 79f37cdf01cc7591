// Laying out rules, groups, dictionaries, false-positive tables and script rules in regions.
#include "rules_file.h"

#include <cstring>
#include <map>

#include "core/rules/rule_records.h"

namespace packer {

// Turns parsed rule definitions into linked records inside a Region. Each builder allocates a
// record, fills it through its setters and attaches the texts, patterns, maps and sets it needs;
// lists are chained through next pointers in the order of the definitions. A rule carries a
// false-positive table whose lists hold rules again, so put_rule and put_fp_table call each other.
// In build_rule_set the rules must be laid out before the groups, which point at the finished rule
// records. The write functions wrap these builders in callbacks for write_region_files, which gets
// the plain path and the mmap path.
static void put_matcher(Region &region, uint8_t *m, const MatcherDef &def)
{
    // A kind other than 1 or 2 stores the number alone and leaves the text and pattern fields as
    // allocated.
    arg_matcher_set_kind(m, def.kind);
    if (def.kind == 1) {
        // The cast does not cut the length of a parsed matcher: parse_matcher refuses a prefix
        // longer than INT32_MAX.
        arg_matcher_set_text_len(m, (int32_t)def.text.size());
        arg_matcher_set_text(m, region.text(def.text));
    } else if (def.kind == 2) {
        // The study data serves the library's start-up optimisation, which it uses only
        // beside a start-up tag; without one it runs argument conditions without it.
        region.pattern(arg_matcher_regex(m), def.regex.compiled, true);
    }
}

static uint8_t *put_rule(Region &region, const RuleDef &def);

// An fp_table record: the set of script paths and the parallel array of list heads.
static void put_fp_table(Region &region, uint8_t *t, const FpTableDef &def)
{
    if (def.entries.empty())
        return;  // list_count 0: an empty table
    std::vector<std::string> paths;
    for (const auto &e : def.entries)
        paths.push_back(e.first);
    // index[i] is the slot that paths[i] got in the set, and the list heads must follow the slots,
    // not the source order. With index {2, 0, 1} the list of the first path goes to bytes 16 to 23
    // of lists.
    std::vector<uint32_t> index = region.set_fill(fp_table_set(t), paths);
    uint8_t *lists = region.alloc(8 * paths.size());
    for (size_t i = 0; i < def.entries.size(); i++) {
        uint8_t *first = nullptr, *last = nullptr;
        for (const RuleDef &r : def.entries[i].second) {
            // For parsed input this goes one level deep: parse_rule refuses "false_positives"
            // inside a false-positive rule, so the nested table is empty.
            uint8_t *rec = put_rule(region, r);
            if (last)
                rule_set_next(last, rec);
            else
                first = rec;
            last = rec;
        }
        // A path without rules keeps its slot and gets a null head.
        store_ptr(lists + 8 * (size_t)index[i], first);
    }
    fp_table_set_lists(t, lists);
    fp_table_set_list_count(t, (int32_t)paths.size());
}

// Lays out one rule with what it points at and returns the record; linking next is left to the
// caller. Mode-dependent data is stored just for the mode chosen, so a reader must look at the
// mode first.
static uint8_t *put_rule(Region &region, const RuleDef &def)
{
    uint8_t *r = region.alloc(sizeof(struct rule));
    rule_set_id(r, def.id);
    rule_set_message(r, region.text(def.message));
    rule_set_text(r, region.text(def.text));
    rule_set_match_mode(r, def.match_mode);
    // The pattern may be absent: parse_rule lets request-init rules of the rule list and
    // empty-subject false-positive rules go without a subject.
    if (def.match_mode == 0 && def.subject_regex.have)
        region.pattern(rule_main_regex(r), def.subject_regex.compiled, true);
    if (def.match_mode == 1) {
        rule_set_prefix(r, region.text(def.prefix));
        rule_set_prefix_len(r, def.prefix.size());
    }
    rule_set_first_char(r, def.first_char);
    rule_set_mark_mode(r, def.mark_mode);
    put_matcher(region, rule_args_matcher(r), def.args);
    put_matcher(region, rule_arg0_matcher(r), def.arg0);
    put_matcher(region, rule_arg1_matcher(r), def.arg1);
    if (def.param_suffix) {
        rule_set_param_suffix(r, region.text(*def.param_suffix));
        rule_set_param_suffix_len(r, def.param_suffix->size());
    }
    rule_set_script_mode(r, def.script_mode);
    if (def.script_mode == 1) {
        rule_set_script_suffix(r, region.text(def.script_suffix));
        rule_set_script_suffix_len(r, def.script_suffix.size());
    } else if (def.script_mode == 2) {
        region.pattern(rule_script_regex(r), def.script_regex.compiled, true);
    }
    rule_set_mail_check(r, def.mail_check ? 1 : 0);
    rule_set_level(r, def.level);
    // The flag is kept apart from the map because a list that is given but empty differs from no
    // list: it sets use_func_map with a map that holds no names.
    if (def.functions) {
        uint8_t *m = region.alloc(ZARN_MAP_RECORD_SIZE);
        const uint8_t one = 1;
        for (const std::string &f : *def.functions)
            region.map_put(m, f, &one, 1);
        rule_set_func_map(r, m);
        rule_set_use_func_map(r, 1);
    }
    rule_set_action(r, def.action);
    rule_set_file_check(r, def.file_check);
    if (def.param_set) {
        region.set_fill(rule_param_set(r), *def.param_set);
        rule_set_use_param_set(r, 1);
    }
    put_fp_table(region, rule_fp_table(r), def.fp);
    rule_set_flags(r, def.flags);
    return r;
}

// Chains the rules in the order given and returns the first, or null for an empty list. When by_id
// is given it also collects the record address of each id; a repeated id would keep just the last
// address, which is why parse_rule_set refuses repeats.
static uint8_t *put_rule_list(Region &region, const std::vector<RuleDef> &rules, std::map<uint64_t, uint8_t *> *by_id)
{
    uint8_t *first = nullptr, *last = nullptr;
    for (const RuleDef &def : rules) {
        uint8_t *r = put_rule(region, def);
        if (by_id)
            (*by_id)[def.id] = r;
        if (last)
            rule_set_next(last, r);
        else
            first = r;
        last = r;
    }
    return first;
}

void build_rule_set(Region &region, const RuleSetDef &def)
{
    uint8_t *root = region.alloc(sizeof(struct global_copy_root));
    region.set_root(root);

    // Function dictionary: name -> the three info bytes and a NUL.
    for (const Function &f : def.functions) {
        std::string info = f.info();
        // 0x30 is the digit '0', so param_flags 2 replaces the third info byte with '2'. A
        // negative value keeps the byte that info() gave.
        if (f.param_flags >= 0)
            info[2] = (char)(0x30 + f.param_flags);
        char value[4] = {info[0], info[1], info[2], 0};
        region.map_put(global_copy_root_func_dict(root), f.name, value, 4);
    }
    const uint8_t one = 1;
    for (const std::string &d : def.domains)
        region.map_put(global_copy_root_domain_dict(root), d, &one, 1);
    // Letter dictionary: the value is the function's name itself, NUL-terminated.
    for (const auto &lf : def.letters)
        region.map_put(global_copy_root_letter_dict(root), lf.first, lf.second.c_str(), (int32_t)lf.second.size() + 1);
    for (const std::string &f : def.marked_functions)
        region.map_put(global_copy_root_func_mark_dict(root), f, &one, 1);

    uint8_t *first_pr = nullptr, *last_pr = nullptr;
    for (const ParamPatternDef &p : def.param_patterns) {
        uint8_t *pr = region.alloc(sizeof(struct param_regex));
        param_regex_set_text(pr, region.text(p.text));
        param_regex_set_code(pr, region.pattern_code(p.regex.compiled));
        param_regex_set_extra(pr, region.pattern_extra(p.regex.compiled));
        param_regex_set_code_len(pr, (int32_t)p.regex.compiled.code.size());
        param_regex_set_rce_log(pr, p.rce_log ? 1 : 0);
        if (last_pr)
            param_regex_set_next(last_pr, pr);
        else
            first_pr = pr;
        last_pr = pr;
    }
    global_copy_root_set_param_regexes(root, first_pr);

    // Filled while the rules are laid out and read by the group loop below.
    std::map<uint64_t, uint8_t *> by_id;
    global_copy_root_set_rules(root, put_rule_list(region, def.rules, &by_id));

    uint8_t *first_g = nullptr, *last_g = nullptr;
    for (const GroupDef &g : def.groups) {
        uint8_t *rec = region.alloc(sizeof(struct rule_group));
        rule_group_set_id(rec, g.id);
        rule_group_set_name(rec, region.text(g.name));
        rule_group_set_always(rec, g.always ? 1 : 0);
        uint8_t *first_i = nullptr, *last_i = nullptr;
        for (uint64_t id : g.rules) {
            // Each membership gets an item of its own, because a rule's next already links the
            // main list. That lets one rule stand in several groups.
            uint8_t *item = region.alloc(sizeof(struct rule_group_item));
            // at() throws for an unknown id; parse_rule_set has already refused such ids with
            // their position in the source.
            rule_group_item_set_rule(item, by_id.at(id));
            if (last_i)
                rule_group_item_set_next(last_i, item);
            else
                first_i = item;
            last_i = item;
        }
        rule_group_set_items(rec, first_i);
        if (last_g)
            rule_group_set_next(last_g, rec);
        else
            first_g = rec;
        last_g = rec;
    }
    global_copy_root_set_groups(root, first_g);

    put_fp_table(region, global_copy_root_fp_table(root), def.fp);
    global_copy_root_set_db_sig(root, def.signature);
    region.set_fill(global_copy_root_target_set(root), def.targets);
}

void build_rule_list_region(Region &region, const std::vector<RuleDef> &rules)
{
    // No id map here, since no group refers to these rules.
    uint8_t *first = put_rule_list(region, rules, nullptr);
    if (first)
        region.set_root(first);
}

void build_script_index(Region &region, const ScriptRulesDef &def)
{
    uint8_t *index = region.alloc(ZARN_MAP_RECORD_SIZE);
    region.set_root(index);
    for (const auto &kv : def.index) {
        uint8_t value[8];
        store_ptr(value, kv.second ? region.text(*kv.second) : nullptr);
        region.map_put(index, kv.first, value, 8);
    }
}

void write_rules_file(const RuleSetDef &def, const std::string &path, const std::string &mmap_path)
{
    write_region_files([&](Region &r) { build_rule_set(r, def); }, path, mmap_path);
}

void write_script_rules(const ScriptRulesDef &def, const std::string &dir, bool mmap)
{
    MmapPlaces places;
    std::string base = dir;
    // "out" and "out/" both give "out/a.srule" for a set named a. An empty dir stays empty, so the
    // paths are then relative to the working directory.
    if (!base.empty() && base.back() != '/')
        base += '/';
    for (const auto &set : def.sets) {
        const std::vector<RuleDef> &rules = set.second;
        write_region_files([&](Region &r) { build_rule_list_region(r, rules); }, base + set.first + ".srule",
                           mmap ? base + set.first + ".sruledump" : "");
    }
    // A set that is itself named "autorules" does not clash with the index, since its files end in
    // .srule and .sruledump.
    write_region_files([&](Region &r) { build_script_index(r, def); }, base + "autorules.slist",
                       mmap ? base + "autorules.slistdump" : "");
}

}  // namespace packer
