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
#include "zarn/rules.h"

// The process-wide variables (global_copy, global_copy_region, global_copy_release, the five
// shortcuts global_func_dict ... global_target_set, empty_root, database_version,
// current_db_path) are part of the public interface: see zarn/rules.h.

// Points the shortcuts at the embedded records of root (func_dict, domain_dict,
// func_mark_dict, fp_table, target_set).
void rules_state_set_shortcuts(uint8_t *root);
// Sets all five shortcuts to null.
void rules_state_clear_shortcuts(void);

// The path pd database slot i (0 versioned, 1 default) names: a default under the settings
// root, or the caller's path as given. 0 when the slot is empty or the path does not fit.
int pd_slot_path(int i, char out[ZARN_PATH_MAX]);
