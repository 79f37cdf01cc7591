// The rule set a process holds: its root, the region it lives in and the shortcuts into it.
//
// One instance per process. The loader creates and releases the region; every other module
// reads the rule set through global_copy and the five shortcuts, never through a copy. The
// shortcuts point at records embedded in the root (maps, the false-positive table, the target
// set), at unaligned addresses: maps and sets are byte records used through their functions,
// the false-positive table is read through the rule_records.h accessors.
#pragma once

#include <stdint.h>

#include "core/foundation/settings.h"
#include "core/rules/rule_records.h"

// Root of the loaded rule set (a global_copy_root in its region, or &empty_root), or null.
extern uint8_t *global_copy;
// The region holding global_copy (heap copy or mapping), or null, and its release function:
// free for a region read from a plain dump, the mapping release for an mmap dump.
extern void *global_copy_region;
extern void (*global_copy_release)(void *region);

// Shortcuts to the root's func_dict, domain_dict, func_mark_dict, fp_table and target_set;
// all null unless a rule set from a rules file is loaded.
extern map *global_func_dict;
extern map *global_domain_dict;
extern map *global_func_mark_dict;
extern uint8_t *global_fp_table;  // an fp_table record (rule_records.h accessors)
extern rev_ordered_set *global_target_set;

// All-zero root used while the pd database is in use; only its rules_whitelist gets filled.
extern struct global_copy_root empty_root;

// 0 while the rule set comes from a rules file, 1 while the pd database is in use.
extern int32_t database_version;

// Path of the rules or pd database file chosen last; empty until one was chosen.
extern char current_db_path[ZARN_PATH_MAX];

// Points the shortcuts at the embedded records of root (func_dict, domain_dict,
// func_mark_dict, fp_table, target_set).
void rules_state_set_shortcuts(uint8_t *root);
// Sets all five shortcuts to null.
void rules_state_clear_shortcuts(void);
