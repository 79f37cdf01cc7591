/* The zarn PHP extension: loads the rule set once per process, hooks the functions the rule
 * set names, and asks the library about every hooked call and every request start.
 *
 * Process start (MINIT): settings, rule set, exclude list, internal configuration, marks
 * directory; every hooked internal function gets our handler in place of its own (the
 * original is kept); include, require and eval, which are not functions, are seen through
 * a user handler of the ZEND_INCLUDE_OR_EVAL opcode. The opcode is where the construct's
 * operand is still the text the script wrote (the include path, the evaluated code) and
 * where blocking can be a plain exception at the script's own line; a compile hook would
 * only see what PHP already opened.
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

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zarn/context.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/detect.h"
#include "zarn/environment.h"
#include "zarn/exclude.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

#include "zarn_php.h"

#ifdef ZTS
#error "the zarn extension keeps the library's process-wide state and needs a non-thread-safe PHP"
#endif

/* ---- Settings ---------------------------------------------------------------------------- */

PHP_INI_BEGIN()
PHP_INI_ENTRY("zarn.enabled", "1", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("zarn.mode", "block", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("zarn.root", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("zarn.app", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("zarn.count", "0", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("zarn.debug_log", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("zarn.marks_dir", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("zarn.config", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("zarn.groups", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("zarn.level", "0", PHP_INI_SYSTEM, NULL)
PHP_INI_END()

#define ZARN_PHP_MAX_KEYS 16
#define ZARN_PHP_MAX_PARAMS 10
/* Distinct file names remembered per process before the memory is started afresh. */
#define ZARN_PHP_MAX_NAMES 65536

/* One hooked function or language construct. */
typedef struct zarn_hook {
    char *name;                     /* malloc copy */
    const void *record;             /* pd function record; null with a rules file */
    char info[3];                   /* letter, "d" or "0", parameter-flags character */
    zend_internal_function *fn;     /* null for include, require and eval */
    zif_handler original;
} zarn_hook;

/* Process-wide state of the extension (NTS: one request at a time). */
static struct {
    int enabled;                   /* zarn.enabled */
    int loaded;                    /* a rule set is loaded and the hooks are in place */
    int load_code;                 /* zarn_make_global_copy's result */
    int block;                     /* zarn.mode = block */
    int count;
    int level;
    int32_t keys[ZARN_PHP_MAX_KEYS];
    int key_count;
    char *debug_log;               /* malloc copy or null */
    char *marks_dir;               /* malloc copy or null; the library keeps the pointer */
    zarn_hook *hooks;
    size_t hook_count;
    size_t hook_capacity;
    size_t hooked_functions;       /* internal functions whose handler was replaced */
    zarn_hook *constructs[5];      /* eval, include, include_once, require, require_once */
    int resource;                  /* our slot in zend_internal_function.reserved */
    user_opcode_handler_t previous_include_handler;
    zend_op_array *(*previous_compile_file)(zend_file_handle *, int);
    HashTable names;               /* file name -> stable malloc copy (see zarn_php_file_name) */
    int names_ready;
    int request_blocked;           /* the request-start check asked to stop the request */
    int32_t request_rule;
    const char *request_message;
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

/* "1,2, 3" -> keys; nothing (or only junk) gives the single key 0: the always groups. */
static void zarn_php_parse_keys(const char *text)
{
    zp.key_count = 0;
    const char *p = text ? text : "";
    while (*p && zp.key_count < ZARN_PHP_MAX_KEYS) {
        char *end;
        long v = strtol(p, &end, 10);
        if (end == p) {
            ++p;
            continue;
        }
        zp.keys[zp.key_count++] = (int)v;
        p = end;
    }
    if (zp.key_count == 0)
        zp.keys[zp.key_count++] = 0;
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
 * null "". Arrays are "Array", objects their class name (no __toString is run from inside a
 * hook), resources "Resource id #N". References are followed. */
static void zarn_php_capture(zval *z)
{
    char buf[64];
    ZVAL_DEREF(z);
    switch (Z_TYPE_P(z)) {
    case IS_STRING:
        zarn_add_func_param_new(Z_STRVAL_P(z), Z_STRLEN_P(z), NULL);
        return;
    case IS_LONG: {
        int n = snprintf(buf, sizeof buf, ZEND_LONG_FMT, Z_LVAL_P(z));
        zarn_add_func_param_new(buf, (uint64_t)n, NULL);
        return;
    }
    case IS_DOUBLE: {
        zend_string *s = zend_double_to_str(Z_DVAL_P(z));
        zarn_add_func_param_new(ZSTR_VAL(s), ZSTR_LEN(s), NULL);
        zend_string_release(s);
        return;
    }
    case IS_TRUE:
        zarn_add_func_param_new("1", 1, NULL);
        return;
    case IS_ARRAY:
        zarn_add_func_param_new("Array", 5, NULL);
        return;
    case IS_OBJECT: {
        zend_string *cn = Z_OBJCE_P(z)->name;
        zarn_add_func_param_new(ZSTR_VAL(cn), ZSTR_LEN(cn), NULL);
        return;
    }
    case IS_RESOURCE: {
        int n = snprintf(buf, sizeof buf, "Resource id #%d", (int)Z_RES_HANDLE_P(z));
        zarn_add_func_param_new(buf, (uint64_t)n, NULL);
        return;
    }
    default: /* false, null, undefined */
        zarn_add_func_param_new("", 0, NULL);
        return;
    }
}

/* ---- Deciding ---------------------------------------------------------------------------- */

/* The library's call path judges the call whose parameters are captured: the running file,
 * the letter queue, the parameter check, the rule source in use under each configured group
 * key. 1 with a hit in *res. */
static int zarn_php_check(const zarn_hook *h, check_result *res)
{
    zend_string *running = zend_get_executed_filename_ex();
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

static ZEND_NAMED_FUNCTION(zarn_php_hooked_call)
{
    zend_internal_function *fn = &execute_data->func->internal_function;
    zarn_hook *h = fn->reserved[zp.resource];

    zarn_free_func_params_new();
    uint32_t n = ZEND_CALL_NUM_ARGS(execute_data);
    if (n > ZARN_PHP_MAX_PARAMS)
        n = ZARN_PHP_MAX_PARAMS;
    for (uint32_t i = 0; i < n; ++i)
        zarn_php_capture(ZEND_CALL_ARG(execute_data, i + 1));

    check_result res;
    if (zarn_php_check(h, &res)) {
        char what[300];
        snprintf(what, sizeof what, "%s()", h->name);
        if (zarn_php_act(what, &res)) {
            zarn_php_throw(what, &res);
            RETVAL_NULL();
            return;
        }
    }
    h->original(execute_data, return_value);
}

/* ---- include, require, eval -------------------------------------------------------------- */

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

static int zarn_php_pass_include(zend_execute_data *execute_data)
{
    if (zp.previous_include_handler)
        return zp.previous_include_handler(execute_data);
    return ZEND_USER_OPCODE_DISPATCH;
}

static int zarn_php_include_or_eval(zend_execute_data *execute_data)
{
    const zend_op *opline = EX(opline);
    zarn_hook *h = zarn_php_construct_of(opline->extended_value);
    if (!h)
        return zarn_php_pass_include(execute_data);

    zarn_free_func_params_new();
    zval *op = zend_get_zval_ptr(opline, opline->op1_type, &opline->op1, execute_data);
    zval *v = op;
    ZVAL_DEREF(v);
    if (h != zp.constructs[0] && v && Z_TYPE_P(v) == IS_STRING && Z_STRLEN_P(v) > 0) {
        /* The file PHP would open, when it can be found: marks and exclusions name real
         * paths, and include_path lookups never reach the library as written. */
        zend_string *resolved = zend_resolve_path(Z_STR_P(v));
        if (resolved) {
            zarn_add_func_param_new(ZSTR_VAL(resolved), ZSTR_LEN(resolved), NULL);
            zend_string_release(resolved);
        } else {
            zarn_php_capture(v);
        }
    } else if (v) {
        zarn_php_capture(v);
    }

    check_result res;
    if (zarn_php_check(h, &res) && zarn_php_act(h->name, &res)) {
        /* Leave the instruction as a failing one would: its operand released, its result
         * undefined, the exception pending at this line. */
        if (opline->op1_type & (IS_TMP_VAR | IS_VAR))
            zval_ptr_dtor_nogc(EX_VAR(opline->op1.var));
        if (opline->result_type != IS_UNUSED)
            ZVAL_UNDEF(EX_VAR(opline->result.var));
        zarn_php_throw(h->name, &res);
        return ZEND_USER_OPCODE_CONTINUE;
    }
    return zarn_php_pass_include(execute_data);
}

/* A request the request-start check stopped: its main script is never compiled. */
static zend_op_array *zarn_php_compile_file(zend_file_handle *handle, int type)
{
    if (zp.request_blocked) {
        zp.request_blocked = 0;
        zend_error_noreturn(E_ERROR, "Request blocked by rule %d: %s", (int)zp.request_rule,
                            zp.request_message ? zp.request_message : "");
    }
    return zp.previous_compile_file(handle, type);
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

static void zarn_php_install_hooks(void)
{
    static const char *const construct_names[5] = {"eval", "include", "include_once", "require", "require_once"};
    int any_construct = 0;
    for (size_t i = 0; i < zp.hook_count; ++i) {
        zarn_hook *h = &zp.hooks[i];
        int c;
        for (c = 0; c < 5; ++c)
            if (strcmp(h->name, construct_names[c]) == 0)
                break;
        if (c < 5) {
            zp.constructs[c] = h;
            any_construct = 1;
            continue;
        }
        zend_function *f = zend_hash_str_find_ptr(CG(function_table), h->name, strlen(h->name));
        if (!f || f->type != ZEND_INTERNAL_FUNCTION || zp.resource < 0)
            continue;
        h->fn = &f->internal_function;
        h->original = h->fn->handler;
        h->fn->reserved[zp.resource] = h;
        h->fn->handler = zarn_php_hooked_call;
        ++zp.hooked_functions;
    }
    if (any_construct) {
        zp.previous_include_handler = zend_get_user_opcode_handler(ZEND_INCLUDE_OR_EVAL);
        zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, zarn_php_include_or_eval);
    }
}

static void zarn_php_remove_hooks(void)
{
    if (zp.constructs[0] || zp.constructs[1] || zp.constructs[2] || zp.constructs[3] || zp.constructs[4])
        zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, zp.previous_include_handler);
    for (size_t i = 0; i < zp.hook_count; ++i) {
        zarn_hook *h = &zp.hooks[i];
        if (h->fn) {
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

static void zarn_php_unprotected(const char *why, int code)
{
    char line[512];
    snprintf(line, sizeof line, "zarn: %s (code %d); PHP runs without protection", why, code);
    php_log_err(line);
}

static void zarn_php_load(void)
{
    const char *root = INI_STR("zarn.root");
    if (zarn_set_root(root && *root ? root : NULL) != 0) {
        zarn_php_unprotected("zarn.root is too long", -1);
        return;
    }
    const char *app = INI_STR("zarn.app");
    global_copy_args args = {NULL, app && *app ? app : NULL};
    zp.load_code = zarn_make_global_copy(&args);
    if (zp.load_code != 0 || !global_copy) {
        zarn_free_global_copy();
        zarn_php_unprotected("no rule set could be loaded", zp.load_code);
        return;
    }
    zarn_load_exclude_list(NULL);
    const char *config = INI_STR("zarn.config");
    if (config && *config)
        zarn_read_internal_config(config);
    zp.marks_dir = zarn_php_strdup_or_null(INI_STR("zarn.marks_dir"));
    if (zp.marks_dir)
        zarn_set_malware_directory_config(zp.marks_dir);
    zarn_counter_saver_set_active(zp.count, zp.count);

    zarn_func_foreach(zarn_php_collect);
    if (zp.hook_count == 0) {
        zarn_free_global_copy();
        zarn_free_exclude_list();
        zarn_php_unprotected("the rule set hooks no function", zp.load_code);
        return;
    }
    zp.loaded = 1;
}

/* Hooks are put in place once every module has registered its functions, so that the
 * order of extension= lines does not decide what is protected. */
static zend_result (*zarn_php_previous_post_startup)(void);

static zend_result zarn_php_post_startup(void)
{
    if (zarn_php_previous_post_startup && zarn_php_previous_post_startup() != SUCCESS)
        return FAILURE;
    if (zp.loaded) {
        zarn_php_install_hooks();
        zp.previous_compile_file = zend_compile_file;
        zend_compile_file = zarn_php_compile_file;
    }
    return SUCCESS;
}

static void zarn_php_release(void)
{
    if (!zp.loaded)
        return;
    if (zp.previous_compile_file)
        zend_compile_file = zp.previous_compile_file;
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
    zp.enabled = INI_BOOL("zarn.enabled");
    const char *mode = INI_STR("zarn.mode");
    zp.block = !(mode && strcmp(mode, "log") == 0);
    zp.count = INI_BOOL("zarn.count");
    zp.level = (int)INI_INT("zarn.level");
    zarn_php_parse_keys(INI_STR("zarn.groups"));
    zp.debug_log = zarn_php_strdup_or_null(INI_STR("zarn.debug_log"));
    if (zp.enabled)
        zarn_php_load();
    zarn_php_previous_post_startup = zend_post_startup_cb;
    zend_post_startup_cb = zarn_php_post_startup;
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(zarn)
{
    zarn_php_release();
    free(zp.debug_log);
    free(zp.marks_dir);
    zp.debug_log = zp.marks_dir = NULL;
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
    if (!zp.loaded)
        return SUCCESS;
    zp.request_blocked = 0;
    zarn_php_snapshot_server();

    const char *script = SG(request_info).path_translated;
    const char *kept = NULL;
    if (script && *script) {
        char real[MAXPATHLEN];
        const char *full = expand_filepath(script, real) ? real : script;
        zend_string *s = zend_string_init(full, strlen(full), 0);
        kept = zarn_php_file_name(s);
        zend_string_release(s);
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
    if (res.verdict && zarn_php_act("request", &res)) {
        zp.request_blocked = 1;
        zp.request_rule = res.rule_id;
        zp.request_message = res.message;
    }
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
    zarn_free_func_params_new();
    zarn_clean_global_server();
    return SUCCESS;
}

static PHP_MINFO_FUNCTION(zarn)
{
    char buf[64];
    php_info_print_table_start();
    php_info_print_table_header(2, "zarn protection", !zp.enabled ? "disabled" : zp.loaded ? "enabled" : "unprotected: no rule set");
    php_info_print_table_row(2, "Version", ZARN_PHP_VERSION);
    php_info_print_table_row(2, "Mode", zp.block ? "block" : "log");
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
