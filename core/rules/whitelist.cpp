// Rules whitelist files: reading, listing, release and the lookup.
//
// The file layout is declared in whitelist_format.h. A read takes the whole file into the
// image buffer in one piece and uses it in place: the map values, wl_global_item and
// wl_current_item are addresses inside that buffer, so the library keeps a buffer untouched
// while anything still points into it.
//
// The image buffer is one per process and each read reuses it, while a map read earlier may
// still hold values into it. So the reader remembers which map the buffer's contents belong
// to (its owner). A read for a different map, while that owner still holds values or one of
// the two item pointers points into the buffer, gets a heap buffer of its own of the file's
// exact size; the old buffer is retired to its owner and freed when that map is released
// (or, once nothing points into it any more, by zarn_free_wl_buffer). A read into a map
// first removes from that map the values of its earlier files, so that the map then holds
// the new file only. Owners are only map addresses: a map that was read into must be released
// with zarn_free_rules_whitelist before its record goes away.
// In the usual one-map-at-a-time use (read, use, release, read again) nothing is retired
// and the buffer behaves exactly as one static area that grows to the largest file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/loadstore.h"
#include "core/foundation/map.h"
#include "core/foundation/regular_file.h"
#include "core/rules/rule_state.h"
#include "core/rules/whitelist_format.h"

enum { WL_STATIC_SIZE = 100000 };

uint32_t wl_api_ver = WL_API_VER_FIXED;
uint8_t wl_static_buffer[WL_STATIC_SIZE];
uint8_t *wl_buffer = wl_static_buffer;
uint64_t wl_buffer_size = sizeof wl_static_buffer;
const uint8_t *wl_global_item = nullptr;
const uint8_t *wl_current_item = nullptr;

// A buffer that is no longer the image buffer but still holds items of a map.
struct wl_image {
    uint8_t *data;     // wl_static_buffer or a heap buffer
    uint64_t size;     // its capacity
    const map *owner;  // the map whose values point into it; null once that map was released
    uint32_t version;  // API version of the file it holds
    wl_image *next;
};

// The map whose values point into wl_buffer's contents, or null.
static const map *wl_owner;
// The map whose read took wl_global_item. A file that holds only the global entry leaves its
// map record all zero; releasing that record must still let go of the global item, or the
// next read would keep a global item of the old file (and point into a reused buffer).
static const map *wl_global_owner;
static wl_image *wl_retired;

static void wl_set_global(const uint8_t *item, const map *m)
{
    wl_global_item = item;
    wl_global_owner = m;
}

static bool wl_points_into(const uint8_t *p, const uint8_t *data, uint64_t size)
{
    // Compared as addresses: p may belong to any buffer.
    uintptr_t a = (uintptr_t)p, lo = (uintptr_t)data;
    return p && a >= lo && a - lo < size;
}

// True while something still reads the buffer: its owner holds values, or an item pointer
// points into it.
static bool wl_buffer_in_use(const map *owner, const uint8_t *data, uint64_t size)
{
    return (owner && map_node_count(owner) > 0) || wl_points_into(wl_global_item, data, size) ||
           wl_points_into(wl_current_item, data, size);
}

// The buffer is about to be overwritten or freed: nothing may keep pointing into it. Values of
// m that point into it are removed from m; item pointers into it are cleared.
static void wl_forget_buffer(map *m, const uint8_t *data, uint64_t size)
{
    if (wl_points_into(wl_global_item, data, size))
        wl_set_global(nullptr, nullptr);
    if (wl_points_into(wl_current_item, data, size))
        wl_current_item = nullptr;
    if (!m || map_node_count(m) == 0)
        return;
    // Each key is removed only after the iteration has moved past it, so the iteration never
    // stands on a freed node.
    map_iter it = map_iter_();
    const char *prev = nullptr;
    for (;;) {
        const char *key = map_next_(m, &it);
        if (prev)
            map_remove_(m, prev);
        prev = nullptr;
        if (!key)
            break;
        const void *at = map_value_(&it);
        if (at && wl_points_into(static_cast<const uint8_t *>(load_ptr(static_cast<const uint8_t *>(at))), data, size))
            prev = key;
    }
}

static void wl_free_image_data(uint8_t *data)
{
    if (data != wl_static_buffer)
        free(data);
}

