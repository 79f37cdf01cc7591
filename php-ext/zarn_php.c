/* The zarn PHP extension: loads the rule set once per process, hooks the functions the rule
 * set names, and asks the library about every hooked call and every request start.
 *
 * Process start (MINIT): settings, rule set, exclude list, internal configuration, marks
 * directory; every hooked internal function gets our handler in place of its own (the
 * original is kept). include, require and eval, which are not functions, are judged where
 * PHP compiles what they bring in (zend_compile_file, zend_compile_string), hooks put in place
 * at a process's first request so that they lie above opcache's.
 *
 * Request start (RINIT): the server variables, then the library's request start (the main
 * script as the current PHP file, the request-start check). Each hooked call: the
 * parameters, then the library's call path (the running file, the letter queue, the
 * parameter check, the check of the active rule source under each group key).
 *
 * The library's state is process-wide and unlocked, so the extension works in NTS builds
 * only (one request at a time per process). */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "main/fopen_wrappers.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zarn/context.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/detect.h"
#include "zarn/environment.h"
#include "zarn/events.h"
#include "zarn/exclude.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

#include "zarn_php.h"

#ifdef ZTS
#error "the zarn extension keeps the library's process-wide state and needs a non-thread-safe PHP"
#endif

/* ---- Settings ---------------------------------------------------------------------------- *
 * Every setting is checked when PHP starts: a value that cannot be used is said once, in
 * PHP's log, naming the setting and the value, and the value that protects is used in its
 * place (block mode, every group, level 0). A php-fpm pool's own values (php_value,
 * php_admin_value) reach the module in that pool's workers, after the rule set was loaded
 * by the master: the ones that only decide what is checked take effect there; the ones that
 * decide what is loaded and hooked (enabled, root, app) are refused with a warning. */

static ZEND_INI_MH(zarn_php_on_update);

PHP_INI_BEGIN()
PHP_INI_ENTRY("zarn.enabled", "1", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.mode", "block", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.root", "", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.app", "", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.count", "0", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.debug_log", "", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.marks_dir", "", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.config", "", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.groups", "", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.level", "0", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.jit", "1", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.fail_closed", "0", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.reload_interval", "5", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.event_log", "", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.event_log_requests", "0", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.event_log_field_max", "256", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.record", "", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.record_every", "100", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.record_hits_only", "0", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_ENTRY("zarn.record_param_max", "4096", PHP_INI_SYSTEM, zarn_php_on_update)
PHP_INI_END()

/* Group keys a setting may list. */
#define ZARN_PHP_MAX_KEYS 256
#define ZARN_PHP_MAX_PARAMS 10
/* Distinct file names remembered per process before the memory is started afresh. */
#define ZARN_PHP_MAX_NAMES 65536

/* One hooked function, method of an internal class ("Class::method", any case) or language
 * construct. */
typedef struct zarn_hook {
    char *name;                     /* malloc copy */
    const void *record;             /* pd function record; null with a rules file */
    char info[3];                   /* letter, "d" or "0", parameter-flags character */
    zend_internal_function *fn;     /* null for include, require and eval */
    zif_handler original;
    zend_class_entry *ce;           /* the class a method hook names */
} zarn_hook;

/* Process-wide state of the extension (NTS: one request at a time). */
static struct {
    int enabled;                   /* zarn.enabled */
    int loaded;                    /* a rule set is loaded and the hooks are in place */
    int load_code;                 /* zarn_make_global_copy's result */
    int started;                   /* MINIT is done: later setting changes come from a pool */
    int block;                     /* zarn.mode = block */
    int count;
    int level;
    int fail_closed;               /* refuse requests while no rule set is loaded */
    int refuse_request;            /* this request is refused (fail_closed) */
    int32_t keys[ZARN_PHP_MAX_KEYS];  /* the group keys checked, first hit wins */
    int key_count;
    int all_groups;                /* the keys are every group of the rule set */
    char *debug_log;               /* malloc copy or null */
    char *marks_dir;               /* malloc copy or null; the library keeps the pointer */
    char *unloaded_reason;         /* malloc copy: why no rule set is loaded, for phpinfo */
    int defer_warnings;            /* a pool's settings are being taken (see zarn_php_warn) */
    char *pending;                 /* malloc: warnings waiting for the first request */
    zarn_hook *hooks;
    size_t hook_count;
    size_t hook_capacity;
    size_t hooked_functions;       /* internal functions whose handler was replaced */
    zarn_hook *constructs[5];      /* eval, include, include_once, require, require_once */
    int resource;                  /* our slot in zend_internal_function.reserved */
    zend_op_array *(*previous_compile_file)(zend_file_handle *, int);
    zend_op_array *(*previous_compile_string)(zend_string *, const char *, zend_compile_position);
    int compile_hooked;            /* zarn_php_hook_compile ran in this process */
    HashTable names;               /* file name -> stable malloc copy (see zarn_php_file_name) */
    int names_ready;
    int request_blocked;           /* the request-start check asked to stop the request */
    int32_t request_rule;
    const char *request_message;
    struct timespec last_file_check;  /* when the rule files were last looked at (monotonic) */
    int file_checked;                 /* ... at all */
    uint64_t reloads;                 /* rule sets loaded again since startup */
} zp;

static zend_class_entry *zarn_php_blocked_ce;

/* ---- Small helpers ----------------------------------------------------------------------- */

static char *zarn_php_strdup_or_null(const char *s)
{
    if (!s || !*s)
        return NULL;
    size_t n = strlen(s);
    char *c = malloc(n + 1);
    if (c)
        memcpy(c, s, n + 1);
    return c;
}

/* One warning in PHP's log (error_log, or the server's log), with the zarn: prefix every line
 * of the module carries. */
static void zarn_php_warn(const char *format, ...) ZEND_ATTRIBUTE_FORMAT(printf, 1, 2);
static void zarn_php_warn(const char *format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    int n = snprintf(line, sizeof line, "zarn: ");
    vsnprintf(line + n, sizeof line - (size_t)n, format, args);
    va_end(args);
    if (zp.defer_warnings) {
        /* A pool's settings reach a worker before its own error_log may be in place: the
         * warnings wait for the worker's first request. */
        size_t have = zp.pending ? strlen(zp.pending) : 0, add = strlen(line);
        char *grown = realloc(zp.pending, have + add + 2);
        if (grown) {
            memcpy(grown + have, line, add);
            grown[have + add] = '\n';
            grown[have + add + 1] = '\0';
            zp.pending = grown;
        }
        return;
    }
    php_log_err(line);
}

void zarn_php_say(const char *format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    zarn_php_warn("%s", line);
}

/* The warnings a pool's settings gave, one log line each. */
static void zarn_php_flush_warnings(void)
{
    char *text = zp.pending;
    zp.pending = NULL;
    if (!text)
        return;
    for (char *line = text, *end; *line; line = end + 1) {
        end = strchr(line, '\n');
        *end = '\0';
        php_log_err(line);
    }
    free(text);
}

/* On/off settings: the words PHP itself takes for a flag, and the empty text php.ini makes
 * of Off. Anything else is no value: 1 when the text is one of them. */
static int zarn_php_parse_flag(const char *text, int *out)
{
    static const char *const on[] = {"1", "on", "yes", "true"};
    static const char *const off[] = {"", "0", "off", "no", "false", "none"};
    for (size_t i = 0; i < sizeof on / sizeof on[0]; ++i)
        if (strcasecmp(text, on[i]) == 0)
            return *out = 1, 1;
    for (size_t i = 0; i < sizeof off / sizeof off[0]; ++i)
        if (strcasecmp(text, off[i]) == 0)
            return *out = 0, 1;
    return 0;
}

/* A whole decimal number from 0 to INT_MAX, with white space around it. */
static int zarn_php_parse_count(const char *text, long *out)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return 0;
    errno = 0;
    char *end;
    long v = strtol(p, &end, 10);
    while (*end == ' ' || *end == '\t')
        ++end;
    if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX)
        return 0;
    *out = v;
    return 1;
}

