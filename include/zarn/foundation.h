/* Foundations: the string-keyed hash map, the reverse-ordered string set, small string,
 * number and path utilities, file fingerprints and danger marks.
 *
 * The map and the set are stored records: they lie inside brp regions, at any address, as
 * part of the rule set's stored layout. They are therefore declared as byte records with no
 * alignment requirement; their fields are reached through the library's functions (and, for
 * the library's own code, through the accessors of its internal headers). All multi-byte
 * fields are little-endian. */
#ifndef ZARN_FOUNDATION_H
#define ZARN_FOUNDATION_H

#include "zarn/api.h"

/* ---- String-keyed hash map --------------------------------------------------------------
 *
 * map, 32 bytes; all zero is an empty, valid map:
 *   offset  width  field
 *   0       8      bucket_table   address of bucket_count chain heads, or null
 *   8       4      bucket_count   0 or a power of two
 *   12      4      node_count     number of keys stored
 *   16      8      found          for callers: where they keep a map_get_ result
 *   24      8      staged         for callers: an 8-byte value passed by address to map_set_
 *
 * map_node, one allocation per key:
 *   0       4      key_hash
 *   4       4      reserved
 *   8       8      value_at       address of the value bytes, inside the same allocation
 *   16      8      next_node      next node of the same bucket, or null
 *   24      k      key and NUL, padded to k = strlen(key) + 1 rounded up to a multiple of 8
 *   24 + k  v      value bytes
 */
typedef struct map {
    unsigned char bytes[32];
} map;

/* Iteration state: start from map_iter_(), advance with map_next_. */
typedef struct map_iter {
    uint32_t bucket_index; /* 0xFFFFFFFF before the first key */
    void *node;            /* current node, or null */
} map_iter;

/* Address of the value bytes of key, or null when key is absent. */
ZARN_API void *map_get_(const map *m, const char *key);

/* Stores size bytes from value under key (copied). An existing key gets the new bytes copied
 * over its old ones, in place, so size must not exceed the size the key was added with.
 * Returns 0, or -1 when memory ran out (or size is negative); the map is then unchanged. */
ZARN_API int map_set_(map *m, const char *key, const void *value, int32_t size);

/* Adds 1 to the 32-bit signed integer stored under key; a new key is added with the value 1.
 * size is the value size, 4. Returns 0, or -1 when memory ran out. */
ZARN_API int map_increment_int_(map *m, const char *key, int32_t size);

/* Removes key and releases its node; an absent key changes nothing. */
ZARN_API void map_remove_(map *m, const char *key);

/* A fresh iteration state. */
ZARN_API map_iter map_iter_(void);

/* The next key (the text inside its node), or null at the end (and on every later call).
 * Removing the current key ends the usefulness of the iteration. */
ZARN_API const char *map_next_(const map *m, map_iter *it);

/* Value address of the iteration's current key, or null when there is none. */
ZARN_API void *map_value_(map_iter *it);

/* Releases every node and the bucket table of a heap map; the map is then empty and reusable.
 * found and staged are left as they are. */
ZARN_API void map_deinit_(map *m);

/* ---- Reverse-ordered string set ---------------------------------------------------------
 *
 * rev_ordered_set, 24 bytes:
 *   0       8      entries    address of capacity string addresses
 *   8       4      count      strings stored
 *   12      4      capacity   fixed when the set is created
 *   16      8      region     brp region holding the array and strings, or null for the heap
 *
 * Each entry is an inserted text reversed and NUL-terminated; entries 0 .. count - 1 are
 * strictly ascending by signed bytes. Indexes are 32-bit, 0xFFFFFFFF meaning none. */
typedef struct rev_ordered_set {
    unsigned char bytes[24];
} rev_ordered_set;

/* Creates an empty set of the given capacity with memory from region, or from the heap when
 * region is null. When the array cannot be allocated the set is created with capacity 0. */
ZARN_API void zarn_initialize_rev_ordered_set(rev_ordered_set *set, uint32_t capacity, void *region);

/* Releases the strings and the array; the set must be created again before further use. */
ZARN_API void zarn_deallocated_rev_ordered_set(rev_ordered_set *set);

/* Inserts the text (len bytes) reversed. Returns its entry's index (also when it was already
 * there), or 0xFFFFFFFF when the set is full or memory ran out. */
ZARN_API uint32_t zarn_rev_ordered_set_insert(rev_ordered_set *set, const char *text, uint32_t len);

