// Bounds checks of a restored rule region, run once when it is loaded.
//
// A dump's checksum does not cover its relocation table, so a damaged table can leave the
// builder's own addresses in a restored region. Before anything follows a pointer of a rule
// region, the loader walks the records reachable from the root once and checks every pointer
// that loading, matching and the listings will follow; the per-call path then trusts them.
//
// Contract. Each function returns 0 when every pointer reachable from the given record lies
// inside the region [region, region + brp_get_region_size(region)) with the extent its use
// needs, and -1 otherwise (also for a null or uninitialised region, and when the walk's own
// bookkeeping cannot be allocated). The walk follows records, never scans the region; it
// allocates only a table of the records it has visited (bounded by what the region holds),
// uses no recursion that a file can deepen, and refuses every cyclic list.
//
// What a pass vouches for, and under which conditions (a field that no user follows under the
// record's own settings is not looked at, so a builder may leave it null or stale):
//   - Records lie whole inside: root 2392 bytes, rule 464, rule_group 40, rule_group_item 16,
//     param_regex 56, map 32, pcre_extra 64.
//   - Texts without a length (rule message, false-positive rule text, group name of an
//     `always` group, map keys, letter_dict values, set entries, script base names) are
//     NUL-terminated inside. Texts with a length (prefix when match_mode is 1, param_suffix,
//     script_suffix when script_mode is 1, arg_matcher text of kind 1) have that many bytes
//     inside when the length is above 0; an arg_matcher text_len below 0 is refused.
//   - Lists (rules, false-positive rules, groups, group items, param_regexes) end: a list
//     that comes back to one of its own records is refused. Lists may share tails.
//   - Group items point at rule records (null refused), checked like the rule list's rules.
//   - Maps: bucket_count 0 or a power of two, the bucket table inside, node_count nodes in
//     all chains together, each node's 24-byte head and NUL-terminated key inside; values, by
//     map: func_dict at least the 3 info bytes, letter_dict a NUL-terminated text, script
//     index 8 bytes holding null or a NUL-terminated base name; keys-only maps (domain_dict,
//     func_mark_dict, a rule's func_map) have their values unchecked.
//     func_map is checked only when use_func_map is non-zero and the pointer is not null,
//     and once however many rules share it.
//   - Sets (target_set, param_set when use_param_set is non-zero, fp_table sets):
//     count <= capacity, the first count entries inside, each a NUL-terminated text.
//   - fp_table: list_count >= 0. A table is in use always at the root, and in a rule when its
//     list_count is above 0; in use, its set's count is at most list_count (so an index found
//     in the set always names an entry of lists), lists holds list_count pointers inside (it
//     may be null only when list_count is 0), and each non-null entry heads a list of
//     false-positive rules, of which text and main_regex are checked (their other fields,
//     their own tables included, are never followed).
//   - Compiled patterns (code_len > 0; main_regex, script_regex when script_mode is 2,
//     arg_matcher regex of kind 2, param_regex): code_len bytes of code inside that pass the
//     full check of stored compiled patterns (pattern_verify.h: header with its magic in
//     either byte order, a recorded size at most code_len, no tables address, the code walked
//     opcode by opcode). A non-null extra is a pcre_extra inside whose flags name only what
//     can travel in a file (study data, match limits: JIT, callout data, tables and mark are
//     refused), with study_data inside for the 44-byte study block when flagged, and that
//     block agreeing with the pattern. The extra is checked for every pattern, since the
//     byte-order fix-up may pass it where matching does not.
//   Not vouched for: map hashes and bucket placement, the order of set entries.
//
// Cost: each record is checked once and each list walked once, so the walk is linear in the
// records reached. Texts and set entry arrays are checked per reference: a file that points
// many records at one long text makes the walk slower, never unbounded.
#pragma once

#include <stdint.h>

// The rule set of a rules file, from its root record (null refused).
int rules_check_global_copy(const void *region, const uint8_t *root);
// A script rule file: the list of rules from its first rule (null: an empty list, accepted).
int rules_check_rule_list(const void *region, const uint8_t *first_rule);
// The script index: a map whose values point at base names (null refused).
int rules_check_script_index(const void *region, const uint8_t *index);
