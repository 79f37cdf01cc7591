// A fresh process that maps an mmap dump file, for the tests.
//   mmap_probe map <file>       maps it and prints where, the list it holds and its size
//   mmap_probe occupied <file>  takes the recorded address first, then tries to map it
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "dump_fixture.h"
#include "test_support.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    std::string mode = argv[1];
    if (mode == "occupied") {
        std::string file = zt::read_file(argv[2]);
        void *want = load_ptr((const uint8_t *)file.data() + 8);
        void *got = mmap(want, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (got == MAP_FAILED) {
            printf("could not occupy\n");
            return 3;
        }
        // Placed elsewhere: something of this process holds the address already, which
        // occupies it just as well.
        if (got != want)
            munmap(got, 4096);
    }
    void (*release)(void *) = nullptr;
    void *region = brp_restore_mmap_dump(argv[2], &release);
    if (!region) {
        printf("null\n");
        return 0;
    }
    printf("mapped %p\n", region);
    printf("list %s\n", storage_test::read_list(region, brp_get_region_size(region)).c_str());
    printf("size %lu\n", (unsigned long)brp_get_region_size(region));
    printf("release %s\n", release == mmapdumpfile_free ? "mmapdumpfile_free" : "other");
    // Private mapping: writing is allowed and stays in this process.
    char *more = brp_strdup(region, "written");
    printf("strdup %s\n", more ? more : "failed");
    release(region);
    return 0;
}
