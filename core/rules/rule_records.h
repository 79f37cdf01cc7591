// The records of a rule set, as they lie in a brp region and in the rules files.
//
// A rules file is one brp region stored byte for byte, so these layouts are also the file
// format. All numbers are little-endian, pointers are absolute 64-bit addresses inside the
// same region, and nothing in a region is aligned: a record may start at any byte. The C
// structs below describe the layouts and are checked field by field; code never dereferences
// a struct pointer into a region. It reads and writes fields through the accessors further
// down, which go through core/foundation/loadstore.h at the checked offsets.
//
// global_copy_root (2392 bytes), the region's numbered pointer 0
//   0x000  8    param_regexes   first param_regex, or null
//   0x008  32   func_dict       map: function name -> value beginning with its 3 info bytes
//   0x028  32   domain_dict     map: domain names (keys only)
//   0x048  24   reserved
//   0x060  8    rules           first rule of the rule list
//   0x068  8    groups          first rule_group
//   0x070  32   letter_dict     map: one-letter text -> function name (the value is the text)
//   0x090  32   rules_whitelist map filled at load; its stored bytes are ignored
//   0x0b0  64   reserved
//   0x0f0  32   func_mark_dict  map: marked function names (keys only)
//   0x110  40   fp_table        the global false-positive table
//   0x138  2048 reserved
//   0x938  8    db_sig          u64 signature of the rule set
//   0x940  24   target_set      rev_ordered_set of target paths
//
// rule (464 bytes): see struct rule below; chained through next (0x1a8).
// compiled_regex (40), arg_matcher (56), param_regex (56), rule_group (40),
// rule_group_item (16), fp_table (40): see their structs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/foundation/loadstore.h"
#include "zarn/foundation.h"

// Sizes of the container records embedded in rule records (their own layouts belong to the
// map and the reverse-ordered set).
#define ZARN_MAP_RECORD_SIZE 32
#define ZARN_REV_SET_RECORD_SIZE 24
static_assert(sizeof(map) == ZARN_MAP_RECORD_SIZE && alignof(map) == 1, "map record");
static_assert(sizeof(rev_ordered_set) == ZARN_REV_SET_RECORD_SIZE && alignof(rev_ordered_set) == 1, "set record");

struct compiled_regex {
    int32_t code_len;       // > 0 when a pattern is present
    uint32_t reserved_04;
    uint64_t code;          // compiled PCRE pattern in the region
    uint64_t start_tag;     // builder's word: start-up optimisation is safe (stored_pattern.h)
    uint64_t extra;         // pcre_extra with study data in the region, or null
    uint64_t reserved_20;
};

struct arg_matcher {
    int32_t kind;           // 1 prefix text, 2 regex, other: no condition
    int32_t text_len;
    uint64_t text;
    struct compiled_regex regex;  // executed without its study data
};

struct fp_table {
    rev_ordered_set set;  // script paths; "***" stands for every script
    uint64_t lists;         // array of list_count rule pointers parallel to the set's entries
    int32_t list_count;
    uint32_t reserved_24;
};

struct rule {
    uint64_t id;
    uint64_t message;
    uint64_t text;          // in false-positive rules, "A..." matches an empty subject
    struct compiled_regex main_regex;
    int32_t mark_mode;
    uint32_t reserved_044;
    struct arg_matcher args_matcher;
    struct arg_matcher arg0_matcher;
    struct arg_matcher arg1_matcher;
    uint64_t param_suffix;
    uint64_t param_suffix_len;
    int32_t script_mode;    // 1 suffix, 2 regex
    uint32_t reserved_104;
    uint64_t script_suffix;
    uint64_t script_suffix_len;
    struct compiled_regex script_regex;
    int32_t mail_check;
    int32_t level;
    uint64_t reserved_148;
    uint64_t func_map;      // pointer to a map of function names
    int32_t use_func_map;
    int32_t action;
    int32_t file_check;
    int32_t use_param_set;
    rev_ordered_set param_set;
    struct fp_table fp_table;
    uint64_t next;
    int32_t flags;          // 1, 2, 4 target checks; 8 request-init rule
    uint8_t first_char;
    uint8_t reserved_1b5[3];
    uint64_t prefix;
    uint64_t prefix_len;
    int32_t match_mode;     // 0 main_regex, 1 prefix, other first_char
    uint32_t reserved_1cc;
};

