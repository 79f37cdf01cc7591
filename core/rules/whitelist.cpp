// Rules whitelist files: reading, listing, release and the lookup.
#include "core/rules/rule_state.h"

uint32_t wl_api_ver = 3;
uint8_t wl_static_buffer[100000];
uint8_t *wl_buffer = wl_static_buffer;
uint64_t wl_buffer_size = sizeof wl_static_buffer;
const uint8_t *wl_global_item = nullptr;
const uint8_t *wl_current_item = nullptr;

ZARN_API void zarn_read_whitelist_from_file2(map *m, const char *path, int fd)
{
    (void)m;
    (void)path;
    (void)fd;
}

ZARN_API int zarn_read_whitelist_from_file(map *m, const char *path)
{
    (void)m;
    (void)path;
    return 0;
}

ZARN_API void zarn_free_rules_whitelist(map *m)
{
    (void)m;
}

ZARN_API void zarn_free_wl_buffer(void) {}

ZARN_API int zarn_wl_item_comp(const void *a, const void *b)
{
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? 1 : x > y ? -1 : 0;
}

ZARN_API int zarn_is_file_white_listed(uint32_t rule_id)
{
    (void)rule_id;
    return 0;
}
