#include "core/foundation/region_mem.h"

#include <stdlib.h>

void *region_mem_alloc(void *region, size_t size)
{
    if (region)
        return nullptr;  // region memory is not available in this build yet
    return malloc(size ? size : 1);
}

void *region_mem_zalloc(void *region, size_t size)
{
    if (region)
        return nullptr;
    return calloc(1, size ? size : 1);
}

void *region_mem_realloc(void *region, void *p, size_t size)
{
    if (region)
        return nullptr;
    return realloc(p, size ? size : 1);
}

void region_mem_free(void *region, void *p)
{
    if (region || !p)
        return;
    free(p);
}