/* Index of the entry equal to the reversed text, or 0xFFFFFFFF. */
ZARN_API uint32_t zarn_rev_ordered_find(const rev_ordered_set *set, const char *text, uint32_t len);

/* Index of an entry whose text is a suffix of the given text, or 0xFFFFFFFF. Only the entries
 * on the binary search path are examined, so a shorter matching entry can be missed when a
 * longer one sharing its beginning lies on the path. */
ZARN_API uint32_t zarn_rev_ordered_find_partial(const rev_ordered_set *set, const char *text, uint32_t len);

/* ---- String, number and path utilities ---------------------------------------------------
 *
 * Path buffers hold at most 4095 characters and a NUL. */

/* Normalises a path textually (collapses slashes, removes "/./", applies "/../", drops a
 * final slash) into out. Returns out, or null when the result needs 4096 bytes or more. */
ZARN_API char *zarn_resolve_path(const char *path, char out[4096]);

/* Joins a relative path to base_dir and normalises, without touching the file system. An
 * absolute path is normalised alone (copied unchanged when it is too long to normalise).
 * Writes at most out_size - 1 characters and a NUL. Returns out, or null on failure. */
ZARN_API char *zarn_realpath_local(const char *path, const char *base_dir, char *out, int out_size);

/* Like zarn_realpath_local, then canonicalises with the system's realpath. Returns 0 with the
 * canonical path in out, or 1 (out then holds the normalised path when it could be formed). */
ZARN_API int zarn_translate_to_real_path(const char *path, const char *base_dir, char *out, int out_size);

/* A new heap copy of text without leading and trailing white space (free it with free), or
 * null when memory ran out or text is null. */
ZARN_API char *zarn_my_strtrim(const char *text);

/* Write a positive value in the given base (2 to 36 for ordinary digits), most significant
 * digit first, and return the digit count. A value of zero or below writes "0" and returns 1.
 * A base below 2 writes "" and returns 0. */
ZARN_API int zarn_itoa(int32_t value, char *out, int base);
ZARN_API int zarn_ltoa(int64_t value, char *out, int64_t base);
ZARN_API int zarn_lltoa(int64_t value, char *out, int64_t base);

/* Writes value in lowercase hexadecimal without leading zeros (0 writes "") and returns the
 * digit count. out holds at least 17 bytes. */
ZARN_API int zarn_hex(uint64_t value, char *out);

/* Appends up to *room bytes of src (src_len bytes) to the text in buf, whose capacity is
 * capacity bytes and whose first capacity - *room bytes are in use; decreases *room. A NUL
 * follows the copy unless the buffer is then full: give buf capacity + 1 zeroed bytes. */
ZARN_API void zarn_strnadd(char *buf, const char *src, uint64_t src_len, uint64_t capacity, uint64_t *room);

/* 1 when the page holding addr is mapped, else 0. Remembers the span of pages found mapped
 * and answers 1 inside it without asking the kernel. */
ZARN_API int zarn_is_valid_ptr(uint64_t addr);

/* 1 when text starts with prefix, 0 when not, -1 when either is null. */
ZARN_API int zarn_has_prefix(const char *text, const char *prefix);

/* 1 when fragment occurs in text with ASCII letters compared case-insensitively, else 0
 * (also for a null or empty text or fragment). */
ZARN_API int zarn_name_has_ci(const char *text, const char *fragment);

/* Writes the host part of a URL-like text into out (256 bytes): after "://", without a
 * leading "www.", up to the first ':' or '/', at most 255 characters. */
ZARN_API void zarn_extract_domain_name(const char *text, char out[256]);

/* ---- Fingerprints and danger marks ------------------------------------------------------- */

/* The marks directory in force for the process: its path as configured (not copied; null
 * when none) and an open descriptor of it (-1 when none). */
ZARN_VAR const char *malware_directory;
ZARN_VAR int malware_directory_fd;

/* Writes the SHA-256 of the len bytes at data as 64 lowercase hexadecimal characters into
 * out. No terminator is written. */
ZARN_API void zarn_make_sha256_ex(const void *data, uint64_t len, char *out);

/* 1 when the file at path (relative paths taken from the directory of cur_script), or the
 * target of its symbolic link, carries a danger mark in the marks directory open as marks_fd;
 * else 0. A negative marks_fd gives 0. Allocates nothing. */
ZARN_API int zarn_check_if_file_marked_as_danger(const char *path, const char *cur_script, int marks_fd);

#endif
