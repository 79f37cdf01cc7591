// Feeds arbitrary bytes to the rules whitelist reader as a file: read twice into two fresh
// maps (the second read must leave the first map's items whole), with a listing; looks every
// map value up as the current item; releases both maps in an order the input picks and then
// the image buffer. Any read outside what was read or a leak is a finding.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/foundation/loadstore.h"
#include "zarn/rules.h"

static int devnull = -1;

// Every value of m in turn as the current item, probed with a few ids.
static unsigned probe(map *m, const uint8_t *data, size_t size)
{
    unsigned hits = 0;
    map_iter it = map_iter_();
    while (map_next_(m, &it)) {
        wl_current_item = static_cast<const uint8_t *>(load_ptr(static_cast<const uint8_t *>(map_value_(&it))));
        const uint32_t fixed[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF};
        for (uint32_t id : fixed)
            hits += (unsigned)zarn_is_file_white_listed(id);
        for (size_t i = 0; i + 4 <= size && i < 64; i += 4)
            hits += (unsigned)zarn_is_file_white_listed(load_u32(data + i));
    }
    wl_current_item = nullptr;
    return hits + (unsigned)zarn_is_file_white_listed(1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    if (devnull < 0)
        devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fd = memfd_create("whitelist", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    map first, second;
    memset(&first, 0, sizeof first);
    memset(&second, 0, sizeof second);
    zarn_read_whitelist_from_file2(&first, path, devnull);
    probe(&first, data, size);
    zarn_read_whitelist_from_file(&second, path);
    probe(&second, data, size);
    probe(&first, data, size);
    if (size && (data[size - 1] & 1)) {
        zarn_free_rules_whitelist(&first);
        probe(&second, data, size);
        zarn_free_rules_whitelist(&second);
    } else {
        zarn_free_rules_whitelist(&second);
        probe(&first, data, size);
        zarn_free_rules_whitelist(&first);
    }
    zarn_free_wl_buffer();
    // Both maps released: nothing may be left pointing into a buffer, and the image buffer is
    // the static area again.
    if (wl_global_item || wl_current_item || wl_buffer != wl_static_buffer || wl_buffer_size != sizeof wl_static_buffer)
        __builtin_trap();
    close(fd);
    return 0;
}
