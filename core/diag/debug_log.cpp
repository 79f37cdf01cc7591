// The debug log, the dictionary listings and the RCE logger mode.
#include "zarn/debug_log.h"

#include "core/context/param_access.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/rules/rule_records.h"
#include "zarn/foundation.h"
#include "zarn/rules.h"

thread_local int32_t rce_log_mode = 0;

namespace {

// Sizes of the stack buffers: the file name and the formatted message (each keeps a NUL).
constexpr size_t kLogNameSize = 4096;
constexpr size_t kLogMessageSize = 16000;
constexpr int32_t kParamsLogged = 10;

// Opens the log for one message. The log may sit in a directory other users can write to
// (/tmp), and it carries parameters of the application's calls, so:
// - created 0600, readable by this user alone;
// - a symlink planted at the name is not followed (O_NOFOLLOW), and only a regular file
//   that this user owns is appended to: never another user's file, a FIFO or a device;
// - close-on-exec: another thread may fork and exec while the file is open, and the
//   program it starts must not inherit the log.
// Null when the log cannot be used; the message is then lost, as with any failing open.
FILE *debug_log_open(const char *name)
{
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "a");
    if (!file)
        close(fd);
    return file;
}

// The caller's format and its arguments, as vprintf takes them.
__attribute__((format(printf, 3, 0))) int debug_log_write(const char *base_path, int mode, const char *format, va_list args)
{
    // Without a base path the name would become "(null).pid" in whatever directory the
    // process runs in; without a format there is no message.
    if (!base_path || !format)
        return 0;
    char name[kLogNameSize];
    snprintf(name, sizeof name, "%s.%d", base_path, (int)getpid());
    FILE *file = debug_log_open(name);
    if (!file)
        return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    char message[kLogMessageSize];
    vsnprintf(message, sizeof message, format, args);
    if (mode == 1)
        fprintf(file, "[%lld.%lld] %s\n", (long long)now.tv_sec, (long long)(now.tv_usec / 1000), message);
    else if (mode == 2)
        fprintf(file, "[%lld.%lld] %s", (long long)now.tv_sec, (long long)(now.tv_usec / 1000), message);
    else
        fprintf(file, "%s%s", message, mode == 0 ? "" : "\n");
    fclose(file);
    return 0;
}

// One mode-0 piece, without handing a caller's text to the formatter as a format.
void debug_log_piece(const char *base_path, const char *text, int len)
{
    zarn_write_debug_log(base_path, 0, "%.*s,", len, text);
}

void debug_log_params_head(const char *base_path, const char *func_name)
{
    zarn_write_debug_log(base_path, 2, "FUNC PARAMS %s:", func_name ? func_name : "");
}

void debug_log_params_end(const char *base_path)
{
    zarn_write_debug_log(base_path, 3, "%s", "");
}

// The function dictionary of the loaded rule set, or null while none from a rules file is
// loaded (nothing loaded, or the pd database in use).
const uint8_t *listing_root()
{
    if (!global_copy || !global_func_dict)
        return nullptr;
    return global_copy;
}

}  // namespace

// The public form carries no format attribute (the line end of a parameter line is an empty
// format, which -Wformat-zero-length would turn into an error in callers' -Werror builds), so
// the format it passes on is not a literal by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
ZARN_API int zarn_write_debug_log(const char *base_path, int mode, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    debug_log_write(base_path, mode, format, args);
    va_end(args);
    return 0;
}
#pragma GCC diagnostic pop

ZARN_API void zarn_print_params(const func_params *list, const char *func_name, const char *base_path)
{
    if (!list || !base_path)
        return;
    debug_log_params_head(base_path, func_name);
    for (const func_param *p = list->first; p; p = p->next) {
        const char *text = p->text ? p->text : "";
        debug_log_piece(base_path, text, (int)strlen(text));
    }
    debug_log_params_end(base_path);
}

ZARN_API void zarn_print_params_new(const char *func_name, const char *base_path)
{
    int32_t count = param_count;
    if (!base_path || count <= 0)
        return;
    if (count > kParamsLogged)
        count = kParamsLogged;
    debug_log_params_head(base_path, func_name);
    // The value is the text of the value area; the bound keeps the read inside the buffer
    // even when the area holds no NUL.
    for (int32_t i = 0; i < count; i++)
        debug_log_piece(base_path, zarn_param_value(i), (int)ZARN_PARAM_VALUE_AREA);
    debug_log_params_end(base_path);
}

ZARN_API void zarn_print_func_dict_letter(void)
{
    const uint8_t *root = listing_root();
    if (!root)
        return;
    const map *funcs = global_func_dict;
    const map *letters = as_map(global_copy_root_letter_dict(root));
    map_iter it = map_iter_();
    for (const char *name = map_next_(funcs, &it); name; name = map_next_(funcs, &it)) {
        const unsigned char *info = (const unsigned char *)map_value_(&it);
        printf("%c\t%s\n", info[0], name);
    }
    it = map_iter_();
    for (const char *letter = map_next_(letters, &it); letter; letter = map_next_(letters, &it)) {
        if (letter[0] == '\0' || letter[1] != '\0')
            continue;
        const char *name = (const char *)map_value_(&it);
        if (!map_get_(funcs, name))
            printf("%c\t%s\n", letter[0], name);
    }
}

ZARN_API void zarn_print_func_dict(void)
{
    const uint8_t *root = listing_root();
    if (!root)
        return;
    const map *funcs = global_func_dict;
    const map *letters = as_map(global_copy_root_letter_dict(root));
    unsigned char seen[256];
    memset(seen, 0, sizeof seen);
    map_iter it = map_iter_();
    for (const char *name = map_next_(funcs, &it); name; name = map_next_(funcs, &it)) {
        unsigned char letter = ((const unsigned char *)map_value_(&it))[0];
        if (seen[letter])
            continue;
        seen[letter] = 1;
        const char key[2] = {(char)letter, '\0'};
        const char *named = (const char *)map_get_(letters, key);
        printf("%c\t%s\n", letter, named ? named : name);
    }
}

ZARN_API void zarn_print_groups_dict(void)
{
    const uint8_t *root = listing_root();
    if (!root)
        return;
    for (const uint8_t *g = global_copy_root_groups(root); g; g = rule_group_next(g)) {
        if (!rule_group_always(g))
            continue;
        const char *name = rule_group_name(g);
        printf("%d\t%s\n", (int)rule_group_id(g), name ? name : "");
    }
}

ZARN_API void zarn_set_logger_rce(void)
{
    rce_log_mode = 1;
}

ZARN_API void zarn_reset_logger_rce(void)
{
    rce_log_mode = 0;
}

ZARN_API int zarn_is_rce_logger_log_mode(void)
{
    return rce_log_mode == 1 ? 1 : 0;
}
