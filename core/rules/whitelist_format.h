/* The rules whitelist file: per script file name, the rule ids that must not fire for it.
 *
 * Native x86-64 byte order (little-endian); nothing is aligned and there is no padding
 * between fields. This is the one declaration of the layout: the reader in the library and
 * the builder of the pack tool both use it. Usable from C11 and C++.
 *
 *   OFFSET  WIDTH       MEANING
 *   0       u32         API version: 3 (fixed entries) or 4 (variable entries)
 *   4       ...         entries back to back, in the layout of the version
 *
 * Version 3 entry, 4228 bytes; the file is 4 + k * 4228 bytes:
 *   +0      4 bytes     unused (written as zero, never read)
 *   +4      4096 bytes  script file name, NUL-terminated (the NUL lies inside the field)
 *   +4100   32 x u32    rule ids; 0 marks an empty slot, all 32 zero whitelists every rule
 *
 * Version 4 entry, 3 + L + 4n bytes, up to the end of the file:
 *   +0      u16         L, length of the name field (the name and its NUL)
 *   +2      L bytes     script file name with its terminating NUL
 *   +2+L    u8          n, number of rule ids (0 to 255)
 *   +3+L    n x u32     rule ids; n >= 1 ids all zero whitelists every rule, n = 0 none
 *
 * A reader stops at an entry whose count byte is the last byte of the file (nothing after
 * it), so a writer puts one zero byte after a final entry with n = 0; a reader takes that
 * byte as too short to start another entry.
 *
 * The empty name is the global entry: its ids hold for every script.
 *
 * A whitelist item, what a reader's map value addresses: for version 3 the entry's id array
 * (+4100), for version 4 the entry's count byte (+2+L) followed by its n ids. */
#ifndef ZARN_RULES_WHITELIST_FORMAT_H
#define ZARN_RULES_WHITELIST_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <assert.h> /* static_assert in C11 */
#endif

enum {
    WL_OFF_API_VER = 0,
    WL_HEADER_SIZE = 4,
    WL_API_VER_FIXED = 3,    /* version 3: entries of WL3_ENTRY_SIZE bytes */
    WL_API_VER_VARIABLE = 4, /* version 4: entries of 3 + L + 4n bytes */
    WL_ID_SIZE = 4,

    WL3_ENTRY_OFF_UNUSED = 0,
    WL3_ENTRY_OFF_NAME = 4,
    WL3_NAME_SIZE = 4096,
    WL3_ENTRY_OFF_IDS = 4100,
    WL3_IDS = 32,
    WL3_ENTRY_SIZE = 4228,

    WL4_ENTRY_OFF_NAME_LEN = 0,
    WL4_ENTRY_OFF_NAME = 2,
    WL4_MAX_IDS = 255,
    WL4_MAX_NAME_LEN = 0xFFFF,
};

/* Version-4 offsets inside an entry whose name field is l bytes long. */
#define WL4_ENTRY_OFF_COUNT(l) (WL4_ENTRY_OFF_NAME + (size_t)(l))
#define WL4_ENTRY_OFF_IDS(l) (WL4_ENTRY_OFF_COUNT(l) + 1)
#define WL4_ENTRY_SIZE(l, n) (WL4_ENTRY_OFF_IDS(l) + (size_t)WL_ID_SIZE * (size_t)(n))

/* The fixed parts as records, only to check the offsets above against the compiler; fields
 * are read through the unaligned load helpers, never through these. */
struct wl_file_header {
    unsigned char api_ver[4];
};
struct wl3_entry {
    unsigned char unused[4];
    char name[WL3_NAME_SIZE];
    unsigned char ids[WL3_IDS][WL_ID_SIZE];
};
struct wl4_entry_head {
    unsigned char name_len[2];
};

static_assert(sizeof(struct wl_file_header) == WL_HEADER_SIZE, "whitelist header is 4 bytes");
static_assert(offsetof(struct wl_file_header, api_ver) == WL_OFF_API_VER, "api_ver offset");
static_assert(sizeof(struct wl3_entry) == WL3_ENTRY_SIZE, "version-3 entry is 4228 bytes");
static_assert(offsetof(struct wl3_entry, unused) == WL3_ENTRY_OFF_UNUSED, "version-3 unused offset");
static_assert(offsetof(struct wl3_entry, name) == WL3_ENTRY_OFF_NAME, "version-3 name offset");
static_assert(offsetof(struct wl3_entry, ids) == WL3_ENTRY_OFF_IDS, "version-3 ids offset");
static_assert(WL3_ENTRY_OFF_NAME + WL3_NAME_SIZE == WL3_ENTRY_OFF_IDS, "version-3 name runs up to the ids");
static_assert(WL3_ENTRY_OFF_IDS + WL3_IDS * WL_ID_SIZE == WL3_ENTRY_SIZE, "version-3 ids end the entry");
static_assert(sizeof(struct wl4_entry_head) == WL4_ENTRY_OFF_NAME, "version-4 name follows the u16 length");
static_assert(offsetof(struct wl4_entry_head, name_len) == WL4_ENTRY_OFF_NAME_LEN, "version-4 length offset");
static_assert(WL4_ENTRY_OFF_COUNT(0) == 2 && WL4_ENTRY_OFF_IDS(0) == 3 && WL4_ENTRY_SIZE(1, 2) == 12,
              "version-4 entry offsets");

#endif
