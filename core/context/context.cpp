// Request context: internal configuration, environment lookup, malware directory, the current
// PHP file name and the test mode.
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/context/current_script.h"
#include "core/foundation/loadstore.h"
#include "core/foundation/regular_file.h"
#include "core/rules/rule_records.h"
#include "zarn/context.h"
#include "zarn/rules.h"

map internal_config;

char cur_php_fname[4096];
uint64_t cur_php_fname_len = 0;
const char *cur_php_fname_source = nullptr;

static int test_env_enabled = 0;

enum { CONFIG_LINE_SIZE = 30000, FNAME_MAX_CHARS = sizeof cur_php_fname - 1 };

// ---- Internal configuration -------------------------------------------------------------

// Stores one "key = value" line; lines without '=' and lines whose trimmed copies cannot be
// made are dropped. The line is the caller's scratch buffer and is changed.
static void config_take_line(char *line)
{
    if (line[0] == '\0' || line[0] == '\n')
        return;
    char *eq = strchr(line, '=');
    if (!eq)
        return;
    *eq = '\0';
    char *key = zarn_my_strtrim(line);
    char *value = zarn_my_strtrim(eq + 1);
    if (key && value) {
        // An existing value is copied over in place by map_set_, which needs the new one to
        // fit; removing first lets any length replace it.
        map_remove_(&internal_config, key);
        size_t size = strlen(value) + 1;
        if (size <= (size_t)INT32_MAX)
            (void)map_set_(&internal_config, key, value, (int32_t)size);
    }
    free(key);
    free(value);
}

ZARN_API int zarn_read_internal_config(const char *path)
{
    zarn_free_internal_config();
    if (!path)
        return 0;
    // Only a regular file is read: a device or a FIFO named here (by mistake or on purpose)
    // would hang the process at start or never end a line. Such a path is taken like one
    // that cannot be opened.
    int fd = zarn_open_regular(path);
    if (fd < 0)
        return 0;
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return 0;
    }
    static char line[CONFIG_LINE_SIZE];
    bool read_any = false;
    for (;;) {
        memset(line, 0, sizeof line);
        if (!fgets(line, sizeof line, f))
            break;
        read_any = true;
        config_take_line(line);
    }
    // fgets ends on a read error as on the end of the file. An error on the first read (a
    // directory, say) is a file that cannot be read, like one that cannot be opened; after
    // that the lines past the error are missing, and the caller is told.
    bool read_failed = ferror(f) != 0 && read_any;
    int closed = fclose(f);
    return closed == 0 && !read_failed ? 0 : -1;
}

ZARN_API void zarn_free_internal_config(void)
{
    uint8_t zero[sizeof internal_config] = {0};
    if (memcmp(&internal_config, zero, sizeof zero) != 0)
        map_deinit_(&internal_config);
}

ZARN_API const char *zarn_get_config_key(const char *key)
{
    if (!key)
        return nullptr;
    return static_cast<const char *>(map_get_(&internal_config, key));
}

// ---- Environment ------------------------------------------------------------------------

static char *copy_text(const char *text)
{
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

// Only values that cannot carry paths, quotes or shell syntax are taken from the environment.
static bool env_value_is_plain(const char *value)
{
    for (const char *p = value; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

ZARN_API char *zarn_getenv(const char *name, const char *default_value)
{
    if (!name || !name[0])
        return nullptr;
    const char *value = getenv(name);
    if (value && value[0] && env_value_is_plain(value))
        return copy_text(value);
    if (!default_value || !default_value[0])
        return nullptr;
    return copy_text(default_value);
}

// ---- Malware directory ------------------------------------------------------------------

ZARN_API void zarn_set_malware_directory_config(const char *path)
{
    malware_directory = path;
    if (malware_directory_fd >= 0)
        close(malware_directory_fd);
    malware_directory_fd = -1;
    if (!path || !path[0])
        return;
    // Close-on-exec: a program the PHP worker starts must not inherit the marks directory.
    malware_directory_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// ---- Current PHP file name --------------------------------------------------------------

static bool in_suffix_set(char c)
{
    return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9');
}

ZARN_API void zarn_extract_correct_php_script_name(char *name)
{
    if (!name)
        return;
    char *colon = strchr(name, ':');
    if (!colon)
        return;
    *colon = '\0';
    size_t len = (size_t)(colon - name);
    if (len == 0 || !in_suffix_set(name[len - 1]))
        return;
    size_t run = len;  // index where the trailing run of the set begins
    while (run > 0 && in_suffix_set(name[run - 1]))
        run--;
    if (run == 0)
        return;
    if (name[run] == '(')
        name[run] = '\0';
}

static void clear_cur_php_fname(void)
{
    cur_php_fname[0] = '\0';
    cur_php_fname_len = 0;
    cur_php_fname_source = nullptr;
    wl_current_item = nullptr;
}

// The whitelist item of the current name: map values are the addresses of items inside the
// whitelist image.
static const uint8_t *whitelist_item_of_current(const map *wl_map)
{
    if (!wl_map) {
        if (!global_copy)
            return nullptr;
        wl_map = as_map(global_copy_root_rules_whitelist(static_cast<const uint8_t *>(global_copy)));
    }
    const uint8_t *value = static_cast<const uint8_t *>(map_get_(wl_map, cur_php_fname));
    return value ? static_cast<const uint8_t *>(load_ptr(value)) : nullptr;
}

ZARN_API void zarn_set_cur_php_fname(const char *name, const map *wl_map, int force)
{
    if (!name) {
        clear_cur_php_fname();
        return;
    }
    if (name[0] == '[') {
        // Placeholders such as "[no active file]" name no file.
        if (force && cur_php_fname[0])
            clear_cur_php_fname();
        return;
    }
    if (!force && strcmp(name, cur_php_fname) == 0)
        return;
    cur_php_fname_source = name;
    // The caller may hand back our own buffer (zarn_get_cur_php_fname), so the copy may overlap.
    size_t n = strnlen(name, FNAME_MAX_CHARS);
    memmove(cur_php_fname, name, n);
    cur_php_fname[n] = '\0';
    zarn_extract_correct_php_script_name(cur_php_fname);
    cur_php_fname_len = strlen(cur_php_fname);
    wl_current_item = whitelist_item_of_current(wl_map);
}

ZARN_API void zarn_free_cur_php_fname(void)
{
    cur_php_fname[0] = '\0';
    cur_php_fname_len = 0;
    cur_php_fname_source = nullptr;
}

ZARN_API char *zarn_get_cur_php_fname(void)
{
    return cur_php_fname;
}

// ---- Test mode --------------------------------------------------------------------------

ZARN_API void zarn_check_test_enabled(void)
{
    test_env_enabled = 0;
}

ZARN_API int zarn_is_test_env_enabled(void)
{
    return test_env_enabled;
}

void zarn_cur_script_dir(char out[ZARN_PATH_MAX], int empty_without_slash)
{
    size_t n = strnlen(cur_php_fname, sizeof cur_php_fname);
    size_t cut = n;
    while (cut > 0 && cur_php_fname[cut - 1] != '/')
        cut--;
    if (cut == 0 && empty_without_slash) {
        out[0] = '\0';
        return;
    }
    if (cut <= 1) {
        out[0] = '/';
        out[1] = '\0';
        return;
    }
    memcpy(out, cur_php_fname, cut - 1);
    out[cut - 1] = '\0';
}
