// Loading the rule set (rules file, mmap dump or pd database) and releasing it.
//
// Sources, in the order they are tried:
//   1. a rules file the caller names (plain dump format), read under the shared lock;
//   2. the pd database, which replaces the rule set from rules files altogether;
//   3. the standard rules files: the versioned and the default generation, each a plain
//      rules file with an optional mmap dump beside it. The mmap dump is mapped when it is not
//      older than its rules file; otherwise the rules file is read under the shared lock.
//
// A loaded rule set is replaced only once its successor is in hand: a load that fails before
// anything new was read (codes 1 and 4) leaves the earlier rule set in place; a load that
// fails afterwards (codes 2 and 3) leaves nothing loaded.
#include <fcntl.h>
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/settings.h"
#include "core/rules/file_status.h"
#include "core/rules/pd_database.h"
#include "core/rules/region_check.h"
#include "core/rules/rule_loader.h"
#include "core/rules/rule_state.h"
#include "shared-storage/dumper/dump_key.h"
#include "zarn/brp.h"

namespace {

// A region in hand before it is installed, with the function that releases it.
struct loaded_region {
    void *region;
    void (*release)(void *region);
};

// Opens the lock file read-only (close-on-exec, so a child started while it is held does not
// keep the lock alive) and waits for a shared record lock over the whole file. Returns the
// descriptor, or -1 when the file cannot be opened (*lock_failed = 0) or locked
// (*lock_failed = 1; the descriptor is closed).
int loader_take_shared_lock(int *lock_failed)
{
    char path[ZARN_PATH_MAX];
    *lock_failed = 0;
    if (zarn_settings_path(ZARN_PATH_LOCK_FILE, path) < 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however long it becomes
    if (fcntl(fd, F_SETLKW, &fl) != 0) {
        close(fd);
        *lock_failed = 1;
        return -1;
    }
    return fd;
}

// Reads a plain rules file; null when it is missing or damaged.
void *loader_read_plain(const char *path)
{
    return brp_restore_dump(path, brp_dump_scramble_key);
}

// The root of a region (its numbered pointer 0), or null.
uint8_t *loader_region_root(void *region)
{
    return (uint8_t *)brp_get_pointer_with_number(region, 0);
}

// Whether the application name may be part of a file name in the applications directory.
// A name that could leave the directory (a "/" or "..") would let the name choose any file on
// the system as the whitelist, and a whitelist can silence every rule.
bool loader_app_name_usable(const char *name)
{
    return strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

// Empties root's rules_whitelist and reads the whitelist the arguments select into it. A
// missing or damaged file simply leaves the map empty.
void loader_read_whitelist(uint8_t *root, const global_copy_args *args)
{
    uint8_t *wl = global_copy_root_rules_whitelist(root);
    memset(wl, 0, ZARN_MAP_RECORD_SIZE);
    char path[ZARN_PATH_MAX];
    if (!loader_whitelist_path(args, path))
        return;
    zarn_read_whitelist_from_file2(as_map(wl), path, -1);
}

void loader_fix_pattern(const uint8_t *code, const uint8_t *extra)
{
    // Converts a pattern compiled on a host of the other byte order. For a pattern already in
    // this host's order the conversion would only store the pattern's character tables
    // pointer, which the load-time check has found null already; skipping that write keeps
    // the pages of a mapped dump shared with every other process that maps it (a write to a
    // private mapping copies the page). A failure shows up when the pattern is run.
    size_t size = 0;
    if (pcre_fullinfo((const pcre *)code, nullptr, PCRE_INFO_SIZE, &size) != PCRE_ERROR_BADENDIANNESS)
        return;
    (void)pcre_pattern_to_host_byte_order((pcre *)code, (pcre_extra *)extra, nullptr);
}

void loader_fix_compiled_regex(const uint8_t *crx)
{
    if (compiled_regex_code_len(crx) > 0)
        loader_fix_pattern(compiled_regex_code(crx), compiled_regex_extra(crx));
}

void loader_fix_matcher(const uint8_t *matcher)
{
    if (arg_matcher_kind(matcher) == 2)
        loader_fix_compiled_regex(arg_matcher_regex(matcher));
}

// The main patterns of every false-positive rule of a table, list by list.
void loader_fix_fp_table(const uint8_t *table)
{
    int32_t count = fp_table_list_count(table);
    if (count <= 0 || fp_table_lists(table) == nullptr)
        return;
    for (int32_t i = 0; i < count; i++)
        for (const uint8_t *r = fp_table_list(table, i); r; r = rule_next(r))
            loader_fix_compiled_regex(rule_main_regex(r));
}

// Brings every compiled pattern that the rules-file matching runs into the host byte order,
// in a fixed order: parameter patterns, then per rule its main pattern, its argument
// patterns and its own false-positive rules, then the global false-positive rules.
void loader_fix_byte_order(const uint8_t *root)
{
    for (const uint8_t *p = global_copy_root_param_regexes(root); p; p = param_regex_next(p))
        if (param_regex_code_len(p) > 0)
            loader_fix_pattern(param_regex_code(p), param_regex_extra(p));
    for (const uint8_t *r = global_copy_root_rules(root); r; r = rule_next(r)) {
        loader_fix_compiled_regex(rule_main_regex(r));
        loader_fix_matcher(rule_args_matcher(r));
        loader_fix_matcher(rule_arg0_matcher(r));
        loader_fix_matcher(rule_arg1_matcher(r));
        loader_fix_fp_table(rule_fp_table(r));
    }
    loader_fix_fp_table(global_copy_root_fp_table(root));
}

// Reads a plain rules file under the shared lock. Returns 0 with the region in *out, 1 when
// the lock file cannot be opened, 4 when it cannot be locked, 2 when the read fails.
int loader_read_locked(const char *path, loaded_region *out)
{
    int lock_failed = 0;
    int fd = loader_take_shared_lock(&lock_failed);
    if (fd < 0)
        return lock_failed ? 4 : 1;
    out->region = loader_read_plain(path);
    out->release = free;
    close(fd);  // closing the descriptor releases the lock
    return out->region ? 0 : 2;
}

// Checks a region before anything follows its pointers: 0 with its root in *root, 3 when it
// has no root, 2 when a pointer reachable from the root leaves the region.
int loader_check_region(void *region, uint8_t **root)
{
    *root = loader_region_root(region);
    if (!*root)
        return 3;
    return rules_check_global_copy(region, *root) == 0 ? 0 : 2;
}

// Maps the mmap dump at path and checks it. A dump that cannot be mapped or whose pointers
// leave the region is released and gives false, so that the caller reads the rules file
// instead; a dump without a root is kept (the install step refuses it).
bool loader_map_dump(const char *path, loaded_region *out)
{
    void (*release)(void *) = nullptr;
    void *region = brp_restore_mmap_dump(path, &release);
    if (!region)
        return false;
    uint8_t *root = loader_region_root(region);
    if (root && rules_check_global_copy(region, root) != 0) {
        release(region);
        return false;
    }
    out->region = region;
    out->release = release;
    return true;
}

// Whole-second modification time of path; false when it has no status.
bool loader_mtime(const char *path, time_t *mtime)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    *mtime = st.st_mtim.tv_sec;
    return true;
}

// Gets the region of the standard rules files: 0 with the region in *out, or 2. The chosen
// rules file's path goes to chosen as soon as it is chosen.
int loader_standard_region(loaded_region *out, char chosen[ZARN_PATH_MAX])
{
    char versioned[ZARN_PATH_MAX], deflt[ZARN_PATH_MAX];
    char versioned_dump[ZARN_PATH_MAX], deflt_dump[ZARN_PATH_MAX];
    if (zarn_settings_path(ZARN_PATH_RULES_VERSIONED, versioned) < 0 ||
        zarn_settings_path(ZARN_PATH_RULES_DEFAULT, deflt) < 0 ||
        zarn_settings_path(ZARN_PATH_RULESDUMP_VERSIONED, versioned_dump) < 0 ||
        zarn_settings_path(ZARN_PATH_RULESDUMP_DEFAULT, deflt_dump) < 0)
        return 2;

    // The choice goes by the files' status alone, without opening them.
    time_t vtime = 0, dtime = 0;
    bool have_v = loader_mtime(versioned, &vtime);
    bool have_d = loader_mtime(deflt, &dtime);
    if (!have_v && !have_d)
        return 2;
    bool take_v = have_v && (!have_d || vtime >= dtime);
    const char *rules = take_v ? versioned : deflt;
    const char *dump = take_v ? versioned_dump : deflt_dump;
    memcpy(chosen, rules, strlen(rules) + 1);

    time_t rules_time = 0, dump_time = 0;
    bool have_dump = loader_mtime(dump, &dump_time);
    if (!loader_mtime(rules, &rules_time))
        return 2;  // also when its mmap dump is there: the dump alone is not trusted
    if (have_dump && dump_time >= rules_time && loader_map_dump(dump, out))
        return 0;
    return loader_read_locked(rules, out) == 0 ? 0 : 2;
}

}  // namespace

bool loader_whitelist_path(const global_copy_args *args, char out[ZARN_PATH_MAX])
{
    const char *name = args ? args->app_name : nullptr;
    if (name && !(name[0] == '-' && name[1] == '1') && loader_app_name_usable(name)) {
        char dir[ZARN_PATH_MAX];
        if (zarn_settings_path(ZARN_DIR_APPLICATIONS, dir) < 0)
            return false;
        // A longer result is cut to the buffer, like every path of the library.
        return snprintf(out, ZARN_PATH_MAX, "%s%s_rules_whitelist", dir, name) >= 0;
    }
    return zarn_settings_path(ZARN_PATH_RULES_WHITELIST, out) >= 0;
}

namespace {

// The status of the files of the last load or reload, taken before it read them, and the
// one being taken now; set once anything was loaded or tried.
file_status_set files_loaded;
file_status_set files_now;
bool files_loaded_set = false;

void loader_record_files(const global_copy_args *args)
{
    file_status_take(args, &files_loaded);
    files_loaded_set = true;
}

// Installs a region that passed loader_check_region as the rule set; the earlier rule set
// was released.
void loader_install_region(const loaded_region *got, uint8_t *root, const global_copy_args *args)
{
    global_copy_region = got->region;
    global_copy_release = got->release;
    global_copy = root;
    rules_state_set_shortcuts(root);
    // The stored map describes nodes in the writer's heap; only this process's reading
    // may fill it.
    loader_read_whitelist(root, args);
    global_fp_table = global_copy_root_fp_table(root);
    loader_fix_byte_order(root);
    zarn_load_script_rules();
}

// Makes the pd database current (database_version 1, the empty root with the whitelist).
void loader_install_pd(const global_copy_args *args)
{
    database_version = 1;
    global_copy = (uint8_t *)&empty_root;
    rules_state_clear_shortcuts();
    loader_read_whitelist(global_copy, args);
    zarn_load_script_rules();
}

}  // namespace

ZARN_API int zarn_make_global_copy(const global_copy_args *args)
{
    // Taken before any file is read: a file replaced during the load then differs from what
    // was recorded, and the next look at the files sees it.
    loader_record_files(args);
    database_version = 0;
    loaded_region got = {nullptr, nullptr};

    if (args && args->rules_path) {
        int rc = loader_read_locked(args->rules_path, &got);
        if (rc == 1 || rc == 4)
            return rc;
        zarn_free_global_copy();
        if (rc != 0)
            return 2;
    } else {
        // Every outcome from here on replaces or ends the earlier state, so it is released
        // first. That also frees the address of an earlier mapped dump for its successor and
        // lets the pd database start from its initial state.
        zarn_free_global_copy();
        if (zarn_pd_database_init() != 0) {
            loader_install_pd(args);
            return 0;
        }
        if (loader_standard_region(&got, current_db_path) != 0) {
            zarn_free_global_copy();
            return 2;
        }
    }

    uint8_t *root = nullptr;
    int rc = loader_check_region(got.region, &root);
    if (rc != 0) {
        got.release(got.region);
        zarn_free_global_copy();
        return rc;
    }

    loader_install_region(&got, root, args);
    return 0;
}

ZARN_API int zarn_rule_files_changed(const global_copy_args *args)
{
    if (!files_loaded_set)
        return 1;
    file_status_take(args, &files_now);
    return file_status_differ(&files_now, &files_loaded);
}

ZARN_API int zarn_reload_global_copy(const global_copy_args *args)
{
    loader_record_files(args);
    char chosen[ZARN_PATH_MAX];
    chosen[0] = '\0';

    // Everything that can fail happens before the rule set in use is touched: the new files
    // are mapped or read and checked beside it.
    pd_staged pd;
    loaded_region got = {nullptr, nullptr};
    uint8_t *root = nullptr;
    bool use_pd = false;
    if (args && args->rules_path) {
        int rc = loader_read_locked(args->rules_path, &got);
        if (rc != 0)
            return rc;
    } else if (pd_database_stage(&pd)) {
        use_pd = true;
    } else if (loader_standard_region(&got, chosen) != 0) {
        return 2;
    }
    if (!use_pd) {
        int rc = loader_check_region(got.region, &root);
        if (rc != 0) {
            got.release(got.region);
            return rc;
        }
    }

    zarn_free_global_copy();
    database_version = 0;
    if (use_pd) {
        memcpy(current_db_path, pd.path, strlen(pd.path) + 1);
        pd_database_install(&pd);
        loader_install_pd(args);
        return 0;
    }
    if (chosen[0])
        memcpy(current_db_path, chosen, strlen(chosen) + 1);
    loader_install_region(&got, root, args);
    return 0;
}

ZARN_API void zarn_free_global_copy(void)
{
    if (global_copy) {
        map *wl = as_map(global_copy_root_rules_whitelist(global_copy));
        zarn_free_rules_whitelist(wl);
        static const uint8_t zero_map[ZARN_MAP_RECORD_SIZE] = {0};
        if (memcmp(wl, zero_map, sizeof zero_map) != 0)
            map_deinit_(wl);
        memset(global_copy, 0, sizeof(struct global_copy_root));
        global_copy = nullptr;
    }
    if (global_copy_region) {
        global_copy_release(global_copy_region);
        global_copy_region = nullptr;
    }
    zarn_reset_script_rules();
    if (script_index_region && script_index_release)
        script_index_release(script_index_region);
    script_index_region = nullptr;
    script_index_release = nullptr;
    script_index = nullptr;
    zarn_pd_database_deinit();
    rules_state_clear_shortcuts();
}

ZARN_API const char *zarn_get_current_db_path(void)
{
    return current_db_path;
}