// Frees every retired buffer whose map was released, unless the global item still points
// into it (the global item outlives a map record that was released while all zero).
static void wl_sweep(void)
{
    wl_image **link = &wl_retired;
    while (*link) {
        wl_image *img = *link;
        if (img->owner || wl_points_into(wl_global_item, img->data, img->size)) {
            link = &img->next;
            continue;
        }
        if (wl_points_into(wl_current_item, img->data, img->size))
            wl_current_item = nullptr;
        *link = img->next;
        wl_free_image_data(img->data);
        free(img);
    }
}

static wl_image *wl_retired_of(const uint8_t *p)
{
    for (wl_image *img = wl_retired; img; img = img->next)
        if (wl_points_into(p, img->data, img->size))
            return img;
    return nullptr;
}

// Moves the current image buffer to the retired list under its owner. False when the record
// cannot be allocated (nothing changes then).
static bool wl_retire_current(void)
{
    wl_image *img = static_cast<wl_image *>(malloc(sizeof *img));
    if (!img)
        return false;
    img->data = wl_buffer;
    img->size = wl_buffer_size;
    img->owner = wl_owner;
    img->version = wl_api_ver;
    img->next = wl_retired;
    wl_retired = img;
    wl_owner = nullptr;
    return true;
}

// The buffer that a read of size bytes for m goes into, at least size bytes large, or null
// when it cannot be allocated (the previous buffer and everything pointing into it are then
// kept).
static uint8_t *wl_prepare_buffer(map *m, uint64_t size)
{
    if (wl_owner != m && wl_buffer_in_use(wl_owner, wl_buffer, wl_buffer_size)) {
        uint8_t *fresh = static_cast<uint8_t *>(malloc(size));
        if (!fresh)
            return nullptr;
        if (!wl_retire_current()) {
            free(fresh);
            return nullptr;
        }
        wl_buffer = fresh;
        wl_buffer_size = size;
    } else if (size >= wl_buffer_size) {
        uint8_t *fresh = static_cast<uint8_t *>(malloc(size));
        if (!fresh)
            return nullptr;
        wl_forget_buffer(m, wl_buffer, wl_buffer_size);
        wl_free_image_data(wl_buffer);
        wl_buffer = fresh;
        wl_buffer_size = size;
    } else {
        wl_forget_buffer(m, wl_buffer, wl_buffer_size);
    }
    wl_owner = m;
    return wl_buffer;
}

// A read into m replaces what m held from earlier files: buffers retired to m are emptied of
// m's values and freed.
static void wl_drop_retired_of(map *m)
{
    wl_image **link = &wl_retired;
    while (*link) {
        wl_image *img = *link;
        if (!m || img->owner != m) {
            link = &img->next;
            continue;
        }
        wl_forget_buffer(m, img->data, img->size);
        *link = img->next;
        wl_free_image_data(img->data);
        free(img);
    }
}

// The item pointers of an older buffer are read with the layout wl_api_ver names; once a file
// of another version was read they would be read with the wrong layout (and past their entry),
// so they are cleared.
static void wl_drop_items_of_other_version(uint32_t version)
{
    wl_image *img = wl_retired_of(wl_global_item);
    if (img && img->version != version)
        wl_set_global(nullptr, nullptr);
    img = wl_retired_of(wl_current_item);
    if (img && img->version != version)
        wl_current_item = nullptr;
}

static void wl_sort_ids(uint8_t *ids, size_t count)
{
    qsort(ids, count, WL_ID_SIZE, zarn_wl_item_comp);
}

static void wl_map_put(map *m, const char *name, const uint8_t *item)
{
    uint8_t value[8];
    store_ptr(value, item);
    // A failed insertion leaves the map as it was; the reader is silent about it.
    (void)map_set_(m, name, value, (int32_t)sizeof value);
}

static void wl_list_ids(int fd, const char *name, const uint8_t *ids, size_t count, bool skip_zero)
{
    dprintf(fd, "\"%s\":\n", name);
    if (((uintptr_t)ids & 3u) == 0)
        dprintf(fd, "# rules padding ok [%p]\n", (const void *)ids);
    else
        dprintf(fd, "# rules bad padding warning [%p]\n", (const void *)ids);
    for (size_t i = 0; i < count; i++) {
        uint32_t id = load_u32(ids + (size_t)WL_ID_SIZE * i);
        if (!skip_zero || id != 0)
            dprintf(fd, "- %u\n", id);
    }
}

static bool wl_any_id(const uint8_t *ids, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (load_u32(ids + (size_t)WL_ID_SIZE * i) != 0)
            return true;
    return false;
}

