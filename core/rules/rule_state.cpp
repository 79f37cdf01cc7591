// Process-wide state of the rule store.
#include "core/rules/rule_state.h"

#include <stddef.h>

uint8_t *global_copy = NULL;
void *global_copy_region = NULL;
void (*global_copy_release)(void *region) = NULL;

uint8_t *global_func_dict = NULL;
uint8_t *global_domain_dict = NULL;
uint8_t *global_func_mark_dict = NULL;
uint8_t *global_fp_table = NULL;
uint8_t *global_target_set = NULL;

struct global_copy_root empty_root;

int32_t database_version = 0;

char current_db_path[ZARN_PATH_MAX];

void rules_state_set_shortcuts(uint8_t *root)
{
    global_func_dict = global_copy_root_func_dict(root);
    global_domain_dict = global_copy_root_domain_dict(root);
    global_func_mark_dict = global_copy_root_func_mark_dict(root);
    global_fp_table = global_copy_root_fp_table(root);
    global_target_set = global_copy_root_target_set(root);
}

void rules_state_clear_shortcuts(void)
{
    global_func_dict = NULL;
    global_domain_dict = NULL;
    global_func_mark_dict = NULL;
    global_fp_table = NULL;
    global_target_set = NULL;
}
