// Script rules: the index of per-script rule files and the per-key cache of loaded sets.
#include <stdlib.h>

#include "core/rules/rule_state.h"

void *script_index_region = nullptr;
void (*script_index_release)(void *region) = free;
map *script_index = nullptr;
map script_rules_cache;

ZARN_API void zarn_load_script_rules(void) {}

ZARN_API script_rule_set *zarn_get_script_rules(const char *key, const void *source)
{
    (void)key;
    (void)source;
    return nullptr;
}

ZARN_API void zarn_reset_script_rules(void) {}

ZARN_API void zarn_free_queue(void)
{
    zarn_reset_script_rules();
}
