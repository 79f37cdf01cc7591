// brp_restore_dump over arbitrary files. The first input byte chooses a mode: with bit 0
// set the checksum field is recomputed over the unscrambled image first, so that damaged
// relocation tables and region contents get past the checksum and reach the checks behind it.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "fuzz_common.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/scramble.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    std::vector<uint8_t> file(data + 1, data + size);
    storage_fuzz::prepare_dump(mode, file);
    std::string path = storage_fuzz::scratch_dir() + "/input.dump";
    storage_fuzz::write_bytes(path, file.data(), file.size());
    void *region = brp_restore_dump(path.c_str(), brp_dump_scramble_key);
    if (region) {
        storage_fuzz::exercise_region(region, load_u64(file.data() + 1));
        free(region);
    }
    return 0;
}
