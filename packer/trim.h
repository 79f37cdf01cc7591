// Handing freed memory back to the system between the builder's phases.
#pragma once

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_PACKER_MALLOC_IS_GLIBC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_PACKER_MALLOC_IS_GLIBC 0
#endif
#endif
#ifndef ZARN_PACKER_MALLOC_IS_GLIBC
#define ZARN_PACKER_MALLOC_IS_GLIBC 1
#endif

namespace packer {

// glibc keeps freed memory in the arena that freed it (each thread has its own), so a large
// tree or a compiler's working memory would stay resident after use. Under AddressSanitizer
// malloc is the sanitizer's, and glibc's arenas are not in use: nothing to trim.
inline void trim_free_memory()
{
#if ZARN_PACKER_MALLOC_IS_GLIBC
    malloc_trim(0);
#endif
}

}  // namespace packer
