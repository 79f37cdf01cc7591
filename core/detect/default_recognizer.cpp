// The default recognizer over a rules file, target detection and the false-positive test.
#include "zarn/detect.h"

ZARN_API int32_t zarn_default_recognizer_rule_match(const uint8_t *, char *, uint64_t, const char *)
{
    return 0;
}

ZARN_API int32_t zarn_precheck_param_fop(const uint8_t *, int32_t)
{
    return 1;
}

ZARN_API int32_t zarn_precheck_script_ext(const uint8_t *)
{
    return 1;
}

ZARN_API int32_t zarn_target_detection_by_map_reverse(const char *, const rev_ordered_set *)
{
    return 0;
}

ZARN_API int32_t zarn_target_fpa_postivie_detection_by_map_reverse(void)
{
    return 0;
}

ZARN_API int32_t zarn_check_fp_inner(const char *, int32_t, int32_t, const uint8_t *)
{
    return 0;
}