/* zarn.level: a whole number, negative ones too (a lower level tests more rules: packs made
 * from the Core Rule Set give its paranoia levels above 1 negative levels). */
static int zarn_php_parse_level(const char *text, long *out)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    int negative = *p == '-';
    long v;
    if (!zarn_php_parse_count(negative ? p + 1 : p, &v))
        return 0;
    *out = negative ? -v : v;
    return 1;
}

/* zarn.groups: "" or "all" is every group of the rule set; otherwise group keys, comma
 * separated. 1 when the text is one of these. */
static int zarn_php_parse_groups(const char *text, int *keys, int *count, int *all)
{
    *count = 0;
    *all = 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '\0' || strcasecmp(p, "all") == 0) {
        *all = 1;
        return 1;
    }
    for (;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? (size_t)(comma - p) : strlen(p);
        char item[32];
        long v;
        if (len >= sizeof item || *count >= ZARN_PHP_MAX_KEYS)
            return 0;
        memcpy(item, p, len);
        item[len] = '\0';
        if (!zarn_php_parse_count(item, &v))
            return 0;
        keys[(*count)++] = (int)v;
        if (!comma)
            return 1;
        p = comma + 1;
    }
}

/* The group keys in force: every group of the loaded rule set, or the ones given. With no
 * group of its own beyond the always ones, key 0 checks those. */
static void zarn_php_use_all_groups(void)
{
    uint32_t ids[ZARN_PHP_MAX_KEYS];
    int32_t n = zarn_rule_set_group_ids(ids, ZARN_PHP_MAX_KEYS);
    zp.all_groups = 1;
    zp.key_count = 0;
    if (n < 0) {
        zarn_php_warn("the rule set has more than %d groups; only the first %d are checked", ZARN_PHP_MAX_KEYS,
                      ZARN_PHP_MAX_KEYS);
        n = ZARN_PHP_MAX_KEYS;
    }
    for (int32_t i = 0; i < n; ++i)
        zp.keys[zp.key_count++] = (int)ids[i];
    if (zp.key_count == 0)
        zp.keys[zp.key_count++] = 0;
}

static const char *zarn_php_ini(const char *name)
{
    const char *v = zend_ini_string_ex((char *)name, strlen(name), 0, NULL);
    return v ? v : "";
}

/* Takes one setting's value into the state in force; a value that cannot be used is said
 * and replaced by the one that protects. Settings read once at load time (enabled, root,
 * app) are not handled here. */
static void zarn_php_apply(const char *name, const char *value)
{
    if (zarn_php_events_apply(name, value))
        return;
    if (strcmp(name, "zarn.mode") == 0) {
        if (strcmp(value, "block") == 0 || strcmp(value, "log") == 0) {
            zp.block = strcmp(value, "log") != 0;
        } else {
            zarn_php_warn("zarn.mode=\"%s\" is not block or log; using block", value);
            zp.block = 1;
        }
    } else if (strcmp(name, "zarn.groups") == 0) {
        int keys[ZARN_PHP_MAX_KEYS], count, all;
        if (!zarn_php_parse_groups(value, keys, &count, &all)) {
            zarn_php_warn("zarn.groups=\"%s\" is not a list of group numbers (such as 1,2,3) or all; checking every group",
                          value);
            all = 1;
        }
        if (all) {
            zarn_php_use_all_groups();
        } else {
            memcpy(zp.keys, keys, (size_t)count * sizeof keys[0]);
            zp.key_count = count;
            zp.all_groups = 0;
        }
    } else if (strcmp(name, "zarn.level") == 0) {
        long v;
        if (!zarn_php_parse_level(value, &v)) {
            zarn_php_warn("zarn.level=\"%s\" is not a whole number; using 0", value);
            v = 0;
        }
        zp.level = (int)v;
    } else if (strcmp(name, "zarn.count") == 0) {
        if (!zarn_php_parse_flag(value, &zp.count)) {
            zarn_php_warn("zarn.count=\"%s\" is not on or off; counting stays off", value);
            zp.count = 0;
        }
        if (zp.loaded)
            zarn_counter_saver_set_active(zp.count, zp.count);
    } else if (strcmp(name, "zarn.fail_closed") == 0) {
        if (!zarn_php_parse_flag(value, &zp.fail_closed)) {
            zarn_php_warn("zarn.fail_closed=\"%s\" is not on or off; using on", value);
            zp.fail_closed = 1;
        }
    } else if (strcmp(name, "zarn.debug_log") == 0) {
        free(zp.debug_log);
        zp.debug_log = zarn_php_strdup_or_null(value);
    } else if (strcmp(name, "zarn.marks_dir") == 0) {
        /* The same default as the replay driver: the marks directory under the data root. */
        const char *root = zarn_php_ini("zarn.root");
        char *dir = NULL;
        if (*value) {
            dir = zarn_php_strdup_or_null(value);
        } else if (*root) {
            dir = malloc(strlen(root) + sizeof "/marks");
            if (dir)
                sprintf(dir, "%s/marks", root);
        }
        if (zp.loaded) {
            zarn_set_malware_directory_config(dir);
            if (dir && *value && malware_directory_fd < 0)
                zarn_php_warn("zarn.marks_dir=\"%s\" cannot be opened as a directory: %s; no call is judged by danger marks",
                              value, strerror(errno));
        }
        free(zp.marks_dir);
        zp.marks_dir = dir;
    } else if (strcmp(name, "zarn.config") == 0) {
        if (!zp.loaded)
            return;
        if (!*value) {
            zarn_free_internal_config();
            return;
        }
        struct stat st;
        if (stat(value, &st) != 0 || !S_ISREG(st.st_mode) || access(value, R_OK) != 0)
            zarn_php_warn("zarn.config=\"%s\" is not a readable regular file; no internal configuration is used", value);
        zarn_read_internal_config(value);
    }
}

