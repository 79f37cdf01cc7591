// The pd database: choosing, mapping, checking and releasing it, and the services over it.
#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_state.h"

const char *v2_database_paths[2] = {ZARN_PATH_PD_VERSIONED, ZARN_PATH_PD_DEFAULT};
const uint8_t *pd_database_map = nullptr;
uint64_t pd_database_len = 0;
int pd_database_fd = -1;
struct hs_scratch *pd_database_scratch = nullptr;

ZARN_API void zarn_pd_set_v2_database_paths(const char *first, const char *second)
{
    if (first)
        v2_database_paths[0] = first;
    if (second)
        v2_database_paths[1] = second;
}

ZARN_API int zarn_pd_database_init(void)
{
    return 0;
}

ZARN_API void zarn_pd_database_deinit(void) {}

ZARN_API int64_t zarn_get_current_db_sig(void)
{
    return 0;
}

ZARN_API void zarn_set_database_version(int version)
{
    database_version = version;
}

ZARN_API int zarn_get_database_version(void)
{
    return database_version;
}

ZARN_API void zarn_pd_database_make_info(const void *record, char *out)
{
    (void)record;
    (void)out;
}

ZARN_API int zarn_pd_database_func_foreach(zarn_func_callback callback)
{
    (void)callback;
    return 0;
}
