// Feeds arbitrary bytes to the internal configuration reader as a file, looks up every key
// it stored (and checks the value the lookup gives is the one the map iteration holds), then
// also uses the input's own first line as key and as current PHP file name, and frees. Any
// read outside what was read or a leak is a finding.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zarn/context.h"

static const long max_lines = 48;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reader clears its whole 30,000-byte line buffer before every line: inputs of many
    // lines cost that many times over and add nothing a few dozen lines do not reach.
    if (size > (1u << 20) || std::count(data, data + size, '\n') > max_lines)
        return 0;
    int fd = memfd_create("config", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (zarn_read_internal_config(path) != 0)
        abort();

    size_t total = 0;
    map_iter it = map_iter_();
    while (const char *key = map_next_(&internal_config, &it)) {
        const char *value = zarn_get_config_key(key);
        if (!value || value != map_value_(&it))
            abort();
        total += strlen(key) + strlen(value);
    }
    if (total > size)
        abort();

    // The first line as a key and as a file name (cut by the reader's own limits).
    char line[8192];
    size_t n = 0;
    while (n < size && n < sizeof line - 1 && data[n] != '\n')
        n++;
    memcpy(line, data, n);
    line[n] = '\0';
    (void)zarn_get_config_key(line);
    zarn_set_cur_php_fname(line, nullptr, 1);
    if (cur_php_fname_len != strlen(cur_php_fname))
        abort();
    zarn_set_cur_php_fname(nullptr, nullptr, 0);

    zarn_free_internal_config();
    close(fd);
    return 0;
}
