// Feeds fuzzed dump files of rule regions to the load-time pointer walk, and uses every region
// it vouches for the way loading, matching and the listings would: the byte-order fix-up of
// the patterns, map lookups and full iterations, set lookups, every rule field those read,
// matches of the patterns, and the walk index. Whatever the walk missed then reads outside the restored
// region (a heap block, so ASan sees it).
//
// Input: one mode byte, then the dump file. Bit 0 of the mode makes the stored checksum fit
// the image (so that damaged relocation tables get through); bits 1-2 choose what the
// region's pointer 0 is: 0 a rules file's root, 1 a script rule file's first rule, 2 the
// script index.
//
// Seeds (corpus/rules_file/) are dump files of real packs written by the packer; the region
// check tests write them again when ZARN_WRITE_FUZZ_SEEDS names the folder.
//
// PCRE cannot verify compiled code, and the walk does not vouch for it (the producer is
// trusted there): garbage code with a valid header can crash pcre_exec. So a pattern is
// executed only when its code is one that the packer makes from the seed sources; every other
// pattern still has its whole extent read, its header queried and its byte order fixed.
#include <pcre.h>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../storage/fuzz_common.h"
#include "core/foundation/map.h"
#include "core/foundation/rev_ordered_set.h"
#include "core/rules/region_check.h"
#include "core/rules/rule_index.h"
#include "core/rules/rule_records.h"
#include "pack_source.h"
#include "rules/region_builder.h"
#include "rules/rules_file.h"
#include "rules/rules_source.h"
#include "zarn/brp.h"