/* Settings that decide what is loaded and hooked: taken once, when PHP starts. */
static int zarn_php_startup_only(const char *name)
{
    return strcmp(name, "zarn.enabled") == 0 || strcmp(name, "zarn.root") == 0 || strcmp(name, "zarn.app") == 0 ||
           strcmp(name, "zarn.jit") == 0;
}

static int zarn_php_pool_setting(const char *name, const char *value, const char *before, int stage);

static ZEND_INI_MH(zarn_php_on_update)
{
    /* At startup the values are only stored: MINIT checks them all once registered. */
    if (stage == ZEND_INI_STAGE_STARTUP || stage == ZEND_INI_STAGE_SHUTDOWN || !zp.started)
        return SUCCESS;
    const char *name = ZSTR_VAL(entry->name);
    const char *value = new_value ? ZSTR_VAL(new_value) : "";
    const char *before = entry->value ? ZSTR_VAL(entry->value) : "";
    /* php-fpm hands a pool's values to a worker before its first request, and a request's
     * own PHP_VALUE / PHP_ADMIN_VALUE in the same way while that request is being set up. */
    int for_request = SG(server_context) != NULL;
    if (stage == ZEND_INI_STAGE_DEACTIVATE) {
        /* An earlier value coming back at the end of a request. */
        if (!zarn_php_startup_only(name))
            zarn_php_apply(name, value);
        return SUCCESS;
    }
    if (stage == ZEND_INI_STAGE_RUNTIME || stage == ZEND_INI_STAGE_HTACCESS || for_request) {
        /* A request's own values (FastCGI PHP_ADMIN_VALUE, a directory's) never change
         * what is protected. */
        zarn_php_warn("%s=\"%s\" given for one request or directory is refused; %s stays \"%s\" (set it in php.ini or the pool)",
                      name, value, name, before);
        return FAILURE;
    }
    zp.defer_warnings = 1;
    int result = zarn_php_pool_setting(name, value, before, stage);
    zp.defer_warnings = 0;
    return result;
}

static int zarn_php_pool_setting(const char *name, const char *value, const char *before, int stage)
{
    (void)stage;
    if (zarn_php_startup_only(name)) {
        if (strcmp(value, before) == 0)
            return SUCCESS;
        zarn_php_warn("%s=\"%s\" given for this pool is refused: the rule set is loaded and hooked once, when PHP starts, "
                      "before the pool's settings; %s stays \"%s\" (set it in php.ini)",
                      name, value, name, before);
        return FAILURE;
    }
    zarn_php_apply(name, value);
    return SUCCESS;
}

/* The library keeps the caller's pointer to the current file name and recognises a script
 * again by that pointer (its script-rule memo), so every distinct name must keep one
 * address for the life of the process: PHP's own strings (eval'd code names above all) are
 * freed and their addresses reused. The names are kept here, once each. */
static void zarn_php_names_free_value(zval *v)
{
    free(Z_PTR_P(v));
}

static void zarn_php_names_reset(void)
{
    if (!zp.names_ready)
        return;
    zarn_set_cur_php_fname(NULL, NULL, 0);
    zarn_reset_script_rules();
    zend_hash_destroy(&zp.names);
    zp.names_ready = 0;
}

static const char *zarn_php_file_name(zend_string *name)
{
    if (!zp.names_ready) {
        zend_hash_init(&zp.names, 64, NULL, zarn_php_names_free_value, 1);
        zp.names_ready = 1;
    }
    const char *kept = zend_hash_find_ptr(&zp.names, name);
    if (kept)
        return kept;
    if (zend_hash_num_elements(&zp.names) >= ZARN_PHP_MAX_NAMES) {
        zarn_php_names_reset();
        return zarn_php_file_name(name);
    }
    char *copy = malloc(ZSTR_LEN(name) + 1);
    if (!copy)
        return NULL;
    memcpy(copy, ZSTR_VAL(name), ZSTR_LEN(name) + 1);
    zend_string *key = zend_string_init(ZSTR_VAL(name), ZSTR_LEN(name), 1);
    zend_hash_add_new_ptr(&zp.names, key, copy);
    zend_string_release(key);
    return copy;
}

/* ---- Parameters -------------------------------------------------------------------------- *
 * Strings are captured as they are. Other values as PHP itself turns them into text where
 * that has no side effects: integers and floats as echo prints them, true "1", false and
 * null "". Arrays are "Array", objects their class name, resources "Resource id #N".
 * References are followed. Where PHP converts an object or an array to text for the
 * function, zarn_php_values.c has done so once before the capture and the frame holds the
 * string (or hands the judged text over). */
/* Every parameter text goes to the library and, when the request is recorded, to the
 * recorder, which keeps more of it than the library's buffers do. */
static void zarn_php_add_param(const char *text, uint64_t len)
{
    zarn_php_events_param(text, (size_t)len);
    zarn_add_func_param_new(text, len, NULL);
}

static void zarn_php_capture(zval *z)
{
    char buf[64];
    ZVAL_DEREF(z);
    switch (Z_TYPE_P(z)) {
    case IS_STRING:
        zarn_php_add_param(Z_STRVAL_P(z), Z_STRLEN_P(z));
        return;
    case IS_LONG: {
        int n = snprintf(buf, sizeof buf, ZEND_LONG_FMT, Z_LVAL_P(z));
        zarn_php_add_param(buf, (uint64_t)n);
        return;
    }
    case IS_DOUBLE: {
        zend_string *s = zend_double_to_str(Z_DVAL_P(z));
        zarn_php_add_param(ZSTR_VAL(s), ZSTR_LEN(s));
        zend_string_release(s);
        return;
    }
    case IS_TRUE:
        zarn_php_add_param("1", 1);
        return;
    case IS_ARRAY:
        zarn_php_add_param("Array", 5);
        return;
    case IS_OBJECT: {
        zend_string *cn = Z_OBJCE_P(z)->name;
        zarn_php_add_param(ZSTR_VAL(cn), ZSTR_LEN(cn));
        return;
    }
    case IS_RESOURCE: {
        int n = snprintf(buf, sizeof buf, "Resource id #%d", (int)Z_RES_HANDLE_P(z));
        zarn_php_add_param(buf, (uint64_t)n);
        return;
    }
    default: /* false, null, undefined */
        zarn_php_add_param("", 0);
        return;
    }
}

/* ---- Deciding ---------------------------------------------------------------------------- */

/* The library's call path judges the call whose parameters are captured: the running file,
 * the letter queue, the parameter check, the rule source in use under each configured group
 * key. 1 with a hit in *res. */
