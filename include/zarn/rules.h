/* The rule store: the rule set a process holds and the files it is loaded from.
 *
 * Loading chooses between three sources (a rules file the caller names, the pd database,
 * the standard rules files and their mmap dumps), attaches the rules whitelist and the
 * script rule index, and release takes all of it away again. Loading and release must not
 * run at the same time as each other or as any check; nothing here takes a lock of its own
 * except the shared record lock on the lock file while a plain rules file is read.
 *
 * Every failure is silent and reported by the result alone. */
#ifndef ZARN_RULES_H
#define ZARN_RULES_H
#include "zarn/api.h"
#include "zarn/foundation.h"

/* The records of a loaded rule set lie in a brp region at unaligned addresses; callers
 * receive them as opaque pointers (their layouts are stored formats, documented with the
 * rules file). */
struct global_copy_root;
struct rule;
struct rule_group;
struct fp_table;
struct hs_scratch;

/* ---- The rule set a process holds ---------------------------------------------------- */

/* Root of the loaded rule set (a global_copy_root in its region, or &empty_root while the pd
 * database is in use), or null. */
ZARN_VAR uint8_t *global_copy;
/* The region holding global_copy (heap copy or mapping), or null, and its release: free for
 * a region read from a plain dump, mmapdumpfile_free for a mapped one. */
ZARN_VAR void *global_copy_region;
ZARN_VAR void (*global_copy_release)(void *region);
/* Shortcuts to the root's func_dict, domain_dict, func_mark_dict, fp_table (a 40-byte
 * fp_table record) and target_set; all null unless a rule set from a rules file is loaded. */
ZARN_VAR map *global_func_dict;
ZARN_VAR map *global_domain_dict;
ZARN_VAR map *global_func_mark_dict;
ZARN_VAR uint8_t *global_fp_table;
ZARN_VAR rev_ordered_set *global_target_set;
/* The all-zero root (2392 bytes) used while the pd database is in use; only its
 * rules_whitelist is filled. */
ZARN_VAR struct global_copy_root empty_root;
/* 0 while the rule set comes from a rules file, 1 while the pd database is in use. */
ZARN_VAR int32_t database_version;
/* Path of the rules or pd database file chosen last (4096 bytes); empty until one was chosen. */
ZARN_VAR char current_db_path[4096];

/* ---- Loading and release ------------------------------------------------------------- */

/* What the caller may ask of zarn_make_global_copy; both fields may be null. */
typedef struct global_copy_args {
    const char *rules_path; /* a rules file (plain dump format) to load instead of the standard files */
    const char *app_name;   /* the application whose own rules whitelist is used */
} global_copy_args;

/* Loads the rule set (args may be null). Result codes:
 *   0  a rule set is loaded, or the pd database is in use
 *   1  rules_path given and the lock file cannot be opened (nothing changed but
 *      database_version, which is 0)
 *   2  no rules file, a rules file that cannot be read or is damaged, or (standard files)
 *      the lock file cannot be opened or locked; everything is released
 *   3  the region has no root (numbered pointer 0); everything is released
 *   4  rules_path given and the shared lock cannot be taken (as for 1)
 * A rule set already loaded is released first. */
ZARN_API int zarn_make_global_copy(const global_copy_args *args);
/* Releases the rule set, its whitelist, the script rules and the pd database. */
ZARN_API void zarn_free_global_copy(void);
/* The current_db_path buffer (never null). */
ZARN_API const char *zarn_get_current_db_path(void);

/* ---- Reloading between requests ------------------------------------------------------ */

/* Whether a load with args would now choose or find other files than the last load or
 * reload (successful or not) did: 1 when any file it looks at (the named rules file, or the
 * two pd database candidates and the standard rules files and their mmap dumps; the
 * whitelist args select; the script index files) has appeared, gone, or changed device,
 * inode, size, modification or change time since then, or when nothing was loaded or tried
 * yet; else 0. It looks at file status only (about ten stat calls), opens nothing and
 * changes nothing, so it is cheap enough for a request start; it may answer 1 for a change
 * that a load would not act on (a candidate that loses the choice), never 0 for one it
 * would. Script rule files, loaded on a script's first check, are not looked at. */
