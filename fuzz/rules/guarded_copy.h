// For the stored-pattern fuzzers: a copy of n bytes that ends where an unreadable page begins.
// PCRE is not instrumented, so a read past the end of a heap block would go unseen; past this
// copy it faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct Guarded {
    uint8_t *map = nullptr;
    size_t map_len = 0;
    uint8_t *data = nullptr;
    Guarded(const uint8_t *bytes, size_t n)
    {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t body = (n + page - 1) / page * page + page;
        map_len = body + page;
        void *m = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            abort();
        map = (uint8_t *)m;
        mprotect(map + body, page, PROT_NONE);
        data = map + body - n;
        if (n)
            memcpy(data, bytes, n);
    }
    ~Guarded() { munmap(map, map_len); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
};