static int zarn_php_check(const zarn_hook *h, check_result *res)
{
    zend_string *running = zarn_php_values_running_file();
    zarn_call call;
    memset(&call, 0, sizeof call);
    call.func_name = h->name;
    call.record = h->record;
    memcpy(call.info, h->info, sizeof call.info);
    call.file = running ? zarn_php_file_name(running) : NULL;
    call.keys = zp.keys;
    call.key_count = zp.key_count;
    call.level = zp.level;
    call.action = 1;
    zarn_hooked_call(&call, res);
    return res->verdict != 0;
}

/* Logs the hit and answers 1 when the call must not run. */
static int zarn_php_act(const char *what, const check_result *res)
{
    int stop = zp.block && zarn_result_action(res, 1) != 0;
    const char *file = zarn_get_cur_php_fname();
    char line[2048];
    snprintf(line, sizeof line, "zarn: %s rule %d (%s) on %s in %s [%s]", stop ? "blocked" : "logged",
             (int)res->rule_id, res->message ? res->message : "", what, *file ? file : "-",
             res->recognizer ? res->recognizer : "");
    php_log_err(line);
    if (zp.debug_log) {
        zarn_write_debug_log(zp.debug_log, 1, "%s", line);
        zarn_print_params_new(what, zp.debug_log);
    }
    return stop;
}

static void zarn_php_throw(const char *what, const check_result *res)
{
    zend_throw_exception_ex(zarn_php_blocked_ce, res->rule_id, "%s blocked by rule %d: %s", what, (int)res->rule_id,
                            res->message ? res->message : "");
}

/* ---- Hooked internal functions ----------------------------------------------------------- */

static zarn_hook *zarn_php_hook_of(zend_internal_function *fn);
static zend_function *zarn_php_own_entry(zend_internal_function *fn);

static ZEND_NAMED_FUNCTION(zarn_php_hooked_call)
{
    zend_internal_function *fn = &execute_data->func->internal_function;
    zarn_hook *h = zarn_php_hook_of(fn);
    if (!h) {
        /* A copy of a function or method that no rule set in force hooks any more (see
         * zarn_php_hook_of): the entry it was made from runs, whatever handler it has now. */
        zend_function *own = zarn_php_own_entry(fn);
        if (own && own->type == ZEND_INTERNAL_FUNCTION && own->internal_function.handler != zarn_php_hooked_call) {
            own->internal_function.handler(execute_data, return_value);
            return;
        }
        zend_throw_error(NULL, "zarn: %s%s%s has lost its hook and is not run", fn->scope ? ZSTR_VAL(fn->scope->name) : "",
                         fn->scope ? "::" : "", ZSTR_VAL(fn->function_name));
        RETVAL_NULL();
        return;
    }

    zarn_free_func_params_new();
    zarn_php_events_params_reset();
    /* Judged on what the function receives: values PHP would convert are converted now. */
    if (zarn_php_values_prepare_call(execute_data) != 0) {
        zarn_php_values_call_done();
        return;
    }
    uint32_t n = ZEND_CALL_NUM_ARGS(execute_data);
    if (n > ZARN_PHP_MAX_PARAMS)
        n = ZARN_PHP_MAX_PARAMS;
    for (uint32_t i = 0; i < n; ++i) {
        zend_string *text = zarn_php_values_call_text(i);
        if (text)
            zarn_php_add_param(ZSTR_VAL(text), ZSTR_LEN(text));
        else
            zarn_php_capture(ZEND_CALL_ARG(execute_data, i + 1));
    }

    check_result res;
    int stop = 0;
    char what[300];
    if (zarn_php_check(h, &res)) {
        snprintf(what, sizeof what, "%s()", h->name);
        stop = zarn_php_act(what, &res);
    }
    zarn_php_events_call(h->name, &res, stop);
    zarn_php_values_call_done();
    if (stop) {
        zarn_php_throw(what, &res);
        RETVAL_NULL();
        return;
    }
    h->original(execute_data, return_value);
}

/* ---- include, require, eval -------------------------------------------------------------- *
 * The constructs are judged where PHP compiles what they bring in: zend_compile_file for an
 * include or require (before the file is read: an include_once has only looked it up), and
 * zend_compile_string for eval. There PHP has already turned the operand into the one string
 * it goes on to use, so a __toString runs once and the text judged is the text compiled; and
 * opcache's JIT, which runs no user opcode handler, stays on. A compile that the running user
 * code's INCLUDE_OR_EVAL instruction did not ask for (the main script, opcache_compile_file(),
 * an extension's own eval) is not a construct call and passes. */

static zarn_hook *zarn_php_construct_of(uint32_t kind)
{
    switch (kind) {
    case ZEND_EVAL: return zp.constructs[0];
    case ZEND_INCLUDE: return zp.constructs[1];
    case ZEND_INCLUDE_ONCE: return zp.constructs[2];
    case ZEND_REQUIRE: return zp.constructs[3];
    case ZEND_REQUIRE_ONCE: return zp.constructs[4];
    default: return NULL;
    }
}

/* The construct the running user code is executing (its INCLUDE_OR_EVAL kind), or 0. */
static uint32_t zarn_php_executing_construct(void)
{
    zend_execute_data *ex = EG(current_execute_data);
    if (!ex || !ex->func || !ZEND_USER_CODE(ex->func->type) || !ex->opline || ex->opline->opcode != ZEND_INCLUDE_OR_EVAL)
        return 0;
    return ex->opline->extended_value;
}

/* Judges the construct h on one or two parameter texts (text2 may be null): 1 when it must
 * not run (the exception is then pending at the script's line). what names the construct
 * the script wrote, in the log and in the exception. The texts stay valid until the call is
 * judged, and the library forgets them before the caller frees them. */
static int zarn_php_construct_stops(zarn_hook *h, const char *what, const char *text, size_t len, const char *text2,
                                    size_t len2)
{
    zarn_free_func_params_new();
    zarn_php_events_params_reset();
    zarn_php_add_param(text, len);
    if (text2)
        zarn_php_add_param(text2, len2);
    check_result res;
    int stop = zarn_php_check(h, &res) && zarn_php_act(what, &res);
    zarn_php_events_call(h->name, &res, stop);
    zarn_free_func_params_new();
    if (stop)
        zarn_php_throw(what, &res);
    return stop;
}

/* An include or require of written (the one string PHP converted the operand to): judged on
 * the file PHP would open, through any wrapper, when it can be found (marks and exclusions
 * name real paths, and include_path lookups never reach the library as written); through a
 * wrapper the path as written follows as parameter 1, so that what the wrapper does to the
 * file (decompress, convert, fetch) is judged on that text. Code the include takes from the
 * request itself (data:, php://input) is first judged as eval's. */
