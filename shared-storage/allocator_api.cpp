// The checked entry points of the region allocator: each makes sure the region was
// initialised for algorithm 0 before handing over to the implementation.
#include <stdio.h>

#include "zarn/brp.h"

// The region is called an "array" in these messages; the text is written verbatim.
static bool region_ready(void *region, const char *name)
{
    // A failed check does not stop the program: it prints a line such as "malloc was used without
    // init of array", and the entry point returns its fallback value.
    if (brp_get_alloc_alg(region) == 0)
        return true;
    fputs(name, stderr);
    fputs(" was used without init of array\n", stderr);
    return false;
}

// No region_ready here, since the region is only now being initialised. brp_malloc_init3 makes the
// identical call.
ZARN_API int brp_malloc_init2(void *region, uint64_t size)
{
    return brp_malloc_init_1(region, size, 0);
}

ZARN_API int brp_malloc_init3(void *region, uint64_t size)
{
    return brp_malloc_init_1(region, size, 0);
}

ZARN_API void *brp_malloc(void *region, uint64_t size)
{
    return region_ready(region, "malloc") ? brp_malloc_1(region, size) : nullptr;
}

// When the check fails, p is left as it was.
ZARN_API void brp_free(void *region, void *p)
{
    if (region_ready(region, "free"))
        brp_free_1(region, p);
}

// A null result from a failed check leaves the old block untouched, so keep p until the result is
// known.
ZARN_API void *brp_realloc(void *region, void *p, uint64_t size)
{
    return region_ready(region, "realloc") ? brp_realloc_1(region, p, size) : nullptr;
}

// The two factors are passed on as signed 32-bit values; their product is not formed or checked
// here.
ZARN_API void *brp_calloc(void *region, int32_t count, int32_t elem_size)
{
    return region_ready(region, "calloc") ? brp_calloc_1(region, count, elem_size) : nullptr;
}

ZARN_API void brp_free_null(void *region, void *p)
{
    if (region_ready(region, "free_null"))
        brp_free_null_1(region, p);
}

ZARN_API void *brp_realloc_null(void *region, void *p, uint64_t size)
{
    return region_ready(region, "realloc_null") ? brp_realloc_null_1(region, p, size) : nullptr;
}

// When the check fails, header_out is not written, so look at the result first.
ZARN_API void *brp_get_next_region_info(void *region, void *p, void **header_out)
{
    if (!region_ready(region, "brp_get_next_region_info"))
        return nullptr;
    return brp_get_next_region_info_1(region, p, header_out);
}

// buf stays unwritten when the check fails, and the caller gets no return value to tell.
ZARN_API void brp_return_allocation_picture(void *region, char *buf, uint64_t len)
{
    if (region_ready(region, "brp_return_allocation_picture"))
        brp_return_allocation_picture_1(region, buf, len);
}

ZARN_API void *brp_get_next_elem(void *region)
{
    return region_ready(region, "brp_get_next_elem") ? brp_get_next_elem_1(region) : nullptr;
}

// 0 also stands for a failed check, so it does not by itself prove that the region is full.
ZARN_API uint64_t brp_get_free(void *region)
{
    return region_ready(region, "brp_get_free") ? brp_get_free_1(region) : 0;
}

ZARN_API uint64_t brp_get_inuse(void *region)
{
    return region_ready(region, "brp_get_inuse") ? brp_get_inuse_1(region) : 0;
}

ZARN_API void brp_return_allocation_stdout(void *region)
{
    if (region_ready(region, "brp_return_allocation_stdout"))
        brp_return_allocation_stdout_1(region);
}

// A failed check gives 1 here, unlike the 0 or null of the other entry points that return a value.
ZARN_API int brp_make_pointers_table(void *region, uint64_t n)
{
    return region_ready(region, "brp_make_pointers_table") ? brp_make_pointers_table_1(region, n) : 1;
}

ZARN_API void *brp_get_pointer_with_number(void *region, uint64_t i)
{
    return region_ready(region, "brp_get_pointer_with_number") ? brp_get_pointer_with_number_1(region, i) : nullptr;
}

// A failed check drops the store, and the line on stderr is the only sign.
ZARN_API void brp_set_pointer_to_number(void *region, uint64_t i, void *address)
{
    if (region_ready(region, "brp_set_pointer_to_number"))
        brp_set_pointer_to_number_1(region, i, address);
}

ZARN_API uint64_t brp_get_region_size(void *region)
{
    return region_ready(region, "brp_get_region_size") ? brp_get_region_size_1(region) : 0;
}