namespace {

volatile uint64_t g_sink;

// Reads n bytes at p (ASan checks each read).
void touch(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    uint64_t s = 0;
    for (size_t i = 0; i < n; i++)
        s += b[i];
    g_sink = g_sink + s;
}

void touch_text(const char *t) { touch(t, strlen(t) + 1); }

std::set<std::string> *g_known;  // code bytes of patterns safe to execute
bool g_collect;                  // true while g_known is being filled from the seed sources

constexpr int kSubjectOpts = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kParamOpts = PCRE_NO_START_OPTIMIZE;

// A compiled pattern as its users take it: extent and header at load, the byte-order fix-up
// with its extra, then a match with the study data or without.
void use_pattern(int32_t code_len, uint8_t *code, uint8_t *extra, bool with_extra, int options)
{
    if (code_len <= 0)
        return;
    std::string bytes(reinterpret_cast<const char *>(code), (size_t)code_len);
    if (g_collect) {
        g_known->insert(bytes);
        return;
    }
    if (extra) {
        touch(extra, sizeof(pcre_extra));
        uint64_t flags = load_u64(extra + offsetof(pcre_extra, flags));
        if (flags & PCRE_EXTRA_STUDY_DATA)
            touch(load_ptr(extra + offsetof(pcre_extra, study_data)), 44);
    }
    pcre_pattern_to_host_byte_order(reinterpret_cast<pcre *>(code), reinterpret_cast<pcre_extra *>(extra), nullptr);
    size_t size = 0;
    pcre_fullinfo(reinterpret_cast<const pcre *>(code), nullptr, PCRE_INFO_SIZE, &size);
    g_sink = g_sink + size;
    if (!g_known->count(bytes))
        return;
    pcre_extra local;
    pcre_extra *use = nullptr;
    if (with_extra && extra) {
        memcpy(&local, extra, sizeof local);
        // Bounded work on fuzzed limits and study data.
        local.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
        local.match_limit = 10000;
        local.match_limit_recursion = 1000;
        use = &local;
    }
    int ov[30];
    for (const char *subject : {"e|b|f|", "/var/www/upload.php", ""})
        g_sink = g_sink + (uint64_t)pcre_exec(reinterpret_cast<const pcre *>(code), use, subject, (int)strlen(subject),
                                              0, options, ov, 30);
}

void use_crx(uint8_t *crx, bool with_extra, int options)
{
    use_pattern(compiled_regex_code_len(crx), compiled_regex_code(crx), compiled_regex_extra(crx), with_extra, options);
}

enum Values { kKeysOnly, kInfo, kText, kBaseName };

void use_map(const uint8_t *m, Values values, const char *probe)
{
    if (g_collect)
        return;
    const map *mp = as_map(m);
    g_sink = g_sink + (uintptr_t)map_get_(mp, probe);
    map_iter it = map_iter_();
    while (const char *key = map_next_(mp, &it)) {
        touch_text(key);
        g_sink = g_sink + (uintptr_t)map_get_(mp, key);
        const uint8_t *v = static_cast<const uint8_t *>(map_value_(&it));
        switch (values) {
        case kKeysOnly:
            break;
        case kInfo:
            touch(v, 3);
            break;
        case kText:
            touch_text(reinterpret_cast<const char *>(v));
            break;
        case kBaseName:
            touch(v, 8);
            if (const char *name = static_cast<const char *>(load_ptr(v)))
                touch_text(name);
            break;
        }
    }
}

void use_set(const uint8_t *s, const char *probe)
{
    if (g_collect)
        return;
    const rev_ordered_set *set = as_set(s);
    g_sink = g_sink + zarn_rev_ordered_find_partial(set, probe, (uint32_t)strlen(probe));
    g_sink = g_sink + zarn_rev_ordered_find(set, probe, (uint32_t)strlen(probe));
    for (uint32_t i = 0; i < ros_count(set); i++)
        touch_text(ros_entry(set, i));
}

// A false-positive table in use: lookups of script paths, then every list as the fix-up walks
// it, each rule as the false-positive check reads it.
void use_fp_table(uint8_t *t)
{
    const uint8_t *set = fp_table_set(t);
    use_set(set, "/admin/tool.php");
    int32_t n = fp_table_list_count(t);
    uint32_t i = g_collect ? ZARN_ROS_NONE
                           : zarn_rev_ordered_find_partial(as_set(set), "/admin/tool.php", (uint32_t)strlen("/admin/tool.php"));
    if (i != ZARN_ROS_NONE && n > 0)
        g_sink = g_sink + (uintptr_t)fp_table_list(t, (int32_t)i);
    for (int32_t k = 0; k < n; k++)
        for (uint8_t *r = fp_table_list(t, k); r; r = rule_next(r)) {
            if (const char *text = rule_text(r))
                touch_text(text);
            use_crx(rule_main_regex(r), true, kSubjectOpts);
        }
}

void use_matcher(uint8_t *m)
{
    if (arg_matcher_kind(m) == 1 && arg_matcher_text_len(m) > 0)
        touch(arg_matcher_text(m), (size_t)arg_matcher_text_len(m));
    else if (arg_matcher_kind(m) == 2)
        use_crx(arg_matcher_regex(m), false, kParamOpts);
}

// Every field of a rule that the recognizers and the check chain read.
void use_rule(uint8_t *r)
{
    g_sink = g_sink + rule_id(r) + (uint64_t)rule_level(r) + (uint64_t)rule_action(r) + (uint64_t)rule_flags(r) +
             rule_first_char(r) + (uint64_t)rule_mark_mode(r) + (uint64_t)rule_mail_check(r) +
             (uint64_t)rule_file_check(r);
    if (const char *message = rule_message(r))
        touch_text(message);
    use_crx(rule_main_regex(r), true, kSubjectOpts);
    if (rule_match_mode(r) == 1 && rule_prefix(r) && rule_prefix_len(r) > 0)
        touch(rule_prefix(r), rule_prefix_len(r));
    use_matcher(rule_args_matcher(r));
    use_matcher(rule_arg0_matcher(r));
    use_matcher(rule_arg1_matcher(r));
    if (rule_param_suffix(r) && rule_param_suffix_len(r) > 0)
        touch(rule_param_suffix(r), rule_param_suffix_len(r));
    if (rule_script_mode(r) == 1 && rule_script_suffix(r) && rule_script_suffix_len(r) > 0)
        touch(rule_script_suffix(r), rule_script_suffix_len(r));
    if (rule_script_mode(r) == 2)
        use_crx(rule_script_regex(r), false, kParamOpts);
    if (rule_use_func_map(r) && rule_func_map(r))
        use_map(rule_func_map(r), kKeysOnly, "fopen");
    if (rule_use_param_set(r))
        use_set(rule_param_set(r), "/var/www/x.php");
    if (fp_table_list_count(rule_fp_table(r)) > 0)
        use_fp_table(rule_fp_table(r));
}

void use_root(uint8_t *root)
{
    for (uint8_t *p = global_copy_root_param_regexes(root); p; p = param_regex_next(p))
        use_pattern(param_regex_code_len(p), param_regex_code(p), param_regex_extra(p), true, kSubjectOpts);
    use_map(global_copy_root_func_dict(root), kInfo, "eval");
    use_map(global_copy_root_domain_dict(root), kKeysOnly, "pastebin.com");
    use_map(global_copy_root_letter_dict(root), kText, "x");
    use_map(global_copy_root_func_mark_dict(root), kKeysOnly, "popen");
    for (uint8_t *r = global_copy_root_rules(root); r; r = rule_next(r))
        use_rule(r);
    for (uint8_t *g = global_copy_root_groups(root); g; g = rule_group_next(g)) {
        if (rule_group_always(g) && rule_group_name(g))
            touch_text(rule_group_name(g));
        for (uint8_t *i = rule_group_items(g); i; i = rule_group_item_next(i))
            use_rule(rule_group_item_rule(i));
    }
    use_fp_table(global_copy_root_fp_table(root));
    use_set(global_copy_root_target_set(root), "/var/www/wp-config.php");
    // The walk index that loading builds: every group item's rule, its shape, the start-up
    // tags of its patterns and what PCRE says a tagged subject pattern begins with.
    rule_index_build(root);
    rule_index_free();
}

void use_rule_list(uint8_t *first)
{
    for (uint8_t *r = first; r; r = rule_next(r))
        use_rule(r);
}

// Builds a region big enough for build and walks it.
void build_and_use(const packer::RegionBuild &build, bool list)
{
    for (uint64_t size = 1 << 16; size < (1ull << 28); size *= 2) {
        try {
            packer::Region region(size, 0);
            build(region);
            uint8_t *first = static_cast<uint8_t *>(brp_get_pointer_with_number(region.base(), 0));
            if (first && list)
                use_rule_list(first);
            else if (first)
                use_root(first);
            return;
        } catch (const packer::RegionFull &) {
        }
    }
}

// The patterns of the packs the seeds come from, found next to this file.
void collect_known()
{
    g_known = new std::set<std::string>;
    std::string here = __FILE__;
    std::string dir = here.substr(0, here.rfind('/'));
    std::vector<std::string> sources = {dir + "/../../examples/pack.yaml"};
    for (const char *n : {"example.yaml", "fields.yaml", "script.yaml", "small.yaml"})
        sources.push_back(dir + "/corpus/pack_source/" + n);
    g_collect = true;
    for (const std::string &path : sources) {
        try {
            YAML::Node root = YAML::LoadFile(path);
            packer::RuleSetDef rules = packer::parse_rule_set(root, packer::parse_functions(root));
            build_and_use([&](packer::Region &r) { packer::build_rule_set(r, rules); }, false);
            packer::ScriptRulesDef scripts = packer::parse_script_rules(root);
            for (const auto &set : scripts.sets)
                build_and_use([&](packer::Region &r) { packer::build_rule_list_region(r, set.second); }, true);
        } catch (...) {
            // A missing source only leaves its patterns unexecuted.
        }
    }
    g_collect = false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    collect_known();
    if (getenv("ZARN_FUZZ_VERBOSE"))
        fprintf(stderr, "patterns safe to execute: %zu\n", g_known->size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    uint8_t mode = data[0];
    std::vector<uint8_t> file(data + 1, data + size);
    storage_fuzz::prepare_dump(mode, file);
    std::string path = storage_fuzz::scratch_dir() + "/rules";
    storage_fuzz::write_bytes(path, file.data(), file.size());
    void *region = brp_restore_dump(path.c_str(), brp_dump_scramble_key);
    if (!region)
        return 0;
    uint8_t *first = static_cast<uint8_t *>(brp_get_pointer_with_number(region, 0));
    switch ((mode >> 1) & 3) {
    case 0:
        if (rules_check_global_copy(region, first) == 0)
            use_root(first);
        break;
    case 1:
        if (rules_check_rule_list(region, first) == 0)
            use_rule_list(first);
        break;
    default:
        if (rules_check_script_index(region, first) == 0)
            use_map(first, kBaseName, "*");
        break;
    }
    free(region);
    return 0;
}