static int zarn_php_include_stops(zarn_hook *h, zend_string *written)
{
    if (ZSTR_LEN(written) == 0)
        return zarn_php_construct_stops(h, h->name, "", 0, NULL, 0);
    zend_string *path, *code;
    int wrapped = zarn_php_values_include_target(written, &path, &code);
    int stop = 0;
    if (code && zp.constructs[0])
        stop = zarn_php_construct_stops(zp.constructs[0], h->name, ZSTR_VAL(code), ZSTR_LEN(code), NULL, 0);
    if (!stop) {
        zend_string *judged = code && !zp.constructs[0] ? code : path;
        stop = zarn_php_construct_stops(h, h->name, ZSTR_VAL(judged), ZSTR_LEN(judged),
                                        wrapped ? ZSTR_VAL(written) : NULL, ZSTR_LEN(written));
    }
    zend_string_release(path);
    if (code)
        zend_string_release(code);
    return stop;
}

/* Every compile of a file: a request the request-start check stopped never compiles its main
 * script; an include or require is judged before the file is read. */
static zend_op_array *zarn_php_compile_file(zend_file_handle *handle, int type)
{
    if (zp.refuse_request) {
        zp.refuse_request = 0;
        zend_error_noreturn(E_ERROR, "Request refused: no zarn rule set is loaded and zarn.fail_closed is on");
    }
    if (zp.request_blocked) {
        zp.request_blocked = 0;
        zend_error_noreturn(E_ERROR, "Request blocked by rule %d: %s", (int)zp.request_rule,
                            zp.request_message ? zp.request_message : "");
    }
    if (zp.loaded && !handle->primary_script && handle->filename) {
        uint32_t kind = zarn_php_executing_construct();
        zarn_hook *h = kind != ZEND_EVAL ? zarn_php_construct_of(kind) : NULL;
        if (h && zarn_php_include_stops(h, handle->filename))
            return NULL;
    }
    return zp.previous_compile_file(handle, type);
}

/* Every compile of a string: eval's code is judged as it will be compiled. */
static zend_op_array *zarn_php_compile_string(zend_string *source, const char *filename, zend_compile_position position)
{
    if (zp.loaded && zp.constructs[0] && zarn_php_executing_construct() == ZEND_EVAL &&
        zarn_php_construct_stops(zp.constructs[0], zp.constructs[0]->name, ZSTR_VAL(source), ZSTR_LEN(source), NULL, 0))
        return NULL;
    return zp.previous_compile_string(source, filename, position);
}

/* ---- Loading ----------------------------------------------------------------------------- */

static void zarn_php_collect(const char *name, const void *value, int a, int b, const void *record)
{
    (void)b;
    /* Only functions with a letter take part in the letter queue and the checks. */
    if (!name || !a)
        return;
    if (zp.hook_count == zp.hook_capacity) {
        size_t cap = zp.hook_capacity ? 2 * zp.hook_capacity : 64;
        zarn_hook *grown = realloc(zp.hooks, cap * sizeof *grown);
        if (!grown)
            return;
        zp.hooks = grown;
        zp.hook_capacity = cap;
    }
    zarn_hook *h = &zp.hooks[zp.hook_count];
    memset(h, 0, sizeof *h);
    h->name = zarn_php_strdup_or_null(name);
    if (!h->name)
        return;
    h->record = record;
    if (record)
        zarn_pd_database_make_info(record, h->info);
    else if (value)
        memcpy(h->info, value, 3);
    else {
        free(h->name);
        return;
    }
    ++zp.hook_count;
}

/* The entry a copy of an internal function was made from: the function table's, or its
 * declaring class's. */
static zend_function *zarn_php_own_entry(zend_internal_function *fn)
{
    return zend_hash_find_ptr_lc(fn->scope ? &fn->scope->function_table : CG(function_table), fn->function_name);
}

/* The hook record of a hooked function. Copies of an internal function carry its handler and
 * slot: a closure made of it (Closure::fromCallable, first-class callable syntax), and the
 * methods a class extending an internal class gets when it is linked, which opcache keeps
 * across requests, past a reload that freed the records they point to. A copy is recognised
 * by its declaring class and name, and finds the record in force through the entry it was
 * made from; null when no record in force is its. */
static zarn_hook *zarn_php_hook_of(zend_internal_function *fn)
{
    zarn_hook *h = zp.resource >= 0 ? fn->reserved[zp.resource] : NULL;
    uintptr_t at = (uintptr_t)h, first = (uintptr_t)zp.hooks;
    if (h && at >= first && at < first + zp.hook_count * sizeof *h && (at - first) % sizeof *h == 0 && h->fn &&
        (h->fn == fn || (h->fn->scope == fn->scope && zend_string_equals(h->fn->function_name, fn->function_name))))
        return h;
    zend_function *own = zarn_php_own_entry(fn);
    if (!own || own->type != ZEND_INTERNAL_FUNCTION || &own->internal_function == fn ||
        own->internal_function.handler != zarn_php_hooked_call)
        return NULL;
    return zarn_php_hook_of(&own->internal_function);
}

/* The internal function or method of an internal class a hook names; null when PHP lacks it
 * (*what then says whether the class or the function is missing). Class and method names are
 * looked up as PHP does, in lower case, without a leading backslash. */
static zend_function *zarn_php_find_function(const char *name, const char **what, zend_class_entry **class_out)
{
    const char *sep = strstr(name, "::");
    *what = "function";
    *class_out = NULL;
    if (!sep)
        return zend_hash_str_find_ptr(CG(function_table), name, strlen(name));
    const char *cls = name[0] == '\\' ? name + 1 : name;
    zend_class_entry *ce = cls < sep ? zend_hash_str_find_ptr_lc(CG(class_table), cls, (size_t)(sep - cls)) : NULL;
    if (!ce || ce->type != ZEND_INTERNAL_CLASS) {
        *what = "class";
        return NULL;
    }
    *what = "method";
    *class_out = ce;
    zend_function *f = zend_hash_str_find_ptr_lc(&ce->function_table, sep + 2, strlen(sep + 2));
    if (f && (f->common.fn_flags & ZEND_ACC_ABSTRACT)) {
        /* No code of its own: every class that can be called has its own method. */
        *what = "abstract method";
        return NULL;
    }
    return f;
}

/* Internal classes below a hooked method's class that inherit the method unchanged hold copies
 * of it, made at their own startup: they are hooked with it (install) and given back their
 * handler with it, as a call on such an object runs the same method. */
static void zarn_php_hook_copies(zarn_hook *h, int install)
{
    zend_string *lc = zend_string_tolower(h->fn->function_name);
    zend_class_entry *sub;
    ZEND_HASH_FOREACH_PTR(CG(class_table), sub) {
        if (sub == h->ce || sub->type != ZEND_INTERNAL_CLASS || !instanceof_function(sub, h->ce))
            continue;
        zend_function *c = zend_hash_find_ptr(&sub->function_table, lc);
        if (!c || c->type != ZEND_INTERNAL_FUNCTION || &c->internal_function == h->fn ||
            c->common.scope != h->fn->scope)
            continue;
        zend_internal_function *copy = &c->internal_function;
        if (install && copy->handler == h->original) {
            copy->reserved[zp.resource] = h;
            copy->handler = zarn_php_hooked_call;
        } else if (!install && copy->handler == zarn_php_hooked_call && copy->reserved[zp.resource] == h) {
            copy->handler = h->original;
            copy->reserved[zp.resource] = NULL;
        }
    } ZEND_HASH_FOREACH_END();
    zend_string_release(lc);
}

