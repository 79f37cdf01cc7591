// The check of stored compiled patterns together with PCRE's matcher: whatever the check
// accepts is run by pcre_exec, which must neither crash nor read outside the pattern (ASan,
// UBSan). Input as for fuzz_pattern_verify (first byte odd: the last 44 bytes are the study
// block). The subjects are a few fixed texts and the input itself.
//
// The match limits bound the work of one pcre_exec call: a damaged pattern may be a slow
// pattern, which is a matter of the limits a caller sets, not of memory safety.
#include <pcre.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/rules/pattern_verify.h"
#include "guarded_copy.h"

namespace {

const char *const subjects[] = {
    "",
    "a",
    "abcabc xyz 0123",
    "eval(base64_decode('aGVsbG8='));",
    "/var/www/html/wp-content/uploads/x.php",
    "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    "((a)(b(c)))\r\n\n\r",
};

void run(const uint8_t *code, pcre_extra *extra, const char *s, int len)
{
    int ov[30];
    pcre_exec((const pcre *)code, extra, s, len, 0, 0, ov, 30);
    pcre_exec((const pcre *)code, extra, s, len, 0, PCRE_NO_START_OPTIMIZE, ov, 30);
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool with_study = data[0] & 1;
    const uint8_t *input = data;
    data++;
    size--;
    size_t study_len = with_study && size >= PATTERN_STUDY_SIZE ? PATTERN_STUDY_SIZE : 0;
    size_t code_len = size - study_len;
    Guarded code_copy(data, code_len), study_copy(data + code_len, study_len);
    uint8_t *code = code_copy.data;
    uint8_t *study = study_len ? study_copy.data : nullptr;
    size_t recorded = 0;
    if (pattern_verify(code, code_len, study, study_len) == 0 &&
        pcre_fullinfo((const pcre *)code, nullptr, PCRE_INFO_SIZE, &recorded) == 0) {
        pcre_extra extra;
        memset(&extra, 0, sizeof extra);
        extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
        extra.match_limit = 20000;
        extra.match_limit_recursion = 500;
        if (study) {
            extra.flags |= PCRE_EXTRA_STUDY_DATA;
            extra.study_data = study;
        }
        for (const char *s : subjects)
            run(code, &extra, s, (int)strlen(s));
        run(code, &extra, (const char *)input, (int)(size + 1 < 4096 ? size + 1 : 4096));
    }
    return 0;
}