struct param_regex {
    uint64_t text;
    uint64_t code;
    uint64_t reserved_10;
    uint64_t extra;
    uint64_t reserved_20;
    int32_t code_len;
    int32_t rce_log;
    uint64_t next;
};

struct rule_group {
    uint32_t id;
    uint32_t reserved_04;
    uint64_t name;
    uint32_t reserved_10;
    int32_t always;
    uint64_t items;
    uint64_t next;
};

struct rule_group_item {
    uint64_t rule;
    uint64_t next;
};

struct global_copy_root {
    uint64_t param_regexes;
    map func_dict;
    map domain_dict;
    uint8_t reserved_048[24];
    uint64_t rules;
    uint64_t groups;
    map letter_dict;
    map rules_whitelist;
    uint8_t reserved_0b0[64];
    map func_mark_dict;
    struct fp_table fp_table;
    uint8_t reserved_138[2048];
    uint64_t db_sig;
    rev_ordered_set target_set;
};

// The stored layouts; a shifted field must fail the build.
#define ZARN_CHECK_FIELD(rec, field, off) static_assert(offsetof(struct rec, field) == (off), #rec "." #field)

static_assert(sizeof(struct compiled_regex) == 40, "compiled_regex size");
ZARN_CHECK_FIELD(compiled_regex, code_len, 0x00);
ZARN_CHECK_FIELD(compiled_regex, reserved_04, 0x04);
ZARN_CHECK_FIELD(compiled_regex, code, 0x08);
ZARN_CHECK_FIELD(compiled_regex, start_tag, 0x10);
ZARN_CHECK_FIELD(compiled_regex, extra, 0x18);
ZARN_CHECK_FIELD(compiled_regex, reserved_20, 0x20);

static_assert(sizeof(struct arg_matcher) == 56, "arg_matcher size");
ZARN_CHECK_FIELD(arg_matcher, kind, 0x00);
ZARN_CHECK_FIELD(arg_matcher, text_len, 0x04);
ZARN_CHECK_FIELD(arg_matcher, text, 0x08);
ZARN_CHECK_FIELD(arg_matcher, regex, 0x10);

static_assert(sizeof(struct fp_table) == 40, "fp_table size");
ZARN_CHECK_FIELD(fp_table, set, 0x00);
ZARN_CHECK_FIELD(fp_table, lists, 0x18);
ZARN_CHECK_FIELD(fp_table, list_count, 0x20);
ZARN_CHECK_FIELD(fp_table, reserved_24, 0x24);