static void zarn_php_install_hooks(void)
{
    static const char *const construct_names[5] = {"eval", "include", "include_once", "require", "require_once"};
    char missing[1024] = "";
    size_t missing_count = 0;
    for (size_t i = 0; i < zp.hook_count; ++i) {
        zarn_hook *h = &zp.hooks[i];
        int c;
        for (c = 0; c < 5; ++c)
            if (strcmp(h->name, construct_names[c]) == 0)
                break;
        if (c < 5) {
            zp.constructs[c] = h;
            continue;
        }
        const char *what;
        zend_class_entry *ce;
        zend_function *f = zarn_php_find_function(h->name, &what, &ce);
        if (!f || f->type != ZEND_INTERNAL_FUNCTION) {
            /* Named once at startup: a rule on a function, class or method PHP lacks never
             * runs, which is harmless when it is an extension's that is not loaded here, and
             * a hole when the name is misspelt. */
            size_t len = strlen(missing);
            if (len + strlen(h->name) + 20 < sizeof missing)
                snprintf(missing + len, sizeof missing - len, "%s%s%s", missing_count ? ", " : "", h->name,
                         strcmp(what, "function") == 0        ? ""
                         : strcmp(what, "class") == 0         ? " (no such class)"
                         : strcmp(what, "abstract method") == 0 ? " (abstract)"
                                                                : " (no such method)");
            ++missing_count;
            continue;
        }
        if (zp.resource < 0)
            continue;
        if (f->internal_function.handler == zarn_php_hooked_call) {
            /* The same method named twice in other cases: hooking it again would make the
             * hook call itself. */
            zarn_php_warn("the rule set names %s twice (PHP's names are not case-sensitive); it is hooked once", h->name);
            continue;
        }
        h->fn = &f->internal_function;
        h->original = h->fn->handler;
        h->fn->reserved[zp.resource] = h;
        h->fn->handler = zarn_php_hooked_call;
        h->ce = ce;
        if (ce)
            zarn_php_hook_copies(h, 1);
        ++zp.hooked_functions;
    }
    if (zp.resource < 0)
        zarn_php_warn("no handler slot is free for the module; no function is hooked, only include, require and eval");
    /* Said once per process and list: reloads of rule sets that lack the same names do not
     * repeat it (every worker would, at every update of the files). */
    static char said[sizeof missing];
    if (missing_count && strcmp(said, missing) != 0) {
        zarn_php_warn("the rule set names %zu function%s this PHP does not have, which cannot be hooked: %s", missing_count,
                      missing_count == 1 ? "" : "s", missing);
        memcpy(said, missing, sizeof said);
    }
}

static void zarn_php_remove_hooks(void)
{
    for (size_t i = 0; i < zp.hook_count; ++i) {
        zarn_hook *h = &zp.hooks[i];
        if (h->fn) {
            if (h->ce)
                zarn_php_hook_copies(h, 0);
            h->fn->handler = h->original;
            h->fn->reserved[zp.resource] = NULL;
        }
        free(h->name);
    }
    free(zp.hooks);
    zp.hooks = NULL;
    zp.hook_count = zp.hook_capacity = zp.hooked_functions = 0;
    memset(zp.constructs, 0, sizeof zp.constructs);
}

/* No rule set is in force: said once, naming the root and every file tried with what was
 * found there; phpinfo shows the same reason. */
static void zarn_php_unprotected(const char *why, int code, int describe_files)
{
    char files[3072] = "";
    if (describe_files)
        zarn_describe_rule_files(files, sizeof files);
    char reason[3584];
    snprintf(reason, sizeof reason, "%s (code %d)%s%s", why, code, *files ? ": " : "", files);
    free(zp.unloaded_reason);
    zp.unloaded_reason = zarn_php_strdup_or_null(reason);
    zarn_php_warn("%s; PHP runs without protection%s", reason,
                  zp.fail_closed ? ", and every request is refused (zarn.fail_closed)" : "");
}

static void zarn_php_load(void)
{
    const char *root = INI_STR("zarn.root");
    if (zarn_set_root(root && *root ? root : NULL) != 0) {
        zarn_php_unprotected("zarn.root is too long", -1, 0);
        return;
    }
    const char *app = INI_STR("zarn.app");
    global_copy_args args = {NULL, app && *app ? app : NULL};
    /* The rules file's patterns compiled to machine code at load (the default): worth it
     * for a worker that serves many requests, where texts it has not seen before would run
     * PCRE's interpreter. */
    const char *jit = zarn_php_ini("zarn.jit");
    int use_jit = 1;
    if (!zarn_php_parse_flag(jit, &use_jit)) {
        zarn_php_warn("zarn.jit=\"%s\" is not on or off; the patterns are compiled to machine code, the default", jit);
        use_jit = 1;
    }
    zarn_set_rules_jit(use_jit);
    zp.load_code = zarn_make_global_copy(&args);
    if (zp.load_code != 0 || !global_copy) {
        zarn_free_global_copy();
        zarn_php_unprotected("no rule set could be loaded", zp.load_code, 1);
        return;
    }
    zarn_load_exclude_list(NULL);
    zp.loaded = 1;
    /* What depends on the loaded rule set: the internal configuration, the marks directory,
     * counting, and the group keys when every group is checked. */
    static const char *const after_load[] = {"zarn.config", "zarn.marks_dir", "zarn.count", "zarn.groups"};
    for (size_t i = 0; i < sizeof after_load / sizeof after_load[0]; ++i)
        zarn_php_apply(after_load[i], INI_STR(after_load[i]) ? INI_STR(after_load[i]) : "");

    zarn_func_foreach(zarn_php_collect);
    if (zp.hook_count == 0) {
        zp.loaded = 0;
        zarn_free_global_copy();
        zarn_free_exclude_list();
        zarn_free_internal_config();
        zarn_set_malware_directory_config(NULL);
        zarn_php_unprotected("the rule set hooks no function", zp.load_code, 1);
        return;
    }
}

/* At a request's start, at most once per zarn.reload_interval seconds: when the files a load
 * would choose have changed (by their status), the rule set is loaded again and the hooks
 * follow it. A load that fails keeps the rule set in use, said once per change of the files.
 * The request then runs under one rule set from its start to its end. */
