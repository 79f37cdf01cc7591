// The exclude-list test of the current call: the paths its parameters name against the
// pattern the rule store loaded (core/rules/exclude_list.cpp).
#include <pcre.h>
#include <string.h>

#include "core/context/current_script.h"
#include "core/context/param_access.h"
#include "core/foundation/paths.h"
#include "core/foundation/settings.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/params.h"

#define EXCL_OVECTOR 30

static_assert(sizeof cur_php_fname == ZARN_PATH_MAX, "the script name lives in a path buffer");

ZARN_API int32_t zarn_check_exclude_list(void)
{
    if (exclude_list_opt == 0 || !exclude_pattern || param_count <= 0)
        return 0;
    const pcre *re = reinterpret_cast<const pcre *>(exclude_pattern);
    char base[ZARN_PATH_MAX];
    char resolved[ZARN_PATH_MAX];
    // The parameter as a terminated text: the extension's value area need not hold a NUL
    // within the recorded length's reach.
    char value[ZARN_PARAM_VALUE_AREA + 1];
    zarn_cur_script_dir(base, 0);
    int32_t count = zarn_params_looked_at();
    for (int32_t i = 0; i < count; ++i) {
        if (zarn_param_len(i) <= 0)
            continue;
        int32_t len = zarn_param_text(i, value);
        const char *subject = resolved;
        int subject_len;
        if (zarn_translate_to_real_path(value, base, resolved, (int)sizeof resolved) == 0) {
            subject_len = (int)strlen(resolved);
        } else {
            subject = value;
            subject_len = len;
        }
        int ovector[EXCL_OVECTOR];
        if (pcre_exec(re, nullptr, subject, subject_len, 0, PCRE_NO_START_OPTIMIZE, ovector, EXCL_OVECTOR) >= 0)
            return 1;
    }
    return 0;
}
