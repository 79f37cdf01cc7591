// Function parameters: the hooked-function test and the parameter checks (the value lists
// and the parameter buffers they read belong to the request context,
// core/context/param_buffers.cpp).
#include "zarn/params.h"

#include "core/context/param_access.h"

#include <ctype.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>

#include "core/rules/rule_records.h"
#include "core/rules/stored_pattern.h"
#include "zarn/debug_log.h"
#include "zarn/foundation.h"
#include "zarn/rules.h"

namespace {

// Runs one stored parameter pattern over a value, anchored. The pattern's pcre_extra lies
// unaligned in the region; PCRE gets an aligned copy (its study_data still points into the
// region, as stored). A value longer than PCRE takes is judged window by window.
int params_regex_window(const char *window, uint64_t len, void *pr)
{
    const uint8_t *p = static_cast<const uint8_t *>(pr);
    return zarn_stored_pattern_matches(param_regex_code(p), param_regex_extra(p), window, (int)len,
                                       PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE);
}

bool params_regex_matches(const uint8_t *pr, const char *value, uint64_t len)
{
    return zarn_scan_windows(value, len, ZARN_SCAN_WINDOW, ZARN_SCAN_OVERLAP, params_regex_window,
                             const_cast<uint8_t *>(pr)) != 0;
}

// The first captured parameter longer than one byte (over its whole value) that a parameter
// pattern matches decides; the pattern tells whether the thread's RCE logger mode goes on.
bool params_match_patterns(const uint8_t *first_regex)
{
    for (int32_t p = 0; p < param_count && p <= 9; p++) {
        if (param_lens[p] <= 1)
            continue;
        uint64_t len;
        const char *value = zarn_param_scan(p, &len);
        for (const uint8_t *pr = first_regex; pr; pr = param_regex_next(pr)) {
            if (param_regex_code_len(pr) <= 0)
                continue;
            if (params_regex_matches(pr, value, len)) {
                if (param_regex_rce_log(pr) == 1)
                    rce_log_mode = 1;
                return true;
            }
        }
    }
    return false;
}

// The first captured parameter longer than four bytes whose domain name is in dict decides.
int params_domain_listed(const char *domain, size_t, void *dict)
{
    return map_get_(static_cast<const map *>(dict), domain) != nullptr;
}

bool params_match_domains(const map *dict)
{
    return zarn_params_any_domain(params_domain_listed, const_cast<map *>(dict)) != 0;
}

}  // namespace

ZARN_API char *zarn_is_function_hooked(const char *name, char *out)
{
    if (!global_func_dict)
        return nullptr;
    const void *info = map_get_(global_func_dict, name);
    if (!info)
        return nullptr;
    // The loader's region check vouches for at least the three info bytes of every value.
    memcpy(out, info, 3);
    return out;
}

ZARN_API int zarn_get_params_flags(const char *info)
{
    return (int)(signed char)info[2] - 0x30;
}

ZARN_API void zarn_param_check(char *letter, const void *second, int flags)
{
    (void)second;
    if (flags == 0)
        return;
    if ((flags & 4) && global_copy) {
        const uint8_t *first_regex = global_copy_root_param_regexes(global_copy);
        if (first_regex && params_match_patterns(first_regex)) {
            *letter = (char)toupper((unsigned char)*letter);
            return;
        }
    }
    if ((flags & 2) && global_domain_dict && param_count > 0 && params_match_domains(global_domain_dict)) {
        *letter = (char)toupper((unsigned char)*letter);
        return;
    }
}
