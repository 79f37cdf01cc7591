// Mmap dump files: a dump converted once into the region's final form, unscrambled and
// rebased for one fixed address, so that loading it costs one mmap and every process that
// maps it shares the same pages.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/loadstore.h"
#include "core/foundation/settings.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/dump_read.h"
#include "core/foundation/replace_file.h"
#include "shared-storage/region_layout.h"
#include "zarn/brp.h"

static void unmap_reporting(void *address, size_t length)
{
    if (munmap(address, length) != 0)
        perror("munmap()");
}

ZARN_API int brp_create_mmap_dump(const char *dump_path, const char *mmap_path)
{
    int dump = open(dump_path, O_RDONLY | O_CLOEXEC);
    if (dump < 0)
        return -1;
    brp_dump_info info;
    if (brp_dump_read_header(dump, &info) != 0) {
        close(dump);
        return -1;
    }

    // Processes may have the file at mmap_path mapped privately; the pages they have not
    // written still show the file. So the new file is built under a temporary name and
    // renamed into place only when complete: they keep the old inode, whole.
    zarn_replace rep;
    if (zarn_replace_begin(&rep, mmap_path, 0644) != 0) {
        perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
        close(dump);
        return -1;
    }
    size_t length = (size_t)(info.image_size + BRP_MMAP_HEADER_SIZE);
    if (ftruncate(rep.fd, (off_t)length) != 0) {
        perror("ftruncate()");
        zarn_replace_abort(&rep);
        close(dump);
        return -1;
    }
    uint8_t *map = (uint8_t *)mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, rep.fd, 0);
    if (map == MAP_FAILED) {
        perror("mmap()");
        zarn_replace_abort(&rep);
        close(dump);
        return -1;
    }

    // A new file: the reserved field and the data area are zero already.
    store_u32(map + BRP_MH(tag), (uint32_t)BRP_DUMP_TAG);
    store_ptr(map + BRP_MH(mmap_ptr), map);
    store_u64(map + BRP_MH(data_offset), BRP_MMAP_HEADER_SIZE);
    store_u64(map + BRP_MH(data_size), info.image_size);

    uint8_t *data = map + BRP_MMAP_HEADER_SIZE;
    int rc = brp_dump_load_image(dump, &info, data, (uintptr_t)data, brp_dump_scramble_key);
    close(dump);
    // Written out before the rename, so a crash cannot leave a partial file at mmap_path.
    if (rc == 0 && msync(map, length, MS_SYNC) != 0) {
        perror("msync()");
        rc = -1;
    }
    unmap_reporting(map, length);
    if (rc != 0) {
        zarn_replace_abort(&rep);
        return -1;
    }
    if (zarn_replace_finish(&rep, 0644, 0) != 0) {
        perror("close()");
        return -1;
    }
    if (zarn_replace_rename(&rep, mmap_path) != 0) {
        perror("rename()");
        return -1;
    }
    return 0;
}

ZARN_API void *brp_restore_mmap_dump(const char *path, void (**release)(void *))
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    uint8_t header[BRP_MMAP_HEADER_SIZE];
    struct stat st;
    if (brp_dump_read_at(fd, header, sizeof header, 0) != sizeof header || fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    uint8_t *mmap_ptr = (uint8_t *)load_ptr(header + BRP_MH(mmap_ptr));
    uint64_t data_offset = load_u64(header + BRP_MH(data_offset));
    uint64_t data_size = load_u64(header + BRP_MH(data_size));
    // The region lies at mmap_ptr + 32, so the data must start there and hold a region;
    // and the file must be as long as the mapping, or the first touch of a missing page
    // would fault (SIGBUS).
    if (load_u32(header + BRP_MH(tag)) != BRP_DUMP_TAG || !mmap_ptr || data_offset != BRP_MMAP_HEADER_SIZE ||
        data_size < BRP_MIN_REGION_SIZE || data_size > BRP_DUMP_MAX_IMAGE ||
        (uint64_t)st.st_size < data_offset + data_size) {
        close(fd);
        return nullptr;
    }
    size_t length = (size_t)(data_offset + data_size);
    // The recorded address is only a hint: never MAP_FIXED over mappings we do not own.
    uint8_t *map = (uint8_t *)mmap(mmap_ptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        perror("mmap()");
        close(fd);
        return nullptr;
    }
    close(fd);
    // The addresses inside are valid only at the recorded place.
    if (map != mmap_ptr) {
        unmap_reporting(map, length);
        return nullptr;
    }
    // The region's own size must match, or the allocator would walk off the mapping.
    if (brp_rh_region_size(map + BRP_MMAP_HEADER_SIZE) != data_size) {
        unmap_reporting(map, length);
        return nullptr;
    }
    *release = mmapdumpfile_free;
    return map + BRP_MMAP_HEADER_SIZE;
}

ZARN_API void mmapdumpfile_free(void *region)
{
    uint8_t *map = (uint8_t *)region - BRP_MMAP_HEADER_SIZE;
    size_t length = (size_t)(load_u64(map + BRP_MH(data_offset)) + load_u64(map + BRP_MH(data_size)));
    unmap_reporting(map, length);
}
