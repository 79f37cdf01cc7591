// Loading the rule set (rules file, mmap dump or pd database) and releasing it.
#include "core/rules/rule_state.h"

ZARN_API int zarn_make_global_copy(const global_copy_args *args)
{
    (void)args;
    return 2;
}

ZARN_API void zarn_free_global_copy(void) {}

ZARN_API const char *zarn_get_current_db_path(void)
{
    return current_db_path;
}
