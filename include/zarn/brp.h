/* brp regions: a self-contained heap inside a caller-supplied memory area, its numbered
 * pointer table, and the dump files through which a region is saved, restored and mapped.
 *
 * A region keeps every piece of its bookkeeping inside its own bytes: a 56-byte header at
 * offset 0, then blocks back to back from offset 56, each with an 11-byte header ("BR",
 * 8-byte size, status "U" or "F") in front of its payload. Nothing is aligned. Pointers in
 * and out of these functions are payload addresses; the first payload lies at offset 67.
 *
 * Diagnostics go to standard error: "%p corrupted, out of storage\n", "%p is garbage\n",
 * "%p is freed earlier\n" from the pointer checks, "<name> was used without init of array\n"
 * from the checked entry points, and perror texts from the system calls of the mmap path.
 *
 * No function locks anything: a region is used by one thread at a time. */
#ifndef ZARN_BRP_H
#define ZARN_BRP_H

#include "zarn/api.h"

/* ---- Allocation algorithm 0 (the implementation behind the checked entry points) ---- */

/* Initialises region (size bytes) for algorithm alg. Returns 0, also when the region already
 * carries the initialisation mark (then nothing changes), or -1 when size is below 68. */
ZARN_API int brp_malloc_init_1(void *region, uint64_t size, int32_t alg);

/* The region's algorithm number when it is initialised, else -1. */
ZARN_API int brp_get_alloc_alg(void *region);

/* Next-fit allocation of size bytes; the payload address or null. Every request is counted
 * in the region's statistics, also one that fails. */
ZARN_API void *brp_malloc_internal(void *region, uint64_t size);
ZARN_API void *brp_malloc_1(void *region, uint64_t size);

/* Marks the block free (null does nothing). A bad pointer is reported and left alone. */
ZARN_API void brp_free_1(void *region, void *p);

/* Moves the data to a new block of size bytes and releases the old one; null p allocates.
 * Null when the pointer is bad or there is no room (the old block then stays as it was). */
ZARN_API void *brp_realloc_1(void *region, void *p, uint64_t size);

/* count x elem_size zeroed bytes. The product must lie between 0 and 2^31 - 1; any other
 * count gives null without touching the region. */
ZARN_API void *brp_calloc_1(void *region, int32_t count, int32_t elem_size);

/* As brp_free_1, but zeroes the payload first; a bad pointer ends the process (abort). */
ZARN_API void brp_free_null_1(void *region, void *p);

/* As brp_realloc_1, but the new block is zero-filled and the old one released as by
 * brp_free_null_1 (abort on a bad pointer). size must be below 2^31, else null and nothing
 * is touched. */
ZARN_API void *brp_realloc_null_1(void *region, void *p, uint64_t size);

/* Block walk: with null p, the first block's payload; otherwise the payload of the block
 * after p's (wrapping round to the first). Stores that block's header address through
 * header_out. On failure stores (void *)1 and returns null. */
ZARN_API void *brp_get_next_region_info_1(void *region, void *p, void **header_out);

/* The header of the block where the next allocation search begins, or null. */
ZARN_API void *brp_get_next_elem_1(void *region);

/* Total payload bytes of the free blocks, respectively of the blocks in use. */
ZARN_API uint64_t brp_get_free_1(void *region);
ZARN_API uint64_t brp_get_inuse_1(void *region);

/* Writes one status character per block and a NUL into buf: the first block always, later
 * ones while fewer than len - 2 are written. len below 2 writes nothing. Prints
 * "Incorrect data" on standard output (buffer untouched) when there is no first block. */
ZARN_API void brp_return_allocation_picture_1(void *region, char *buf, uint64_t len);

/* Prints the block list on standard output. */
ZARN_API void brp_return_allocation_stdout_1(void *region);

/* region_size when the region is initialised, else 0. */
ZARN_API uint64_t brp_get_region_size_1(void *region);

/* Bytes a fresh region needs to repeat every request made so far, one block each. */
ZARN_API uint64_t brp_summary_allocation_size(void *region);

/* ---- Numbered pointer table (implementation) ---- */

/* Creates the table of n null entries once; 0 when created or already there, 1 when there
 * is no room (or n is 2^28 or more). */
