#include "shared-storage/dumper/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

int brp_temp_open_beside(const char *path, mode_t mode, char *tmp, size_t cap)
{
    // O_EXCL rather than mkstemp: the file gets the mode a plain open would give it, so
    // the renamed file carries the permissions readers expect.
    static std::atomic<unsigned> counter;
    for (int attempt = 0; attempt < 100; attempt++) {
        int n = snprintf(tmp, cap, "%s.tmp.%ld.%u", path, (long)getpid(), counter++);
        if (n < 0 || (size_t)n >= cap) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(tmp, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}
