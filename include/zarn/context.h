/* Request context: the internal configuration, the environment lookup, the malware
 * directory, the current PHP file name, the test mode, and the prepared and queue buffers.
 *
 * All of this is process-wide and unlocked state that belongs to the thread serving the
 * request. The marks directory itself (malware_directory, malware_directory_fd) is declared
 * in zarn/foundation.h, the whitelist item of the current file (wl_current_item) in
 * zarn/rules.h; the functions here set them. */
#ifndef ZARN_CONTEXT_H
#define ZARN_CONTEXT_H
#include "zarn/api.h"
#include "zarn/foundation.h"

/* ---- Internal configuration ------------------------------------------------------------ */

/* Key to value, both texts; each value is stored with its NUL. Empty until read. */
ZARN_VAR map internal_config;

/* Replaces the configuration by the key = value lines of the file at path: key and value
 * are the text before and after the first '=', each trimmed of white space; lines without
 * '=' are skipped, the last line of a key wins. A file that cannot be opened (or a null path)
 * leaves the configuration empty and gives 0, as does one whose first read fails. Otherwise
 * 0, or -1 when reading stopped on a later error (the lines read before it stay) or closing
 * the file failed. */
ZARN_API int zarn_read_internal_config(const char *path);

/* Empties the configuration and frees its memory. */
ZARN_API void zarn_free_internal_config(void);

/* The stored value text of key, or null when absent (or key is null). Valid until the next
 * read or free. */
ZARN_API const char *zarn_get_config_key(const char *key);

/* ---- Environment ----------------------------------------------------------------------- */

/* A heap copy (free it with free) of the variable's value when it is set, not empty and
 * made only of letters, digits, '-' and '_'; otherwise a heap copy of default_value, or null
 * when that is null or empty. Null for a null or empty name, or when memory ran out. */
ZARN_API char *zarn_getenv(const char *name, const char *default_value);

/* ---- Malware directory ----------------------------------------------------------------- */

/* Stores path (not copied: the caller keeps it alive) as malware_directory, closes the
 * descriptor opened earlier, and opens path as a directory (close-on-exec) into
 * malware_directory_fd: -1 for a null or empty path or when the open fails. */
ZARN_API void zarn_set_malware_directory_config(const char *path);

/* ---- Current PHP file name ------------------------------------------------------------- */

/* The current PHP file name after clean-up (at most 4095 characters), its length, and the
 * caller's own pointer to the name it last set (compared by identity; null when none). */
ZARN_VAR char cur_php_fname[4096];
ZARN_VAR uint64_t cur_php_fname_len;
ZARN_VAR const char *cur_php_fname_source;

/* Makes name the current PHP file. A null name clears the current file (name, length,
 * source and wl_current_item). A name beginning with '[' clears it when force is set and a
 * file is current, and otherwise changes nothing; without force, a name equal to the
 * current (cleaned-up) name changes nothing. Else the name is copied (cut to 4095
 * characters), cleaned up with zarn_extract_correct_php_script_name, its pointer kept as
 * cur_php_fname_source, and wl_current_item set to the item of the cleaned-up name in
 * wl_map, or, for a null wl_map, in the rules whitelist of the loaded global copy (null when
 * absent or nothing is loaded). */
ZARN_API void zarn_set_cur_php_fname(const char *name, const map *wl_map, int force);

/* Turns a name PHP gives to code that does not come straight from a file, such as
 * "/var/www/x.php(12) : eval()'d code", back into the file name, in place: the text is cut
 * at its first ':', and then before a trailing run of spaces, parentheses and digits that
 * begins with '('. A name without ':' is left as it is. */
ZARN_API void zarn_extract_correct_php_script_name(char *name);

/* Empties the current file name (length 0, source null); wl_current_item stays. */
ZARN_API void zarn_free_cur_php_fname(void);

/* The cur_php_fname buffer (an empty text when no file is current). */
ZARN_API char *zarn_get_cur_php_fname(void);

/* ---- Test mode ------------------------------------------------------------------------- */

/* Sets the test-mode flag to 0; nothing sets it to anything else. */
ZARN_API void zarn_check_test_enabled(void);
/* The test-mode flag: always 0. */
ZARN_API int zarn_is_test_env_enabled(void);

/* ---- Prepared buffer ------------------------------------------------------------------- *
 * 100 slots of 4096 bytes in static storage; the request's data fills at most the first 80
 * and is then fixed, data of the running script is appended after it and can be dropped
 * again. Texts longer than 4095 characters are cut. */

/* Zero-fills every slot; length and fixed length become 0. */
ZARN_API void zarn_clear_prepared_buffer(void);
/* Appends text as request data: 1 stored, 0 for a null text, -1 when 80 slots are in use. */
ZARN_API int zarn_add_prepared_buffer_req_data(const char *text);
/* Fixes the slots in use as the request's data; returns the fixed length. */
ZARN_API int zarn_fix_prepared_buffer(void);
/* Appends text as dynamic data: 1 stored, 0 for a null text, -1 when all 100 slots are used. */
ZARN_API int zarn_add_prepared_buffer_dyn_data(const char *text);
/* Drops the dynamic slots (length = fixed length); returns the length. */
ZARN_API int zarn_restore_buffer_for_dynamic(void);
/* The fixed length: non-zero once request data was fixed. */
ZARN_API int zarn_is_prepared_buffer_fixed(void);
/* The number of used slots. */
ZARN_API int zarn_prepared_buffer_length(void);
/* The text of slot index, or null when index is below 0 or not below the length. */
ZARN_API const char *zarn_prepared_buffer_get(int index);

/* ---- Queue buffer (the letter queue) --------------------------------------------------- *
 * The recent hooked calls as one-byte letters, newest first, each followed by '|', at most
 * 512 entries; one contiguous NUL-terminated text in a static area. Nothing allocates. */

/* Empties the queue and sets the repeat gap: an immediate repeat of the newest letter is
 * queued again only after at least repeat_gap other operations were counted. Before the first
 * call the queue is empty with gap 0. */
ZARN_API void zarn_queue_buffer_init(uint64_t repeat_gap);
/* Adds the low byte of letter in front, unless it repeats the newest letter within the
 * repeat gap; the oldest entry is dropped when 512 are queued. */
ZARN_API void zarn_queue_buffer_add(int letter);
/* Counts one other operation since the last letter. */
ZARN_API void zarn_queue_buffer_anyop(void);
/* The queue text, newest letter first (an empty text when nothing was queued). The newest
 * letter may be changed in place through zarn_queue_buffer_uppercase_last. */
ZARN_API const char *zarn_queue_buffer_string(void);
/* Its length in characters. */
ZARN_API uint64_t zarn_queue_buffer_string_len(void);
/* Upper-cases the newest letter in place (the locale's toupper). */
ZARN_API void zarn_queue_buffer_uppercase_last(void);

#endif
