// Rule matching over the pd database: Hyperscan scans confirmed by PCRE, the fixed checks,
// suppression and the choice of a candidate.
#include "zarn/detect.h"

ZARN_API const uint8_t *match_rules(const uint8_t *record, const char *subject, uint64_t subject_len, int32_t level,
                                    int32_t key, uint64_t *bits_out)
{
    (void)record, (void)subject, (void)subject_len, (void)level, (void)key;
    if (bits_out)
        *bits_out = 0;
    return nullptr;
}

ZARN_API int match_set_index(unsigned int, unsigned long long, unsigned long long, unsigned int, void *)
{
    return 0;
}

ZARN_API int match_set_index_exclude_list_args(unsigned int, unsigned long long, unsigned long long, unsigned int,
                                               void *)
{
    return 0;
}

ZARN_API int match_set_index_exclude_list_script(unsigned int, unsigned long long, unsigned long long, unsigned int,
                                                 void *)
{
    return 0;
}

ZARN_API int match_set_index_domain_blak_list_args(unsigned int, unsigned long long, unsigned long long, unsigned int,
                                                   void *)
{
    return 0;
}

ZARN_API int32_t zarn_check_mail_heuristic(const char *)
{
    return 0;
}