ZARN_API int zarn_rule_files_changed(const global_copy_args *args);
/* Loads the rule set again, as zarn_make_global_copy chooses it, but keeps the rule set in
 * use until its successor is read and checked: results 0 (the new rule set is in use) and
 * 1 to 4 as for zarn_make_global_copy, except that after a failure the earlier rule set,
 * whitelist and script rules are all still in place, unchanged. While both are held the
 * process holds two rule sets; a new mmap dump whose recorded address the mapped rule set in
 * use occupies is read from its plain rules file instead. The file status that
 * zarn_rule_files_changed compares against is taken at the start of every call, so a
 * failed reload is not tried again until a file changes. Not to be called while a check
 * runs. */
ZARN_API int zarn_reload_global_copy(const global_copy_args *args);

/* ---- Rules whitelist ----------------------------------------------------------------- */

/* API version of the last whitelist file read (initially 3); tells the lookup the item layout. */
ZARN_VAR uint32_t wl_api_ver;
/* The whitelist image: the whole file is read into wl_buffer (wl_buffer_size bytes of
 * capacity) and the map values point into it. Initially the static area of 100000 bytes. */
ZARN_VAR uint8_t *wl_buffer;
ZARN_VAR uint64_t wl_buffer_size;
ZARN_VAR uint8_t wl_static_buffer[100000];
/* The global item (ids whitelisted for every script), and the item of the script now being
 * run (set with the current PHP file name), or null. */
ZARN_VAR const uint8_t *wl_global_item;
ZARN_VAR const uint8_t *wl_current_item;

/* Reads the whitelist file at path into m (keys: script names; values: addresses of
 * whitelist items in the image buffer). Writes a YAML-like listing to fd, or none when fd
 * is -1. A missing or damaged file loads nothing further; nothing is reported. */
ZARN_API void zarn_read_whitelist_from_file2(map *m, const char *path, int fd);
/* The same without a listing: 0 when the file cannot be opened, else the result of closing it. */
ZARN_API int zarn_read_whitelist_from_file(map *m, const char *path);
/* Empties and releases m and clears wl_global_item; nothing for null or an all-zero map. */
ZARN_API void zarn_free_rules_whitelist(map *m);
/* Returns the image buffer to the static area when it is a heap buffer. */
ZARN_API void zarn_free_wl_buffer(void);
/* qsort comparator over two u32 ids, for descending order: 1 when *a < *b, -1 when *a > *b. */
ZARN_API int zarn_wl_item_comp(const void *a, const void *b);
/* 1 when the rule (low 32 bits of its id) is whitelisted for the current script, else 0. */
ZARN_API int zarn_is_file_white_listed(uint32_t rule_id);

/* ---- pd database --------------------------------------------------------------------- */

/* The two candidate files (not copied); initially the versioned and the default ".rules.v2". */
ZARN_VAR const char *v2_database_paths[2];
/* The mapping of the loaded database (read-only), its length, the descriptor it was mapped
 * from (-1 when none) and the one Hyperscan scratch space sized for all its databases. */
ZARN_VAR const uint8_t *pd_database_map;
ZARN_VAR uint64_t pd_database_len;
ZARN_VAR int pd_database_fd;
ZARN_VAR struct hs_scratch *pd_database_scratch;

/* Enumeration callback: the function's name (null when the record has none), a pointer to
 * its func_dict value (null for the pd database), flag a (the function has a letter),
 * flag b (bit 0 of its flags), and the function record (null for the rules file). */
typedef void (*zarn_func_callback)(const char *name, const void *value, int a, int b, const void *record);

