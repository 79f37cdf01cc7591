// The numbered pointer table: a block of the region holding pointers_count 8-byte entries,
// through which a reader finds the objects of a region again after it was dumped and
// restored or mapped elsewhere (entry 0 holds the root object).
#include <stdint.h>
#include <string.h>

#include "shared-storage/region_layout.h"
#include "zarn/brp.h"

// Address of entry i, or null when there is no table, i is out of range, or the table does
// not lie inside the region (a region restored from a damaged file).
static uint8_t *entry_address(const uint8_t *r, uint64_t i)
{
    uint8_t *table = brp_rh_pointers_table(r);
    uint64_t count = brp_rh_pointers_count(r);
    if (!table || i >= count)
        return nullptr;
    uint64_t region_size = brp_rh_region_size(r);
    uintptr_t base = (uintptr_t)r;
    uintptr_t t = (uintptr_t)table;
    if (t < base + BRP_FIRST_PAYLOAD || t - base > region_size || count > (region_size - (t - base)) / 8)
        return nullptr;
    return table + 8 * i;
}

ZARN_API int brp_make_pointers_table_1(void *region, uint64_t n)
{
    uint8_t *r = (uint8_t *)region;
    // Created once: a second call keeps the first table and its count.
    if (brp_rh_pointers_table(r))
        return 0;
    // The byte count is a signed 32-bit value.
    if (n >= ((uint64_t)1 << 28)) {
        brp_rh_set_pointers_table(r, nullptr);
        return 1;
    }
    void *table = brp_malloc_1(region, n * 8);
    if (!table) {
        brp_rh_set_pointers_table(r, nullptr);
        return 1;
    }
    memset(table, 0, n * 8);
    brp_rh_set_pointers_table(r, table);
    brp_rh_set_pointers_count(r, n);
    return 0;
}

ZARN_API void *brp_get_pointer_with_number_1(void *region, uint64_t i)
{
    uint8_t *e = entry_address((const uint8_t *)region, i);
    return e ? load_ptr(e) : nullptr;
}

ZARN_API void brp_set_pointer_to_number_1(void *region, uint64_t i, void *address)
{
    uint8_t *e = entry_address((const uint8_t *)region, i);
    if (e)
        store_ptr(e, address);
}
