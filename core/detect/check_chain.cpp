// The check chain: the entry points that produce check results, and the small predicates
// and accessors around them.
#include "zarn/detect.h"

#include <string.h>

ZARN_API void zarn_check_chain(uint64_t, check_result *result, int, const char *, char *, uint64_t, int, int)
{
    memset(result, 0, sizeof *result);
}

ZARN_API void zarn_pd_database_check(check_result *result, const uint8_t *, char *, uint64_t, int, int, int)
{
    memset(result, 0, sizeof *result);
}

ZARN_API void zarn_check_chain_rinit(check_result *result, int, int, int, const char *)
{
    memset(result, 0, sizeof *result);
}

ZARN_API int zarn_pd_database_check_rinit(check_result *, int, int, char *, uint64_t)
{
    return 0;
}

ZARN_API const uint8_t *zarn_script_default_recognizer(const char *, char *, uint64_t)
{
    return nullptr;
}

ZARN_API int zarn_result_action(const check_result *result, int action)
{
    return result->recognizer_code == 5 ? 0 : action;
}

ZARN_API int32_t zarn_check_fp(const char *, int32_t, int32_t)
{
    return 0;
}

ZARN_API int zarn_precheck_params_for_inclusion_rinit(const char *)
{
    return 0;
}

ZARN_API int zarn_check_null_file_size(const char *)
{
    return 1;
}

ZARN_API int zarn_check_open_read(const char *, const void *, int, int32_t)
{
    return 0;
}

ZARN_API int zarn_is_eval_in_func_list(void)
{
    return 1;
}

ZARN_API int zarn_func_foreach(zarn_func_callback)
{
    return 0;
}

ZARN_API uint8_t *zarn_get_global_data(void)
{
    return global_copy;
}

ZARN_API uint32_t zarn_make_anyop_old(uint32_t a, uint32_t b)
{
    return (b << 24) | ((a & 0xFFu) << 16) | 1u;
}