static void wl_take_v3(map *m, uint8_t *buf, size_t end, int fd)
{
    if (end <= WL_HEADER_SIZE || (end - WL_HEADER_SIZE) % WL3_ENTRY_SIZE != 0)
        return;
    for (size_t r = WL_HEADER_SIZE; r < end; r += WL3_ENTRY_SIZE) {
        const char *name = reinterpret_cast<const char *>(buf + r + WL3_ENTRY_OFF_NAME);
        // A name that fills its field without a NUL has no end: the entries stop here.
        if (!memchr(name, 0, WL3_NAME_SIZE))
            return;
        uint8_t *ids = buf + r + WL3_ENTRY_OFF_IDS;
        bool has_ids = wl_any_id(ids, WL3_IDS);
        if (fd >= 0) {
            if (!has_ids)
                dprintf(fd, "\"%s\": []\n", name);
            else
                wl_list_ids(fd, name, ids, WL3_IDS, true);
        }
        if (name[0] == '\0' && !wl_global_item && has_ids) {
            wl_set_global(ids, m);
            wl_sort_ids(ids, WL3_IDS);
            continue;
        }
        if (has_ids)
            wl_sort_ids(ids, WL3_IDS);
        wl_map_put(m, name, ids);
    }
}

static void wl_take_v4(map *m, uint8_t *buf, size_t end, int fd)
{
    size_t r = WL_HEADER_SIZE;
    for (;;) {
        if (r + WL4_ENTRY_OFF_NAME >= end)
            return;
        size_t l = load_u16(buf + r + WL4_ENTRY_OFF_NAME_LEN);
        if (r + WL4_ENTRY_OFF_COUNT(l) >= end || r + WL4_ENTRY_OFF_IDS(l) >= end)
            return;
        uint8_t *item = buf + r + WL4_ENTRY_OFF_COUNT(l);
        size_t n = item[0];
        if (r + WL4_ENTRY_SIZE(l, n) > end)
            return;
        const char *name = reinterpret_cast<const char *>(buf + r + WL4_ENTRY_OFF_NAME);
        // The key runs up to the first NUL; without one inside the name field it would run
        // into the ids and beyond, so the usable entries end here.
        if (l == 0 || !memchr(name, 0, l))
            return;
        uint8_t *ids = item + 1;
        if (n == 0) {
            if (fd >= 0)
                dprintf(fd, "\"%s\": []\n", name);
            wl_map_put(m, name, item);
        } else {
            bool has_ids = wl_any_id(ids, n);
            if (fd >= 0)
                wl_list_ids(fd, name, ids, n, false);
            if (name[0] != '\0' || wl_global_item) {
                if (has_ids)
                    wl_sort_ids(ids, n);
                wl_map_put(m, name, item);
            } else if (has_ids) {
                wl_set_global(item, m);
                wl_sort_ids(ids, n);
            } else {
                wl_map_put(m, name, item);
            }
        }
        r += WL4_ENTRY_SIZE(l, n);
    }
}

// The reading behind both readers. Returns 0 when the file cannot be opened, otherwise the
// result of closing it.
static int wl_read(map *m, const char *path, int fd)
{
    // Only a regular file: a FIFO at the path would block the open until a writer came.
    int rfd = path ? zarn_open_regular(path) : -1;
    if (rfd < 0)
        return 0;
    FILE *f = fdopen(rfd, "rb");
    if (!f) {
        close(rfd);
        return 0;
    }
    if (fd >= 0)
        dprintf(fd, "---\n");
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return fclose(f);
    uint64_t size = st.st_size > 0 ? (uint64_t)st.st_size : 0;
    uint8_t *buf = size > 0 ? wl_prepare_buffer(m, size) : nullptr;
    if (buf) {
        wl_drop_retired_of(m);
        // At most the capacity, and only what was read counts: the file may have changed
        // since it was sized.
        size_t got = fread(buf, 1, (size_t)(size < wl_buffer_size ? size : wl_buffer_size), f);
        // A read that failed part-way leaves a cut image: its entries up to the cut would be
        // taken as the whole whitelist. Such a file is treated like a damaged one.
        if (got > 0 && !ferror(f)) {
            uint8_t first[4] = {0, 0, 0, 0};
            memcpy(first, buf, got < sizeof first ? got : sizeof first);
            wl_api_ver = load_u32(first);
            wl_drop_items_of_other_version(wl_api_ver);
            if (fd >= 0)
                dprintf(fd, "# API_VER: %u\n", wl_api_ver);
            if (wl_api_ver == WL_API_VER_FIXED)
                wl_take_v3(m, buf, got, fd);
            else if (wl_api_ver == WL_API_VER_VARIABLE)
                wl_take_v4(m, buf, got, fd);
        }
    }
    if (fd >= 0)
        dprintf(fd, "...\n");
    return fclose(f);
}

