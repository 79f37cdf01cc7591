// Is an address mapped? Asks the kernel with mincore, and remembers the span between the
// lowest and the highest page ever found mapped so that repeated checks need no system call.
//
// The span includes any unmapped gaps between those pages: an address inside it is answered
// 1 without a probe. The words are process-wide and unlocked, like the callers expect.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zarn/foundation.h"

static uint64_t page_size;
static uint64_t page_mask;
static uint64_t lowest_valid = UINT64_MAX;
static uint64_t highest_valid;

ZARN_API int zarn_is_valid_ptr(uint64_t addr)
{
    if (page_size == 0) {
        long ps = sysconf(_SC_PAGESIZE);
        page_size = ps > 0 ? static_cast<uint64_t>(ps) : 4096;
        page_mask = ~(page_size - 1);  // the negated page size
    }
    uint64_t page = addr & page_mask;
    if (page == 0)
        return 0;
    if (lowest_valid <= page && page <= highest_valid)
        return 1;
    unsigned char vec[1];
    while (mincore(reinterpret_cast<void *>(page), 1, vec) != 0) {
        if (errno != EAGAIN)
            return 0;
    }
    if (page < lowest_valid)
        lowest_valid = page;
    if (page > highest_valid)
        highest_valid = page;
    return 1;
}