ZARN_API int brp_make_pointers_table_1(void *region, uint64_t n);
/* Entry i, or null when there is no table or i is out of range. */
ZARN_API void *brp_get_pointer_with_number_1(void *region, uint64_t i);
/* Stores address as entry i; nothing when there is no table or i is out of range. */
ZARN_API void brp_set_pointer_to_number_1(void *region, uint64_t i, void *address);

/* ---- Checked entry points ----
 * Each checks that the region is initialised for algorithm 0; otherwise it writes
 * "<name> was used without init of array\n" to standard error and returns the neutral
 * result (null, 0, 1 for brp_make_pointers_table, nothing) without touching the region. */

/* Both initialise region for algorithm 0: 0, or -1 when size is below 68. */
ZARN_API int brp_malloc_init2(void *region, uint64_t size);
ZARN_API int brp_malloc_init3(void *region, uint64_t size);

ZARN_API void *brp_malloc(void *region, uint64_t size);
ZARN_API void brp_free(void *region, void *p);
ZARN_API void *brp_realloc(void *region, void *p, uint64_t size);
ZARN_API void *brp_calloc(void *region, int32_t count, int32_t elem_size);
ZARN_API void brp_free_null(void *region, void *p);
ZARN_API void *brp_realloc_null(void *region, void *p, uint64_t size);
ZARN_API void *brp_get_next_region_info(void *region, void *p, void **header_out);
ZARN_API void brp_return_allocation_picture(void *region, char *buf, uint64_t len);
ZARN_API void *brp_get_next_elem(void *region);
ZARN_API uint64_t brp_get_free(void *region);
ZARN_API uint64_t brp_get_inuse(void *region);
ZARN_API void brp_return_allocation_stdout(void *region);
ZARN_API int brp_make_pointers_table(void *region, uint64_t n);
ZARN_API void *brp_get_pointer_with_number(void *region, uint64_t i);
ZARN_API void brp_set_pointer_to_number(void *region, uint64_t i, void *address);
ZARN_API uint64_t brp_get_region_size(void *region);

/* Copies into the region, through brp_calloc (so its check and message apply). Each returns
 * the NUL-terminated (brp_strdup, brp_strndup: at most n characters) or n-byte copy, or null
 * when there is no room or the copy would reach 2^31 bytes. */
ZARN_API char *brp_strdup(void *region, const char *text);
ZARN_API char *brp_strndup(void *region, const char *text, uint64_t n);
ZARN_API void *brp_dup(void *region, const void *src, uint64_t n);

/* ---- Dump files ----
 * key is the one-byte image scramble key; every writer and reader of the project uses the
 * build setting ZARN_DUMP_SCRAMBLE_KEY (default 0xA7). */

/* Writes region to a dump file at path. twin is a second region of the same size, built by
 * the same sequence of operations at another address: the bytes in which the two differ
 * locate the addresses that need rebasing. Scrambles region in place while writing: the
 * region must not be used afterwards. The file is written under a temporary name in the
 * same directory and renamed onto path when complete.
 * Returns 0 when done (also when region is not initialised: then no file is created), -1
 * when the file cannot be written, or when the format cannot hold the region (2^31 bytes or
 * more, or a checksum of 0, which readers take for damage); nothing is then left at path
 * and an older file there stays. */
ZARN_API int brp_dump_area(void *region, void *twin, const char *path, unsigned char key);

/* Reads a dump file into a new heap buffer (release it with free), checks its checksum and
 * rebases every listed address to the buffer. Null for a missing or damaged file. */
ZARN_API void *brp_restore_dump(const char *path, unsigned char key);

/* Converts the dump file at dump_path into an mmap dump file at mmap_path, rebased for the
 * address at which the converter mapped it. The new file replaces mmap_path only when
 * complete; on failure nothing is left behind and an earlier file at mmap_path stays.
 * Returns 0, or -1. */
ZARN_API int brp_create_mmap_dump(const char *dump_path, const char *mmap_path);

/* Maps an mmap dump file privately at its recorded address. The region, with mmapdumpfile_free
 * stored through release, or null (missing or damaged file, or address range taken). */
ZARN_API void *brp_restore_mmap_dump(const char *path, void (**release)(void *));

/* Unmaps a region obtained from brp_restore_mmap_dump. */
ZARN_API void mmapdumpfile_free(void *region);

#endif
