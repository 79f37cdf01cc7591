// Feeds arbitrary bytes to the check of stored compiled patterns. The input is a pattern as
// a file would hold it; when its first byte is odd, the last 44 bytes are its study block
// (the first byte itself is part of neither). The seeds are patterns compiled by PCRE.
//
// What is checked: the walk stays inside the bytes it was given (ASan), and an accepted
// pattern is one PCRE itself takes for a compiled pattern of the size it records.
#include <pcre.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/rules/pattern_verify.h"
#include "guarded_copy.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool with_study = data[0] & 1;
    data++;
    size--;
    size_t study_len = with_study && size >= PATTERN_STUDY_SIZE ? PATTERN_STUDY_SIZE : 0;
    size_t code_len = size - study_len;
    Guarded code_copy(data, code_len), study_copy(data + code_len, study_len);
    uint8_t *code = code_copy.data;
    uint8_t *study = study_len ? study_copy.data : nullptr;
    if (pattern_verify(code, code_len, study, study_len) == 0) {
        size_t recorded = 0;
        int rc = pcre_fullinfo((const pcre *)code, nullptr, PCRE_INFO_SIZE, &recorded);
        // A pattern of the other byte order is for the loader to convert first.
        if (rc != PCRE_ERROR_BADENDIANNESS && (rc != 0 || recorded > code_len))
            abort();
    }
    return 0;
}
