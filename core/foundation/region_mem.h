// Memory for containers that live either on the heap or inside a brp region: one set of
// calls, so that a container's algorithm exists once whatever its memory comes from.
// region is the brp region to allocate in, or null for the process heap.
#pragma once

#include <stddef.h>

void *region_mem_alloc(void *region, size_t size);
// Zero-filled.
void *region_mem_zalloc(void *region, size_t size);
// Like realloc: a null p allocates; on failure p stays valid and null is returned.
void *region_mem_realloc(void *region, void *p, size_t size);
void region_mem_free(void *region, void *p);
