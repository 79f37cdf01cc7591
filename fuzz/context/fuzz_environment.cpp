// The environment reader and the snapshot walk over fuzzed bytes, taken as the contents of
// an environ file: NUL-separated entries, the last one possibly without its NUL.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/context/environment.h"

static void check(bool ok)
{
    if (!ok)
        abort();
}

// True when text is the start of one entry of data, taken from the entry's first byte.
static bool is_entry_start(const std::string &data, const char *text)
{
    size_t n = strlen(text);
    size_t at = 0;
    while (at <= data.size()) {
        size_t end = data.find('\0', at);
        if (end == std::string::npos)
            end = data.size();
        if (end - at >= n && data.compare(at, n, text) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // The data in a block of exactly its size, so that a read past it is caught.
    char *block = (char *)malloc(size ? size : 1);
    if (size)
        memcpy(block, bytes, size);
    std::string data(block, size);

    func_params list = {};
    zarn_env_snapshot_data(&list, block, size);
    int32_t index = 0;
    for (const func_param *e = list.first; e; e = e->next) {
        check(e->index == ++index);
        size_t n = strlen(e->text);
        check(n <= 1024 && (int32_t)n <= e->limit && e->limit <= 1024);
        check(zarn_need_save_env_variable(e->text, (int)n) == 1);
        check(is_entry_start(data, e->text));
        check(e->next || e == list.last);
    }
    check(list.count == index);
    zarn_free_func_params(&list);

    // The same bytes through the file reader, whose buffer grows as they need.
    if (size) {
        FILE *f = fmemopen(block, size, "rb");
        if (f) {
            char *read = nullptr;
            size_t len = 0;
            check(zarn_env_read_stream(f, &read, &len) == 0);
            check(len == size && memcmp(read, block, size) == 0);
            free(read);
            fclose(f);
        }
    }

    // The leading bytes as a name, within exactly their length.
    size_t name_len = size < 32 ? size : 32;
    const char *saved = zarn_env_filter_check(block, (unsigned)name_len);
    check(!saved || (strlen(saved) == name_len && memcmp(saved, block, name_len) == 0));
    if (size && size <= 64 && !memchr(block, '\0', size)) {
        std::string text(block, size);
        zarn_env_gencrc(text.c_str());
    }
    free(block);
    return 0;
}