static_assert(sizeof(struct rule) == 464, "rule size");
ZARN_CHECK_FIELD(rule, id, 0x000);
ZARN_CHECK_FIELD(rule, message, 0x008);
ZARN_CHECK_FIELD(rule, text, 0x010);
ZARN_CHECK_FIELD(rule, main_regex, 0x018);
ZARN_CHECK_FIELD(rule, mark_mode, 0x040);
ZARN_CHECK_FIELD(rule, reserved_044, 0x044);
ZARN_CHECK_FIELD(rule, args_matcher, 0x048);
ZARN_CHECK_FIELD(rule, arg0_matcher, 0x080);
ZARN_CHECK_FIELD(rule, arg1_matcher, 0x0b8);
ZARN_CHECK_FIELD(rule, param_suffix, 0x0f0);
ZARN_CHECK_FIELD(rule, param_suffix_len, 0x0f8);
ZARN_CHECK_FIELD(rule, script_mode, 0x100);
ZARN_CHECK_FIELD(rule, reserved_104, 0x104);
ZARN_CHECK_FIELD(rule, script_suffix, 0x108);
ZARN_CHECK_FIELD(rule, script_suffix_len, 0x110);
ZARN_CHECK_FIELD(rule, script_regex, 0x118);
ZARN_CHECK_FIELD(rule, mail_check, 0x140);
ZARN_CHECK_FIELD(rule, level, 0x144);
ZARN_CHECK_FIELD(rule, reserved_148, 0x148);
ZARN_CHECK_FIELD(rule, func_map, 0x150);
ZARN_CHECK_FIELD(rule, use_func_map, 0x158);
ZARN_CHECK_FIELD(rule, action, 0x15c);
ZARN_CHECK_FIELD(rule, file_check, 0x160);
ZARN_CHECK_FIELD(rule, use_param_set, 0x164);
ZARN_CHECK_FIELD(rule, param_set, 0x168);
ZARN_CHECK_FIELD(rule, fp_table, 0x180);
ZARN_CHECK_FIELD(rule, next, 0x1a8);
ZARN_CHECK_FIELD(rule, flags, 0x1b0);
ZARN_CHECK_FIELD(rule, first_char, 0x1b4);
ZARN_CHECK_FIELD(rule, reserved_1b5, 0x1b5);
ZARN_CHECK_FIELD(rule, prefix, 0x1b8);
ZARN_CHECK_FIELD(rule, prefix_len, 0x1c0);
ZARN_CHECK_FIELD(rule, match_mode, 0x1c8);
ZARN_CHECK_FIELD(rule, reserved_1cc, 0x1cc);

static_assert(sizeof(struct param_regex) == 56, "param_regex size");
ZARN_CHECK_FIELD(param_regex, text, 0x00);
ZARN_CHECK_FIELD(param_regex, code, 0x08);
ZARN_CHECK_FIELD(param_regex, reserved_10, 0x10);
ZARN_CHECK_FIELD(param_regex, extra, 0x18);
ZARN_CHECK_FIELD(param_regex, reserved_20, 0x20);
ZARN_CHECK_FIELD(param_regex, code_len, 0x28);
ZARN_CHECK_FIELD(param_regex, rce_log, 0x2c);
ZARN_CHECK_FIELD(param_regex, next, 0x30);

static_assert(sizeof(struct rule_group) == 40, "rule_group size");
ZARN_CHECK_FIELD(rule_group, id, 0x00);
ZARN_CHECK_FIELD(rule_group, reserved_04, 0x04);
ZARN_CHECK_FIELD(rule_group, name, 0x08);
ZARN_CHECK_FIELD(rule_group, reserved_10, 0x10);
ZARN_CHECK_FIELD(rule_group, always, 0x14);
ZARN_CHECK_FIELD(rule_group, items, 0x18);
ZARN_CHECK_FIELD(rule_group, next, 0x20);

static_assert(sizeof(struct rule_group_item) == 16, "rule_group_item size");
ZARN_CHECK_FIELD(rule_group_item, rule, 0x00);
ZARN_CHECK_FIELD(rule_group_item, next, 0x08);

static_assert(sizeof(struct global_copy_root) == 2392, "global_copy_root size");
ZARN_CHECK_FIELD(global_copy_root, param_regexes, 0x000);
ZARN_CHECK_FIELD(global_copy_root, func_dict, 0x008);
ZARN_CHECK_FIELD(global_copy_root, domain_dict, 0x028);
ZARN_CHECK_FIELD(global_copy_root, reserved_048, 0x048);
ZARN_CHECK_FIELD(global_copy_root, rules, 0x060);
ZARN_CHECK_FIELD(global_copy_root, groups, 0x068);
ZARN_CHECK_FIELD(global_copy_root, letter_dict, 0x070);
ZARN_CHECK_FIELD(global_copy_root, rules_whitelist, 0x090);
ZARN_CHECK_FIELD(global_copy_root, reserved_0b0, 0x0b0);
ZARN_CHECK_FIELD(global_copy_root, func_mark_dict, 0x0f0);
ZARN_CHECK_FIELD(global_copy_root, fp_table, 0x110);
ZARN_CHECK_FIELD(global_copy_root, reserved_138, 0x138);
ZARN_CHECK_FIELD(global_copy_root, db_sig, 0x938);
ZARN_CHECK_FIELD(global_copy_root, target_set, 0x940);

