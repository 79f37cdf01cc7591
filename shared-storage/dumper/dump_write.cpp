// Writing a region to a dump file.
//
// The region holds absolute addresses. The writer finds them without knowing the types of
// the objects: the caller built a twin of the region at another address, and the bytes in
// which the two differ belong to addresses that point into the region. Each such word is
// listed with the offset it points to, so that a reader can rebase it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/foundation/loadstore.h"
#include "core/foundation/settings.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/scramble.h"
#include "core/foundation/replace_file.h"
#include "zarn/brp.h"

namespace {

// Finds the next relocated word at or after *pos: the 8-byte word, starting up to 6 bytes
// before the first differing byte, whose value is an address inside the region and whose
// twin word is the address of the same offset in the twin. Returns false when the scan
// reaches the end. On success *pos moves past the word.
//
// The twin test matters once a region is a few MiB: a window that starts inside a pointer
// (its upper bytes followed by the low bytes of the next word) can read as an address inside
// the region by chance. Taking it would record the entry a few bytes off and leave the real
// pointer with the builder's address; the same window in the twin never names the same offset.
bool next_relocation(const uint8_t *region, const uint8_t *twin, uint64_t size, uint64_t *pos,
                     uint64_t *offset, uint64_t *target)
{
    uintptr_t base = (uintptr_t)region;
    uintptr_t twin_base = (uintptr_t)twin;
    uint64_t p = *pos;
    while (p < size) {
        if (region[p] == twin[p]) {
            p++;
            continue;
        }
        bool found = false;
        for (uint64_t e = 0; e <= 6 && e <= p; e++) {
            uint64_t w = p - e;
            if (w + 8 > size)
                continue;
            uint64_t v = load_u64(region + w);
            if (v >= base && v - base < size && load_u64(twin + w) - twin_base == v - base) {
                *offset = w;
                *target = v - base;
                found = true;
                break;
            }
        }
        if (found) {
            *pos = *offset + 8;
            return true;
        }
        p++;
    }
    *pos = p;
    return false;
}

// Bytes on their way to the file, written in blocks of the buffer's size.
struct dump_out {
    int fd;
    size_t used;
    uint8_t buffer[1 << 16];
};

bool out_flush(dump_out *o)
{
    bool ok = zarn_write_all(o->fd, o->buffer, o->used) == 0;
    o->used = 0;
    return ok;
}

bool put_bytes(dump_out *o, const uint8_t *bytes, size_t n)
{
    while (n > 0) {
        if (o->used == sizeof o->buffer && !out_flush(o))
            return false;
        size_t take = sizeof o->buffer - o->used < n ? sizeof o->buffer - o->used : n;
        memcpy(o->buffer + o->used, bytes, take);
        o->used += take;
        bytes += take;
        n -= take;
    }
    return true;
}

}  // namespace

ZARN_API int brp_dump_area(void *region, void *twin, const char *path, unsigned char key)
{
    uint64_t size = brp_get_region_size(region);
    if (size == 0)
        return 0;
    // Every reader refuses an image of 2^31 bytes or more; writing one would report success
    // for a file that cannot be read back.
    if (size > BRP_DUMP_MAX_IMAGE)
        return -1;
    uint8_t *r = (uint8_t *)region;
    const uint8_t *t = (const uint8_t *)twin;
    // A checksum of 0 marks a damaged file for every reader, so such a region (about one in
    // 2^32) cannot be stored in this format at all.
    uint32_t crc = brp_dump_crc32(r, size);
    if (crc == 0)
        return -1;

    // Written beside path and renamed onto it when complete: a failed or interrupted dump
    // never leaves a partial file at path, and an older dump there stays until replaced.
    zarn_replace rep;
    if (zarn_replace_begin(&rep, path, 0666) != 0)
        return -1;
    dump_out *f = static_cast<dump_out *>(malloc(sizeof(dump_out)));
    if (!f) {
        zarn_replace_abort(&rep);
        return -1;
    }
    f->fd = rep.fd;
    f->used = 0;

    bool ok = true;
    uint8_t header[BRP_DUMP_HEADER_SIZE];
    header[BRP_DH(tag)] = (uint8_t)BRP_DUMP_TAG;
    store_u64(header + BRP_DH(image_size), size);
    store_u32(header + BRP_DH(image_crc), crc);

    uint64_t count = 0, pos = 0, offset, target;
    while (next_relocation(r, t, size, &pos, &offset, &target))
        count++;
    store_u64(header + BRP_DH(reloc_count), count);
    ok = put_bytes(f, header, sizeof header);

    pos = 0;
    while (ok && next_relocation(r, t, size, &pos, &offset, &target)) {
        uint8_t entry[BRP_DUMP_RELOC_SIZE];
        store_u64(entry + BRP_DR(reloc_offset), offset);
        store_u64(entry + BRP_DR(reloc_target), target);
        ok = put_bytes(f, entry, sizeof entry);
    }

    // The image: each byte is scrambled in place, so that the stored forms of the two
    // bytes before it are at hand, and written. The region is spent afterwards.
    for (uint64_t i = 0; ok && i < size; i++)
        r[i] = brp_scramble_byte(i, r[i], i >= 1 ? r[i - 1] : 0, i >= 2 ? r[i - 2] : 0, key);
    ok = ok && out_flush(f) && zarn_write_all(rep.fd, r, size) == 0;
    free(f);

    // Synced before the rename, so a crash cannot put a short file at path.
    if (!ok) {
        zarn_replace_abort(&rep);
        return -1;
    }
    if (zarn_replace_finish(&rep, 0666, 0) != 0 || zarn_replace_rename(&rep, path) != 0)
        return -1;
    return 0;
}
