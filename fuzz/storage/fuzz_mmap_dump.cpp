// brp_create_mmap_dump and brp_restore_mmap_dump over arbitrary files. The first input
// byte chooses a mode: bit 1 set hands the bytes to brp_restore_mmap_dump directly as an
// mmap dump file (its mmap_ptr is whatever the input says: the reader only hints it);
// otherwise they are converted as a dump file, with bit 0 asking for the checksum to be
// recomputed first, and a successful conversion is mapped.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "fuzz_common.h"

static void map_and_use(const std::string &path)
{
    void (*release)(void *) = nullptr;
    void *region = brp_restore_mmap_dump(path.c_str(), &release);
    if (!region)
        return;
    if (release != mmapdumpfile_free)
        abort();
    storage_fuzz::exercise_region(region, load_u64((const uint8_t *)region - 32 + 24));
    release(region);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    std::vector<uint8_t> file(data + 1, data + size);
    const std::string &dir = storage_fuzz::scratch_dir();
    std::string mmap_path = dir + "/input.mmapdump";
    if (mode & 2) {
        storage_fuzz::write_bytes(mmap_path, file.data(), file.size());
        map_and_use(mmap_path);
        return 0;
    }
    storage_fuzz::prepare_dump(mode, file);
    std::string dump_path = dir + "/input.dump";
    storage_fuzz::write_bytes(dump_path, file.data(), file.size());
    unlink(mmap_path.c_str());
    if (brp_create_mmap_dump(dump_path.c_str(), mmap_path.c_str()) == 0)
        map_and_use(mmap_path);
    else if (access(mmap_path.c_str(), F_OK) == 0)
        abort();  // a failed conversion leaves nothing behind
    return 0;
}