#undef ZARN_CHECK_FIELD

// Field offsets by name, for code that reads or writes records in place.
#define ZARN_OFF(rec, field) ((size_t)offsetof(struct rec, field))

// Accessors. Every one takes the record's first byte; embedded records (maps, sets, patterns,
// matchers, tables) are returned as the address of their first byte. Maps and sets are byte
// records (alignment 1): as_map and as_set give them their types for the map and set calls.
#define ZARN_FIELD_U64(rec, field)                                                                     \
    static inline uint64_t rec##_##field(const uint8_t *r) { return load_u64(r + ZARN_OFF(rec, field)); } \
    static inline void rec##_set_##field(uint8_t *r, uint64_t v) { store_u64(r + ZARN_OFF(rec, field), v); }
#define ZARN_FIELD_I32(rec, field)                                                                     \
    static inline int32_t rec##_##field(const uint8_t *r) { return load_i32(r + ZARN_OFF(rec, field)); } \
    static inline void rec##_set_##field(uint8_t *r, int32_t v) { store_u32(r + ZARN_OFF(rec, field), (uint32_t)v); }
#define ZARN_FIELD_U32(rec, field)                                                                     \
    static inline uint32_t rec##_##field(const uint8_t *r) { return load_u32(r + ZARN_OFF(rec, field)); } \
    static inline void rec##_set_##field(uint8_t *r, uint32_t v) { store_u32(r + ZARN_OFF(rec, field), v); }
#define ZARN_FIELD_PTR(rec, field, type)                                                                  \
    static inline type *rec##_##field(const uint8_t *r) { return (type *)load_ptr(r + ZARN_OFF(rec, field)); } \
    static inline void rec##_set_##field(uint8_t *r, const void *v) { store_ptr(r + ZARN_OFF(rec, field), v); }
#define ZARN_FIELD_SUB(rec, field)                                                                     \
    static inline uint8_t *rec##_##field(uint8_t *r) { return r + ZARN_OFF(rec, field); }            \
    static inline const uint8_t *rec##_##field(const uint8_t *r) { return r + ZARN_OFF(rec, field); }

ZARN_FIELD_I32(compiled_regex, code_len)
ZARN_FIELD_PTR(compiled_regex, code, uint8_t)
ZARN_FIELD_U64(compiled_regex, start_tag)
ZARN_FIELD_PTR(compiled_regex, extra, uint8_t)

ZARN_FIELD_I32(arg_matcher, kind)
ZARN_FIELD_I32(arg_matcher, text_len)
ZARN_FIELD_PTR(arg_matcher, text, const char)
ZARN_FIELD_SUB(arg_matcher, regex)

ZARN_FIELD_SUB(fp_table, set)
ZARN_FIELD_PTR(fp_table, lists, uint8_t)
ZARN_FIELD_I32(fp_table, list_count)

// Entry i of an fp_table's lists: the first false-positive rule for set entry i, or null.
static inline uint8_t *fp_table_list(const uint8_t *t, int32_t i)
{
    return (uint8_t *)load_ptr(fp_table_lists(t) + (size_t)i * 8);
}