/* Replaces the first and/or second candidate path; null leaves that one unchanged. */
ZARN_API void zarn_pd_set_v2_database_paths(const char *first, const char *second);
/* Chooses, maps and checks the database and allocates scratch space: 1 when a database is
 * mapped, 0 when none could be loaded. A damaged file is refused whole (0, nothing mapped),
 * and so is one for which the scratch space cannot be allocated. */
ZARN_API int zarn_pd_database_init(void);
/* Releases scratch, mapping and descriptor and resets them to their initial values. */
ZARN_API void zarn_pd_database_deinit(void);
/* The pd database's signature (sign-extended) when one is mapped, else the rule set's
 * db_sig when one is loaded, else 0. */
ZARN_API int64_t zarn_get_current_db_sig(void);
ZARN_API void zarn_set_database_version(int version);
ZARN_API int zarn_get_database_version(void);
/* Writes the three info bytes of a function record (letter, "d" or "0", 0x30 + 16 n) to
 * out, without a terminator. */
ZARN_API void zarn_pd_database_make_info(const void *record, char *out);
/* Calls callback for the fopen record and then every other function record: 1, or 0 (and
 * no call) when no database is mapped. */
ZARN_API int zarn_pd_database_func_foreach(zarn_func_callback callback);

/* The ids of the groups of the loaded rule set that are not checked always (from the pd
 * database when it is in use, else from the rules file), distinct and ascending: the group
 * keys that together check every group. Writes at most capacity ids and returns how many it
 * wrote, or -1 when there are more than capacity (ask again with more room); 0 with nothing
 * loaded. */
ZARN_API int32_t zarn_rule_set_group_ids(uint32_t *ids, int32_t capacity);

/* One line naming the root in force and every file a load of the rule set tries (the pd
 * database candidates, the rules files and their mmap dumps, the lock file), each with what
 * is there: missing, not a regular file, unreadable, present but refused, in use. For the
 * message of a caller that could not load a rule set. Writes at most size bytes (always
 * NUL-terminated when size > 0) and returns the length written. */
ZARN_API int zarn_describe_rule_files(char *out, size_t size);

/* ---- Script rules -------------------------------------------------------------------- */

/* The rules of one script rule file: its first rule (a rule record in region) and the
 * region with its release. */
typedef struct script_rule_set {
    const uint8_t *first_rule;
    void *region;
    void (*release)(void *region);
} script_rule_set;

/* The loaded script index region and its release, and the index map inside it. */
ZARN_VAR void *script_index_region;
ZARN_VAR void (*script_index_release)(void *region);
ZARN_VAR map *script_index;
/* Per-key cache: a script_rule_set pointer, or all ones for a key without rules. */
ZARN_VAR map script_rules_cache;

/* Loads the script index (mmap dump preferred, then the plain dump). */
ZARN_API void zarn_load_script_rules(void);
/* The rule set of key (a script path or "*"), or null. source is the caller's pointer to the
 * name; a repeated call with the same pointer answers from a memo without reading key. */
ZARN_API script_rule_set *zarn_get_script_rules(const char *key, const void *source);
/* Releases every cached rule set, empties the cache and clears the memos. */
ZARN_API void zarn_reset_script_rules(void);
ZARN_API void zarn_free_queue(void);

/* ---- Counts of the loaded rule set ---------------------------------------------------- */

/* What the loaded rule set holds, for tools that show it. */
typedef struct zarn_rule_counts {
    uint32_t rules;    /* rules of the rules file, or distinct rule ids of the pd database */
    uint32_t entries;  /* candidate entries of the pd database (a rule may have several); 0
                        * for a rules file */
    uint32_t groups;   /* groups of the rules file, or distinct groups the pd candidates name */
    uint32_t records;  /* function records of the pd database, each once (the request-start
                        * record is none); 0 for a rules file */
} zarn_rule_counts;

/* Counts the rule set in use into *out: 1, or 0 (all zero) when nothing is loaded, or -1 (all
 * zero) when memory for counting distinct ids ran out. */
ZARN_API int zarn_rule_set_counts(zarn_rule_counts *out);

#endif