static void zarn_php_maybe_reload(void)
{
    long interval = zarn_php_events_reload_interval();
    if (!zp.enabled || interval <= 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (zp.file_checked) {
        int64_t since_ns = (int64_t)(now.tv_sec - zp.last_file_check.tv_sec) * 1000000000 +
                           (now.tv_nsec - zp.last_file_check.tv_nsec);
        if (since_ns < (int64_t)interval * 1000000000)
            return;
    }
    zp.last_file_check = now;
    zp.file_checked = 1;
    const char *app = INI_STR("zarn.app");
    global_copy_args args = {NULL, app && *app ? app : NULL};
    if (!zarn_rule_files_changed(&args))
        return;
    int rc = zarn_reload_global_copy(&args);
    if (rc != 0 || !global_copy) {
        char files[3072] = "";
        zarn_describe_rule_files(files, sizeof files);
        if (zp.loaded)
            zarn_php_warn("the changed rule files could not be loaded (code %d): %s; the rule set in use (%s, signature %lld) "
                          "stays until the files change again",
                          rc, files, zarn_get_current_db_path(), (long long)zarn_get_current_db_sig());
        else
            zarn_php_unprotected("the changed rule files could not be loaded either", rc, 1);
        return;
    }
    int was_loaded = zp.loaded;
    if (was_loaded)
        zarn_php_remove_hooks();
    zp.loaded = 1;
    zp.load_code = 0;
    zarn_load_exclude_list(NULL);
    if (!was_loaded) {
        static const char *const after_load[] = {"zarn.config", "zarn.marks_dir", "zarn.count"};
        for (size_t i = 0; i < sizeof after_load / sizeof after_load[0]; ++i)
            zarn_php_apply(after_load[i], INI_STR(after_load[i]) ? INI_STR(after_load[i]) : "");
    }
    /* "Every group" means the groups of the rule set now in use. */
    zarn_php_apply("zarn.groups", INI_STR("zarn.groups") ? INI_STR("zarn.groups") : "");
    zarn_func_foreach(zarn_php_collect);
    zarn_php_install_hooks();
    zp.reloads++;
    free(zp.unloaded_reason);
    zp.unloaded_reason = NULL;
    zarn_php_warn("rule set loaded again: %s (%s, signature %lld)", zarn_get_current_db_path(),
                  zarn_get_database_version() == 1 ? "pd database" : "rules file", (long long)zarn_get_current_db_sig());
}

/* Hooks are put in place once every module has registered its functions, so that the
 * order of extension= lines does not decide what is protected. */
static zend_result (*zarn_php_previous_post_startup)(void);

static zend_result zarn_php_post_startup(void)
{
    if (zarn_php_previous_post_startup && zarn_php_previous_post_startup() != SUCCESS)
        return FAILURE;
    if (zp.loaded)
        zarn_php_install_hooks();
    return SUCCESS;
}

/* The compile hooks are put in place at a process's first request, not at startup: opcache
 * wraps zend_compile_file in its own post-startup step, after ours, and serves a cached script
 * without calling what it wrapped, so a hook beneath it would never see a script (main or
 * included) that sits in its shared memory or file cache. Once per process: a second wrap
 * would make a hook its own predecessor. Also without a rule set: a pool may turn
 * zarn.fail_closed on for its workers, and a reload may bring a rule set. */
static void zarn_php_hook_compile(void)
{
    if (!zp.enabled || zp.compile_hooked)
        return;
    zp.compile_hooked = 1;
    zp.previous_compile_file = zend_compile_file;
    zend_compile_file = zarn_php_compile_file;
    zp.previous_compile_string = zend_compile_string;
    zend_compile_string = zarn_php_compile_string;
}

static void zarn_php_release(void)
{
    if (zp.previous_compile_file && zend_compile_file == zarn_php_compile_file) {
        zend_compile_file = zp.previous_compile_file;
        zp.previous_compile_file = NULL;
    }
    if (zp.previous_compile_string && zend_compile_string == zarn_php_compile_string) {
        zend_compile_string = zp.previous_compile_string;
        zp.previous_compile_string = NULL;
    }
    if (!zp.loaded)
        return;
    zarn_php_remove_hooks();
    zarn_php_names_reset();
    zarn_clean_global_server();
    zarn_free_global_copy();
    zarn_free_exclude_list();
    zarn_free_internal_config();
    zarn_set_malware_directory_config(NULL);
    zp.loaded = 0;
}

/* ---- Module callbacks -------------------------------------------------------------------- */

static PHP_MINIT_FUNCTION(zarn)
{
    REGISTER_INI_ENTRIES();

    zend_class_entry ce;
    INIT_CLASS_ENTRY(ce, "ZarnBlockedError", NULL);
    zarn_php_blocked_ce = zend_register_internal_class_ex(&ce, zend_ce_error);
    zarn_php_blocked_ce->ce_flags |= ZEND_ACC_FINAL;

    memset(&zp, 0, sizeof zp);
    zp.resource = zend_get_resource_handle("zarn");
    const char *enabled = zarn_php_ini("zarn.enabled");
    if (!zarn_php_parse_flag(enabled, &zp.enabled)) {
        zarn_php_warn("zarn.enabled=\"%s\" is not on or off; protection stays on", enabled);
        zp.enabled = 1;
    }
    /* The settings that do not depend on the rule set; the others follow the load. */
    static const char *const before_load[] = {"zarn.mode", "zarn.level", "zarn.count", "zarn.fail_closed",
                                              "zarn.debug_log", "zarn.reload_interval", "zarn.event_log",
                                              "zarn.event_log_requests", "zarn.event_log_field_max", "zarn.record",
                                              "zarn.record_every", "zarn.record_hits_only", "zarn.record_param_max"};
    for (size_t i = 0; i < sizeof before_load / sizeof before_load[0]; ++i)
        zarn_php_apply(before_load[i], zarn_php_ini(before_load[i]));
    if (zp.enabled)
        zarn_php_load();
    zp.started = 1;
    zarn_php_previous_post_startup = zend_post_startup_cb;
    zend_post_startup_cb = zarn_php_post_startup;
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(zarn)
{
    zarn_php_release();
    zarn_php_events_shutdown();
    zarn_php_values_shutdown();
    free(zp.debug_log);
    free(zp.marks_dir);
    free(zp.unloaded_reason);
    free(zp.pending);
    zp.debug_log = zp.marks_dir = zp.unloaded_reason = zp.pending = NULL;
    zp.started = 0;
    UNREGISTER_INI_ENTRIES();
    return SUCCESS;
}

/* The server variables: under the CLI they are the process environment; other servers hand
 * them to PHP, so they are taken from $_SERVER, filtered by the same saved names. */
static void zarn_php_snapshot_server(void)
{
    if (sapi_module.name && strcmp(sapi_module.name, "cli") == 0) {
        zarn_init_global_server();
        return;
    }
    zarn_init_global_server_no_env();
    zend_is_auto_global_str(ZEND_STRL("_SERVER"));
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) != IS_ARRAY)
        return;
    zend_string *key;
    zval *val;
    char entry[1100];
    ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(server), key, val) {
        if (!key || Z_TYPE_P(val) != IS_STRING)
            continue;
        int n = snprintf(entry, sizeof entry, "%s=%s", ZSTR_VAL(key), Z_STRVAL_P(val));
        if (n < 0)
            continue;
        if (n >= (int)sizeof entry)
            n = (int)sizeof entry - 1;
        if (zarn_need_save_env_variable(entry, n))
            zarn_add_value_to_global_server(entry, n);
    }
    ZEND_HASH_FOREACH_END();
}

