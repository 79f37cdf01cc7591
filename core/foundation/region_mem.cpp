/*
 * Routes each request to the given brp region, or to the C heap when region is null; a block must
 * be resized and freed with the region it came from.
 */
#include "core/foundation/region_mem.h"

#include <stdlib.h>
#include <string.h>

#include "zarn/brp.h"

void *region_mem_alloc(void *region, size_t size)
{
    if (region)
        return brp_malloc(region, size);
    return malloc(size ? size : 1);
}

void *region_mem_zalloc(void *region, size_t size)
{
    if (region) {
        void *p = brp_malloc(region, size);
        if (p)
            memset(p, 0, size);
        return p;
    }
    return calloc(1, size ? size : 1);
}

void *region_mem_realloc(void *region, void *p, size_t size)
{
    if (region)
        return brp_realloc(region, p, size);
    // A size of 0 becomes 1, because realloc(p, 0) may free p and return null, which looks like a
    // failure.
    return realloc(p, size ? size : 1);
}

void region_mem_free(void *region, void *p)
{
    if (!p)
        return;
    if (region)
        brp_free(region, p);
    else
        free(p);
}
