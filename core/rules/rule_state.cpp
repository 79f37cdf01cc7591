// Process-wide state of the rule store.
#include "core/rules/rule_state.h"

#include <stddef.h>

// Defines the process's single rule set as globals that start empty; the two functions set or null
// only the five shortcuts, leaving global_copy and its region alone.
uint8_t *global_copy = NULL;
void *global_copy_region = NULL;
void (*global_copy_release)(void *region) = NULL;

map *global_func_dict = NULL;
map *global_domain_dict = NULL;
map *global_func_mark_dict = NULL;
uint8_t *global_fp_table = NULL;
rev_ordered_set *global_target_set = NULL;

// Static storage starts zeroed, so its rule and group lists are null.
struct global_copy_root empty_root;

int32_t database_version = 0;

char current_db_path[ZARN_PATH_MAX];

// Only adds offsets to root: a null root would give non-null shortcuts, such as 0x110 for
// global_fp_table.
void rules_state_set_shortcuts(uint8_t *root)
{
    global_func_dict = as_map(global_copy_root_func_dict(root));
    global_domain_dict = as_map(global_copy_root_domain_dict(root));
    global_func_mark_dict = as_map(global_copy_root_func_mark_dict(root));
    global_fp_table = global_copy_root_fp_table(root);
    global_target_set = as_set(global_copy_root_target_set(root));
}

void rules_state_clear_shortcuts(void)
{
    global_func_dict = NULL;
    global_domain_dict = NULL;
    global_func_mark_dict = NULL;
    global_fp_table = NULL;
    global_target_set = NULL;
}