ZARN_FIELD_U64(rule, id)
ZARN_FIELD_PTR(rule, message, const char)
ZARN_FIELD_PTR(rule, text, const char)
ZARN_FIELD_SUB(rule, main_regex)
ZARN_FIELD_I32(rule, mark_mode)
ZARN_FIELD_SUB(rule, args_matcher)
ZARN_FIELD_SUB(rule, arg0_matcher)
ZARN_FIELD_SUB(rule, arg1_matcher)
ZARN_FIELD_PTR(rule, param_suffix, const char)
ZARN_FIELD_U64(rule, param_suffix_len)
ZARN_FIELD_I32(rule, script_mode)
ZARN_FIELD_PTR(rule, script_suffix, const char)
ZARN_FIELD_U64(rule, script_suffix_len)
ZARN_FIELD_SUB(rule, script_regex)
ZARN_FIELD_I32(rule, mail_check)
ZARN_FIELD_I32(rule, level)
ZARN_FIELD_PTR(rule, func_map, uint8_t)
ZARN_FIELD_I32(rule, use_func_map)
ZARN_FIELD_I32(rule, action)
ZARN_FIELD_I32(rule, file_check)
ZARN_FIELD_I32(rule, use_param_set)
ZARN_FIELD_SUB(rule, param_set)
ZARN_FIELD_SUB(rule, fp_table)
ZARN_FIELD_PTR(rule, next, uint8_t)
ZARN_FIELD_I32(rule, flags)
ZARN_FIELD_PTR(rule, prefix, const char)
ZARN_FIELD_U64(rule, prefix_len)
ZARN_FIELD_I32(rule, match_mode)
static inline uint8_t rule_first_char(const uint8_t *r) { return r[ZARN_OFF(rule, first_char)]; }
static inline void rule_set_first_char(uint8_t *r, uint8_t c) { r[ZARN_OFF(rule, first_char)] = c; }

ZARN_FIELD_PTR(param_regex, text, const char)
ZARN_FIELD_PTR(param_regex, code, uint8_t)
ZARN_FIELD_PTR(param_regex, extra, uint8_t)
ZARN_FIELD_I32(param_regex, code_len)
ZARN_FIELD_I32(param_regex, rce_log)
ZARN_FIELD_PTR(param_regex, next, uint8_t)

ZARN_FIELD_U32(rule_group, id)
ZARN_FIELD_PTR(rule_group, name, const char)
ZARN_FIELD_I32(rule_group, always)
ZARN_FIELD_PTR(rule_group, items, uint8_t)
ZARN_FIELD_PTR(rule_group, next, uint8_t)

ZARN_FIELD_PTR(rule_group_item, rule, uint8_t)
ZARN_FIELD_PTR(rule_group_item, next, uint8_t)

ZARN_FIELD_PTR(global_copy_root, param_regexes, uint8_t)
ZARN_FIELD_SUB(global_copy_root, func_dict)
ZARN_FIELD_SUB(global_copy_root, domain_dict)
ZARN_FIELD_PTR(global_copy_root, rules, uint8_t)
ZARN_FIELD_PTR(global_copy_root, groups, uint8_t)
ZARN_FIELD_SUB(global_copy_root, letter_dict)
ZARN_FIELD_SUB(global_copy_root, rules_whitelist)
ZARN_FIELD_SUB(global_copy_root, func_mark_dict)
ZARN_FIELD_SUB(global_copy_root, fp_table)
ZARN_FIELD_U64(global_copy_root, db_sig)
ZARN_FIELD_SUB(global_copy_root, target_set)

static inline map *as_map(uint8_t *p) { return (map *)p; }
static inline const map *as_map(const uint8_t *p) { return (const map *)p; }
static inline rev_ordered_set *as_set(uint8_t *p) { return (rev_ordered_set *)p; }
static inline const rev_ordered_set *as_set(const uint8_t *p) { return (const rev_ordered_set *)p; }

#undef ZARN_FIELD_U64
#undef ZARN_FIELD_I32
#undef ZARN_FIELD_U32
#undef ZARN_FIELD_PTR
#undef ZARN_FIELD_SUB