ZARN_API void zarn_read_whitelist_from_file2(map *m, const char *path, int fd)
{
    (void)wl_read(m, path, fd);
}

ZARN_API int zarn_read_whitelist_from_file(map *m, const char *path)
{
    return wl_read(m, path, -1);
}

static bool wl_map_all_zero(const map *m)
{
    for (size_t i = 0; i < sizeof m->bytes; i++)
        if (m->bytes[i])
            return false;
    return true;
}

// m no longer holds anything of the buffers it owned.
static void wl_disown(const map *m)
{
    if (wl_owner == m)
        wl_owner = nullptr;
    for (wl_image *img = wl_retired; img; img = img->next)
        if (img->owner == m)
            img->owner = nullptr;
}

ZARN_API void zarn_free_rules_whitelist(map *m)
{
    if (!m)
        return;
    if (!wl_map_all_zero(m)) {
        for (;;) {
            map_iter it = map_iter_();
            const char *key = map_next_(m, &it);
            if (!key)
                break;
            map_remove_(m, key);
        }
        map_deinit_(m);
        wl_set_global(nullptr, nullptr);
        memset(m->bytes, 0, sizeof m->bytes);
    } else if (wl_global_item && wl_global_owner == m) {
        wl_set_global(nullptr, nullptr);
    }
    // An all-zero record holds no values, but it may still be recorded as an owner.
    wl_disown(m);
    wl_sweep();
}

ZARN_API void zarn_free_wl_buffer(void)
{
    wl_sweep();
    if (wl_buffer == wl_static_buffer)
        return;
    if (wl_buffer_in_use(wl_owner, wl_buffer, wl_buffer_size)) {
        // Still read through its map: it goes with that map and is freed at its release.
        if (!wl_retire_current())
            return;
    } else {
        wl_forget_buffer(nullptr, wl_buffer, wl_buffer_size);
        free(wl_buffer);
    }
    wl_buffer = wl_static_buffer;
    wl_buffer_size = sizeof wl_static_buffer;
    wl_owner = nullptr;
    // The static area may itself be retired to a map that still reads it: it is the image
    // buffer again, with that map as its owner.
    for (wl_image **link = &wl_retired; *link; link = &(*link)->next) {
        wl_image *img = *link;
        if (img->data == wl_static_buffer) {
            wl_owner = img->owner;
            *link = img->next;
            free(img);
            break;
        }
    }
}

ZARN_API int zarn_wl_item_comp(const void *a, const void *b)
{
    // Ids of version-4 items are not aligned.
    uint32_t x = load_u32(static_cast<const uint8_t *>(a)), y = load_u32(static_cast<const uint8_t *>(b));
    return x < y ? 1 : x > y ? -1 : 0;
}

// Binary search over ids sorted in descending order.
static bool wl_find_id(const uint8_t *ids, size_t count, uint32_t id)
{
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        uint32_t v = load_u32(ids + (size_t)WL_ID_SIZE * mid);
        if (v > id)
            lo = mid + 1;
        else if (v < id)
            hi = mid;
        else
            return true;
    }
    return false;
}

ZARN_API int zarn_is_file_white_listed(uint32_t rule_id)
{
    const uint8_t *cur = wl_current_item, *glob = wl_global_item;
    if (wl_api_ver == WL_API_VER_FIXED) {
        if (cur) {
            // An all-zero item is never sorted, so a leading 0 means every id is 0.
            if (load_u32(cur) == 0 || wl_find_id(cur, WL3_IDS, rule_id))
                return 1;
        }
        if (glob && wl_find_id(glob, WL3_IDS, rule_id))
            return 1;
    } else if (wl_api_ver == WL_API_VER_VARIABLE) {
        if (cur && cur[0] != 0) {
            if (load_u32(cur + 1) == 0 || wl_find_id(cur + 1, cur[0], rule_id))
                return 1;
        }
        if (glob && wl_find_id(glob + 1, glob[0], rule_id))
            return 1;
    }
    return 0;
}
