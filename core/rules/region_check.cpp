#include "core/rules/region_check.h"

int rules_check_global_copy(const void *region, const uint8_t *root)
{
    (void)region;
    (void)root;
    return 0;
}

int rules_check_rule_list(const void *region, const uint8_t *first_rule)
{
    (void)region;
    (void)first_rule;
    return 0;
}

int rules_check_script_index(const void *region, const uint8_t *index)
{
    (void)region;
    (void)index;
    return 0;
}
