// Laying out rules, groups, dictionaries, false-positive tables and script rules in regions.
#include "rules_file.h"

#include <cstring>
#include <map>

#include "core/rules/rule_records.h"

namespace packer {

static void put_matcher(Region &region, uint8_t *m, const MatcherSpec &spec)
{
    arg_matcher_set_kind(m, spec.kind);
    if (spec.kind == 1) {
        arg_matcher_set_text_len(m, (int32_t)spec.text.size());
        arg_matcher_set_text(m, region.text(spec.text));
    } else if (spec.kind == 2) {
        // Argument conditions run without study data.
        region.pattern(arg_matcher_regex(m), spec.regex.compiled, false);
    }
}

static uint8_t *put_rule(Region &region, const RuleSpec &spec);

// An fp_table record: the set of script paths and the parallel array of list heads.
static void put_fp_table(Region &region, uint8_t *t, const FpTableSpec &spec)
{
    if (spec.entries.empty())
        return;  // list_count 0: an empty table
    std::vector<std::string> paths;
    for (const auto &e : spec.entries)
        paths.push_back(e.first);
    std::vector<uint32_t> index = region.set_fill(fp_table_set(t), paths);
    uint8_t *lists = region.alloc(8 * paths.size());
    for (size_t i = 0; i < spec.entries.size(); i++) {
        uint8_t *first = nullptr, *last = nullptr;
        for (const RuleSpec &r : spec.entries[i].second) {
            uint8_t *rec = put_rule(region, r);
            if (last)
                rule_set_next(last, rec);
            else
                first = rec;
            last = rec;
        }
        store_ptr(lists + 8 * (size_t)index[i], first);
    }
    fp_table_set_lists(t, lists);
    fp_table_set_list_count(t, (int32_t)paths.size());
}

static uint8_t *put_rule(Region &region, const RuleSpec &spec)
{
    uint8_t *r = region.alloc(sizeof(struct rule));
    rule_set_id(r, spec.id);
    rule_set_message(r, region.text(spec.message));
    rule_set_text(r, region.text(spec.text));
    rule_set_match_mode(r, spec.match_mode);
    if (spec.match_mode == 0 && spec.subject_regex.have)
        region.pattern(rule_main_regex(r), spec.subject_regex.compiled, true);
    if (spec.match_mode == 1) {
        rule_set_prefix(r, region.text(spec.prefix));
        rule_set_prefix_len(r, spec.prefix.size());
    }
    rule_set_first_char(r, spec.first_char);
    rule_set_mark_mode(r, spec.mark_mode);
    put_matcher(region, rule_args_matcher(r), spec.args);
    put_matcher(region, rule_arg0_matcher(r), spec.arg0);
    put_matcher(region, rule_arg1_matcher(r), spec.arg1);
    if (spec.param_suffix) {
        rule_set_param_suffix(r, region.text(*spec.param_suffix));
        rule_set_param_suffix_len(r, spec.param_suffix->size());
    }
    rule_set_script_mode(r, spec.script_mode);
    if (spec.script_mode == 1) {
        rule_set_script_suffix(r, region.text(spec.script_suffix));
        rule_set_script_suffix_len(r, spec.script_suffix.size());
    } else if (spec.script_mode == 2) {
        region.pattern(rule_script_regex(r), spec.script_regex.compiled, false);
    }
    rule_set_mail_check(r, spec.mail_check ? 1 : 0);
    rule_set_level(r, spec.level);
    if (spec.functions) {
        uint8_t *m = region.alloc(ZARN_MAP_RECORD_SIZE);
        const uint8_t one = 1;
        for (const std::string &f : *spec.functions)
            region.map_put(m, f, &one, 1);
        rule_set_func_map(r, m);
        rule_set_use_func_map(r, 1);
    }
    rule_set_action(r, spec.action);
    rule_set_file_check(r, spec.file_check);
    if (spec.param_set) {
        region.set_fill(rule_param_set(r), *spec.param_set);
        rule_set_use_param_set(r, 1);
    }
    put_fp_table(region, rule_fp_table(r), spec.fp);
    rule_set_flags(r, spec.flags);
    return r;
}

static uint8_t *put_rule_list(Region &region, const std::vector<RuleSpec> &rules, std::map<uint64_t, uint8_t *> *by_id)
{
    uint8_t *first = nullptr, *last = nullptr;
    for (const RuleSpec &spec : rules) {
        uint8_t *r = put_rule(region, spec);
        if (by_id)
            (*by_id)[spec.id] = r;
        if (last)
            rule_set_next(last, r);
        else
            first = r;
        last = r;
    }
    return first;
}

void build_rule_set(Region &region, const RuleSetSpec &spec)
{
    uint8_t *root = region.alloc(sizeof(struct global_copy_root));
    region.set_root(root);

    // Function dictionary: name -> the three info bytes and a NUL.
    for (const Function &f : spec.functions) {
        std::string info = f.info();
        if (f.param_flags >= 0)
            info[2] = (char)(0x30 + f.param_flags);
        char value[4] = {info[0], info[1], info[2], 0};
        region.map_put(global_copy_root_func_dict(root), f.name, value, 4);
    }
    const uint8_t one = 1;
    for (const std::string &d : spec.domains)
        region.map_put(global_copy_root_domain_dict(root), d, &one, 1);
    // Letter dictionary: the value is the function's name itself, NUL-terminated.
    for (const auto &lf : spec.letters)
        region.map_put(global_copy_root_letter_dict(root), lf.first, lf.second.c_str(), (int32_t)lf.second.size() + 1);
    for (const std::string &f : spec.marked_functions)
        region.map_put(global_copy_root_func_mark_dict(root), f, &one, 1);

    uint8_t *first_pr = nullptr, *last_pr = nullptr;
    for (const ParamPatternSpec &p : spec.param_patterns) {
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

    std::map<uint64_t, uint8_t *> by_id;
    global_copy_root_set_rules(root, put_rule_list(region, spec.rules, &by_id));

    uint8_t *first_g = nullptr, *last_g = nullptr;
    for (const GroupSpec &g : spec.groups) {
        uint8_t *rec = region.alloc(sizeof(struct rule_group));
        rule_group_set_id(rec, g.id);
        rule_group_set_name(rec, region.text(g.name));
        rule_group_set_always(rec, g.always ? 1 : 0);
        uint8_t *first_i = nullptr, *last_i = nullptr;
        for (uint64_t id : g.rules) {
            uint8_t *item = region.alloc(sizeof(struct rule_group_item));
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

    put_fp_table(region, global_copy_root_fp_table(root), spec.fp);
    global_copy_root_set_db_sig(root, spec.signature);
    region.set_fill(global_copy_root_target_set(root), spec.targets);
}

void build_rule_list_region(Region &region, const std::vector<RuleSpec> &rules)
{
    uint8_t *first = put_rule_list(region, rules, nullptr);
    if (first)
        region.set_root(first);
}

void build_script_index(Region &region, const ScriptRulesSpec &spec)
{
    uint8_t *index = region.alloc(ZARN_MAP_RECORD_SIZE);
    region.set_root(index);
    for (const auto &kv : spec.index) {
        uint8_t value[8];
        store_ptr(value, kv.second ? region.text(*kv.second) : nullptr);
        region.map_put(index, kv.first, value, 8);
    }
}

void write_rules_file(const RuleSetSpec &spec, const std::string &path, const std::string &mmap_path)
{
    write_region_files([&](Region &r) { build_rule_set(r, spec); }, path, mmap_path);
}

void write_script_rules(const ScriptRulesSpec &spec, const std::string &dir, bool mmap)
{
    MmapPlaces places;
    std::string base = dir;
    if (!base.empty() && base.back() != '/')
        base += '/';
    for (const auto &set : spec.sets) {
        const std::vector<RuleSpec> &rules = set.second;
        write_region_files([&](Region &r) { build_rule_list_region(r, rules); }, base + set.first + ".srule",
                           mmap ? base + set.first + ".sruledump" : "");
    }
    write_region_files([&](Region &r) { build_script_index(r, spec); }, base + "autorules.slist",
                       mmap ? base + "autorules.slistdump" : "");
}

}  // namespace packer