static PHP_RINIT_FUNCTION(zarn)
{
#if defined(COMPILE_DL_ZARN) && defined(ZTS)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    zarn_php_flush_warnings();
    zarn_php_hook_compile();
    zarn_php_maybe_reload();
    /* Sites that prefer failing closed: no rule set, no request. */
    zp.refuse_request = zp.enabled && !zp.loaded && zp.fail_closed;
    if (!zp.loaded)
        return SUCCESS;
    zp.request_blocked = 0;
    zarn_php_snapshot_server();
    zarn_php_values_set_main_script(NULL);

    const char *script = SG(request_info).path_translated;
    const char *kept = NULL;
    if (script && *script) {
        char real[MAXPATHLEN];
        const char *full = expand_filepath(script, real) ? real : script;
        zend_string *s = zend_string_init(full, strlen(full), 0);
        kept = zarn_php_file_name(s);
        zend_string_release(s);
        zarn_php_values_set_main_script(full);
    }

    zarn_request request;
    memset(&request, 0, sizeof request);
    request.script = kept;
    request.keys = zp.keys;
    request.key_count = zp.key_count;
    request.level = zp.level;
    request.action = 1;
    check_result res;
    zarn_request_start(&request, &res);
    int stop = res.verdict && zarn_php_act("request", &res);
    if (stop) {
        zp.request_blocked = 1;
        zp.request_rule = res.rule_id;
        zp.request_message = res.message;
    }
    zarn_php_events_request(kept, &res, stop, zp.keys, zp.key_count, zp.level);
    return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(zarn)
{
    if (!zp.loaded)
        return SUCCESS;
    zp.request_blocked = 0;
    if (zp.count && zp.debug_log) {
        int cursor = 0;
        counter_item *it;
        while ((it = zarn_counter_saver_iterate(&cursor)) != NULL)
            zarn_write_debug_log(zp.debug_log, 1, "counter %u: %llu ns", it->id, (unsigned long long)it->total);
    }
    zarn_php_events_request_end();
    zarn_free_func_params_new();
    zarn_clean_global_server();
    return SUCCESS;
}

static PHP_MINFO_FUNCTION(zarn)
{
    char buf[64];
    php_info_print_table_start();
    php_info_print_table_header(2, "zarn protection",
                                !zp.enabled ? "off: zarn.enabled is off"
                                : zp.loaded ? "enabled"
                                            : (zp.fail_closed ? "off: no rule set loaded; every request is refused"
                                                              : "off: no rule set loaded; PHP runs unprotected"));
    php_info_print_table_row(2, "Version", ZARN_PHP_VERSION);
    if (zp.enabled && !zp.loaded) {
        php_info_print_table_row(2, "Reason", zp.unloaded_reason ? zp.unloaded_reason : "unknown");
    }
    /* The values in force, after validation and any pool's own settings. */
    php_info_print_table_row(2, "Mode", zp.block ? "block" : "log");
    char groups[ZARN_PHP_MAX_KEYS * 12 + 64];
    size_t at = (size_t)snprintf(groups, sizeof groups, "%s", zp.all_groups ? "every group: " : "");
    for (int k = 0; k < zp.key_count && at < sizeof groups; ++k)
        at += (size_t)snprintf(groups + at, sizeof groups - at, "%s%d", k ? "," : "", zp.keys[k]);
    php_info_print_table_row(2, "Groups checked", zp.loaded ? groups : "-");
    snprintf(buf, sizeof buf, "%d", zp.level);
    php_info_print_table_row(2, "Level", buf);
    php_info_print_table_row(2, "Marks directory", zp.marks_dir ? zp.marks_dir : "none");
    php_info_print_table_row(2, "Fail closed", zp.fail_closed ? "on" : "off");
    php_info_print_table_row(2, "Counting", zp.count ? "on" : "off");
    snprintf(buf, sizeof buf, "%ld s; %llu reloads in this process", zarn_php_events_reload_interval(),
             (unsigned long long)zp.reloads);
    php_info_print_table_row(2, "Reload interval", zarn_php_events_reload_interval() > 0 ? buf : "never");
    if (zp.loaded) {
        zarn_rule_counts counts;
        int counted = zarn_rule_set_counts(&counts);
        php_info_print_table_row(2, "Rule source", zarn_get_database_version() == 1 ? "pd database" : "rules file");
        php_info_print_table_row(2, "Rule set file", zarn_get_current_db_path());
        snprintf(buf, sizeof buf, "%lld", (long long)zarn_get_current_db_sig());
        php_info_print_table_row(2, "Signature", buf);
        if (counted < 0) {
            php_info_print_table_row(2, "Rules", "not counted (out of memory)");
        } else {
            snprintf(buf, sizeof buf, "%u", counts.rules);
            php_info_print_table_row(2, "Rules", buf);
            snprintf(buf, sizeof buf, "%u", counts.groups);
            php_info_print_table_row(2, "Rule groups", buf);
            if (zarn_get_database_version() == 1) {
                snprintf(buf, sizeof buf, "%u", counts.entries);
                php_info_print_table_row(2, "Rule entries", buf);
                snprintf(buf, sizeof buf, "%u", counts.records);
                php_info_print_table_row(2, "Function records", buf);
            }
        }
        size_t constructs = 0;
        for (int c = 0; c < 5; ++c)
            constructs += zp.constructs[c] != NULL;
        snprintf(buf, sizeof buf, "%zu", zp.hooked_functions);
        php_info_print_table_row(2, "Hooked functions", buf);
        snprintf(buf, sizeof buf, "%zu", constructs);
        php_info_print_table_row(2, "Hooked include/require/eval forms", buf);
    } else if (zp.enabled) {
        snprintf(buf, sizeof buf, "%d", zp.load_code);
        php_info_print_table_row(2, "Load result", buf);
    }
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

zend_module_entry zarn_module_entry = {
    STANDARD_MODULE_HEADER,
    "zarn",
    NULL,
    PHP_MINIT(zarn),
    PHP_MSHUTDOWN(zarn),
    PHP_RINIT(zarn),
    PHP_RSHUTDOWN(zarn),
    PHP_MINFO(zarn),
    ZARN_PHP_VERSION,
    STANDARD_MODULE_PROPERTIES,
};

ZEND_GET_MODULE(zarn)
