/* What a hooked call is judged on is what the function itself will see.
 *
 * Objects and arrays: where PHP converts a parameter to a string (a string parameter given a
 * Stringable object, the operand of include, require and eval, the data of
 * file_put_contents), the conversion is done here, once, and its result takes the place of
 * the value, so that the function receives the very text that was judged: a __toString that
 * answers differently on its second call gets no second call.
 *
 * Wrapper paths: an include of php://filter/.../resource=X, file://, compress.zlib://,
 * compress.bzip2://, phar:// or zip:// reads a file; that file is what marks, exclusions and
 * the places of the rules are about, so it is what the include is judged on. Code an include
 * takes from the request (data:, php://input, php://stdin) is judged as eval would judge it.
 *
 * The running file: with no user code on the stack (shutdown functions, output callbacks) a
 * call is judged as the request's main script, not as whichever file ran last. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "SAPI.h"
#include "ext/standard/base64.h"
#include "ext/standard/url.h"
#include "main/php_streams.h"
#include "ext/standard/php_string.h"
#include "main/fopen_wrappers.h"
#include "zend_exceptions.h"
#include "zend_smart_str.h"
#include "zend_virtual_cwd.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zarn_php.h"

/* Code taken from the request is judged on at most this much (the library keeps less). */
#define ZARN_PHP_CODE_MAX (64 * 1024)
/* Wrappers inside wrappers followed before the text is judged as written. */
#define ZARN_PHP_WRAP_DEPTH 8
/* Parameters captured per call (as many as the capture takes). */
#define ZARN_PHP_TEXTS 10

static struct {
    zend_string *main_script;   /* persistent: the request's main script, or null */
    zend_string *texts[ZARN_PHP_TEXTS];  /* the judged text of a parameter the capture cannot
                                                 render (an argument array), or null */
    int text_count;             /* texts set */
} zv;

/* ---- The running file -------------------------------------------------------------------- */

void zarn_php_values_set_main_script(const char *path)
{
    if (zv.main_script) {
        zend_string_release(zv.main_script);
        zv.main_script = NULL;
    }
    if (path && *path)
        zv.main_script = zend_string_init(path, strlen(path), 1);
}

zend_string *zarn_php_values_running_file(void)
{
    zend_string *running = zend_get_executed_filename_ex();
    return running ? running : zv.main_script;
}

/* ---- Conversions ------------------------------------------------------------------------- */

/* An object's string conversion through cast (the object's own cast handler, as PHP's
 * parameter parsing runs it, or zend_std_cast_object_tostring, as file_put_contents runs it).
 * 1 with the string in *out; 0 when the class has none (nothing thrown); -1 when it threw. */
static int zarn_php_cast_with(zend_object *obj, zval *out, zend_object_cast_t cast)
{
    GC_ADDREF(obj);
    zend_result r = cast(obj, out, IS_STRING);
    OBJ_RELEASE(obj);
    if (EG(exception)) {
        if (r == SUCCESS)
            zval_ptr_dtor(out);
        return -1;
    }
    if (r != SUCCESS || Z_TYPE_P(out) != IS_STRING) {
        if (r == SUCCESS)
            zval_ptr_dtor(out);
        return 0;
    }
    return 1;
}

static int zarn_php_cast(zend_object *obj, zval *out)
{
    return zarn_php_cast_with(obj, out, obj->handlers->cast_object);
}

/* How file_put_contents turns its data into bytes: an array's elements converted and
 * joined, an object through __toString. 1 with the text; 0 when PHP would not write it as
 * text (a resource, an object without __toString: left alone); -1 when a conversion threw. */
static int zarn_php_joined_data(zval *data, zend_string **out)
{
    ZVAL_DEREF(data);
    if (Z_TYPE_P(data) == IS_OBJECT) {
        zval s;
        int r = zarn_php_cast_with(Z_OBJ_P(data), &s, zend_std_cast_object_tostring);
        if (r > 0)
            *out = Z_STR(s);
        return r;
    }
    if (Z_TYPE_P(data) != IS_ARRAY)
        return 0;
    smart_str all = {0};
    zval *item;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(data), item) {
        zend_string *s = zval_try_get_string(item);
        if (!s) {
            smart_str_free(&all);
            return -1;
        }
        smart_str_append(&all, s);
        zend_string_release(s);
    }
    ZEND_HASH_FOREACH_END();
    *out = all.s ? smart_str_extract(&all) : ZSTR_EMPTY_ALLOC();
    return 1;
}

/* An argument array (proc_open's command, pcntl_exec's arguments): each element converted
 * once into a new array of strings, which the function receives, and the elements joined by
 * spaces as the text judged. 1 with both; 0 for anything but an array; -1 when one threw. */
static int zarn_php_argument_array(zval *arg, zval *converted, zend_string **joined)
{
    zval *a = arg;
    ZVAL_DEREF(a);
    if (Z_TYPE_P(a) != IS_ARRAY)
        return 0;
    array_init_size(converted, zend_hash_num_elements(Z_ARRVAL_P(a)));
    smart_str all = {0};
    zend_string *key;
    zend_ulong index;
    zval *item;
    ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(a), index, key, item) {
        zend_string *s = zval_try_get_string(item);
        if (!s) {
            smart_str_free(&all);
            zval_ptr_dtor(converted);
            ZVAL_UNDEF(converted);
            return -1;
        }
        if (all.s)
            smart_str_appendc(&all, ' ');
        smart_str_append(&all, s);
        zval sv;
        ZVAL_STR(&sv, s);
        if (key)
            zend_hash_update(Z_ARRVAL_P(converted), key, &sv);
        else
            zend_hash_index_update(Z_ARRVAL_P(converted), index, &sv);
    }
    ZEND_HASH_FOREACH_END();
    *joined = all.s ? smart_str_extract(&all) : ZSTR_EMPTY_ALLOC();
    return 1;
}

/* Parameters typed mixed (or array|string) that the function uses as text. */
enum { ZARN_PHP_AS_DATA = 1, ZARN_PHP_AS_ARGV = 2 };
static const struct {
    const char *function;
    uint32_t param;  /* from 0 */
    int how;
} zarn_php_text_params[] = {
    {"file_put_contents", 1, ZARN_PHP_AS_DATA},  /* the bytes written */
    {"proc_open", 0, ZARN_PHP_AS_ARGV},          /* the command as an argument vector */
    {"pcntl_exec", 1, ZARN_PHP_AS_ARGV},         /* the program's arguments */
};

#define ZARN_PHP_TEXT_PARAMS (sizeof zarn_php_text_params / sizeof zarn_php_text_params[0])
/* The functions of the table as PHP registered them, looked up once: a hooked call then
 * costs a few pointer comparisons. */
static const zend_function *zarn_php_text_fns[ZARN_PHP_TEXT_PARAMS];
static int zarn_php_text_fns_ready;

/* The table's entry for fn, or -1. */
static int zarn_php_text_entry(const zend_function *fn)
{
    if (!zarn_php_text_fns_ready) {
        for (size_t k = 0; k < ZARN_PHP_TEXT_PARAMS; ++k)
            zarn_php_text_fns[k] = zend_hash_str_find_ptr(CG(function_table), zarn_php_text_params[k].function,
                                                          strlen(zarn_php_text_params[k].function));
        zarn_php_text_fns_ready = 1;
    }
    for (size_t k = 0; k < ZARN_PHP_TEXT_PARAMS; ++k)
        if (zarn_php_text_fns[k] == fn)
            return (int)k;
    return -1;
}

/* Puts value in the place of an argument of the call frame, releasing what was there. The
 * release may run a destructor: 0, or -1 when that threw. */
static int zarn_php_replace_arg(zval *arg, zval *value)
{
    zval old;
    ZVAL_COPY_VALUE(&old, arg);
    ZVAL_COPY_VALUE(arg, value);
    zval_ptr_dtor(&old);
    return EG(exception) ? -1 : 0;
}

void zarn_php_values_call_done(void)
{
    if (!zv.text_count)
        return;
    for (size_t i = 0; i < ZARN_PHP_TEXTS; ++i)
        if (zv.texts[i]) {
            zend_string_release(zv.texts[i]);
            zv.texts[i] = NULL;
        }
    zv.text_count = 0;
}

zend_string *zarn_php_values_call_text(uint32_t i)
{
    return i < ZARN_PHP_TEXTS ? zv.texts[i] : NULL;
}

int zarn_php_values_prepare_call(zend_execute_data *execute_data)
{
    zarn_php_values_call_done();
    const zend_internal_function *fn = &execute_data->func->internal_function;
    uint32_t n = ZEND_CALL_NUM_ARGS(execute_data);
    int entry = zarn_php_text_entry(execute_data->func);
    int strict = -1;  /* found out when an object needs it */
    for (uint32_t i = 0; i < n; ++i) {
        zval *arg = ZEND_CALL_ARG(execute_data, i + 1);
        int how = entry >= 0 && zarn_php_text_params[entry].param == i ? zarn_php_text_params[entry].how : 0;
        if (!how && Z_TYPE_P(arg) != IS_OBJECT)
            continue;
        if (how == ZARN_PHP_AS_DATA) {
            zend_string *s;
            int r = zarn_php_joined_data(arg, &s);
            if (r < 0)
                return -1;
            if (r > 0) {
                zval v;
                ZVAL_STR(&v, s);
                if (zarn_php_replace_arg(arg, &v) != 0)
                    return -1;
            }
            continue;
        }
        if (how == ZARN_PHP_AS_ARGV) {
            zval converted;
            zend_string *joined;
            int r = zarn_php_argument_array(arg, &converted, &joined);
            if (r < 0)
                return -1;
            if (r > 0) {
                if (zarn_php_replace_arg(arg, &converted) != 0) {
                    zend_string_release(joined);
                    return -1;
                }
                if (i < ZARN_PHP_TEXTS) {
                    zv.texts[i] = joined;
                    zv.text_count++;
                } else
                    zend_string_release(joined);
                continue;
            }
        }
        /* Under strict_types PHP refuses an object for a string parameter: nothing to convert. */
        if (strict < 0)
            strict = ZEND_ARG_USES_STRICT_TYPES();
        if (strict || Z_TYPE_P(arg) != IS_OBJECT || !fn->arg_info)
            continue;
        const zend_internal_arg_info *info;
        if (i < fn->num_args)
            info = &fn->arg_info[i];
        else if (fn->fn_flags & ZEND_ACC_VARIADIC)
            info = &fn->arg_info[fn->num_args];
        else
            continue;
        /* By value, string accepted, objects not: PHP converts the object here. */
        uint32_t mask = ZEND_TYPE_PURE_MASK(info->type);
        if (ZEND_ARG_SEND_MODE(info) || !(mask & MAY_BE_STRING) || (mask & (MAY_BE_OBJECT | MAY_BE_CALLABLE)) ||
            ZEND_TYPE_IS_COMPLEX(info->type))
            continue;
        zval s;
        int r = zarn_php_cast(Z_OBJ_P(arg), &s);
        if (r < 0)
            return -1;
        if (r > 0 && zarn_php_replace_arg(arg, &s) != 0)
            return -1;
    }
    return 0;
}

/* ---- include, require: the file a wrapper reads ------------------------------------------ */

static int zarn_php_prefix_ci(const char *s, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && strncasecmp(s, prefix, n) == 0;
}

/* The read filters of a php://filter path that cannot make code out of other bytes (they map
 * letters one to one), in the order PHP applies them; any other filter makes the path
 * unresolvable (the chains of conversion filters that build code from any file). 1 when all
 * are such; the filters go into ops (at most max). */
enum { ZARN_PHP_ROT13 = 1, ZARN_PHP_UPPER, ZARN_PHP_LOWER };
static int zarn_php_safe_filters(const char *chain, size_t len, int *ops, int max, int *count)
{
    *count = 0;
    char *copy = estrndup(chain, len);
    int ok = 1;
    char *save = NULL;
    for (char *tok = php_strtok_r(copy, "/", &save); tok && ok; tok = php_strtok_r(NULL, "/", &save)) {
        if (strncasecmp(tok, "write=", 6) == 0)
            continue;  /* an include only reads */
        if (strncasecmp(tok, "read=", 5) == 0)
            tok += 5;
        char *save2 = NULL;
        for (char *f = php_strtok_r(tok, "|", &save2); f && ok; f = php_strtok_r(NULL, "|", &save2)) {
            size_t flen = php_url_decode(f, strlen(f));
            f[flen] = '\0';
            int op = strcmp(f, "string.rot13") == 0     ? ZARN_PHP_ROT13
                     : strcmp(f, "string.toupper") == 0 ? ZARN_PHP_UPPER
                     : strcmp(f, "string.tolower") == 0 ? ZARN_PHP_LOWER
                                                        : 0;
            if (!op || *count >= max)
                ok = 0;
            else
                ops[(*count)++] = op;
        }
    }
    efree(copy);
    return ok;
}

static void zarn_php_apply_filters(zend_string *code, const int *ops, int count)
{
    char *p = ZSTR_VAL(code);
    size_t n = ZSTR_LEN(code);
    for (int k = 0; k < count; ++k)
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = (unsigned char)p[i];
            if (ops[k] == ZARN_PHP_ROT13) {
                if (c >= 'a' && c <= 'z')
                    p[i] = (char)('a' + (c - 'a' + 13) % 26);
                else if (c >= 'A' && c <= 'Z')
                    p[i] = (char)('A' + (c - 'A' + 13) % 26);
            } else if (ops[k] == ZARN_PHP_UPPER) {
                p[i] = (char)toupper(c);
            } else {
                p[i] = (char)tolower(c);
            }
        }
}

/* data:[//][media type][;base64],data decoded as PHP's data: wrapper decodes it. */
static zend_string *zarn_php_data_code(const char *s, size_t len)
{
    const char *p = s + 5, *end = s + len;
    if (end - p >= 2 && p[0] == '/' && p[1] == '/')
        p += 2;
    const char *comma = memchr(p, ',', (size_t)(end - p));
    if (!comma)
        return NULL;
    size_t mlen = (size_t)(comma - p);
    int base64 = mlen >= 7 && memcmp(comma - 7, ";base64", 7) == 0;
    const char *data = comma + 1;
    size_t dlen = (size_t)(end - data);
    if (base64)
        return php_base64_decode_ex((const unsigned char *)data, dlen, 0);
    zend_string *code = zend_string_init(data, dlen, 0);
    ZSTR_LEN(code) = php_url_decode(ZSTR_VAL(code), ZSTR_LEN(code));
    ZSTR_VAL(code)[ZSTR_LEN(code)] = '\0';
    return code;
}

/* The request body, read the way php://input reads it and left for the script to read. */
static zend_string *zarn_php_input_code(void)
{
    php_stream *body = SG(request_info).request_body;
    if (!body) {
        if (SG(post_read) || !sapi_module.read_post)
            return ZSTR_EMPTY_ALLOC();
        /* The body not read yet: the stream php://input itself would create for it. */
        body = php_stream_temp_create_ex(TEMP_STREAM_DEFAULT, SAPI_POST_BLOCK_SIZE, PG(upload_tmp_dir));
        if (!body)
            return ZSTR_EMPTY_ALLOC();
        SG(request_info).request_body = body;
    }
    zend_off_t was = php_stream_tell(body);
    /* What the server has not handed over yet is appended, as php://input appends it. */
    char buf[SAPI_POST_BLOCK_SIZE];
    while (!SG(post_read) && SG(read_post_bytes) < ZARN_PHP_CODE_MAX) {
        size_t got = sapi_read_post_block(buf, sizeof buf);
        if (got == 0)
            break;
        php_stream_seek(body, 0, SEEK_END);
        php_stream_write(body, buf, got);
    }
    php_stream_seek(body, 0, SEEK_SET);
    zend_string *code = php_stream_copy_to_mem(body, ZARN_PHP_CODE_MAX, 0);
    php_stream_seek(body, was, SEEK_SET);
    return code ? code : ZSTR_EMPTY_ALLOC();
}

/* What php://stdin would give, when it can be seen without taking it from the script: a
 * regular file is read at its position, a socket peeked; a pipe or terminal gives nothing
 * (the include is then judged on its text alone). */
static zend_string *zarn_php_stdin_code(void)
{
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0)
        return NULL;
    zend_string *code = zend_string_alloc(ZARN_PHP_CODE_MAX, 0);
    ssize_t got = -1;
    if (S_ISREG(st.st_mode)) {
        off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (at >= 0)
            got = pread(STDIN_FILENO, ZSTR_VAL(code), ZARN_PHP_CODE_MAX, at);
    } else if (S_ISSOCK(st.st_mode)) {
        got = recv(STDIN_FILENO, ZSTR_VAL(code), ZARN_PHP_CODE_MAX, MSG_PEEK | MSG_DONTWAIT);
    }
    if (got < 0) {
        zend_string_efree(code);
        return NULL;
    }
    ZSTR_LEN(code) = (size_t)got;
    ZSTR_VAL(code)[got] = '\0';
    return code;
}

/* An absolute path PHP has resolved before, from its realpath cache: what zend_resolve_path
 * would answer (the cache is the first thing its resolver consults for such a path) without
 * the resolver's copies and allocations, which every judged include paid. Only a path that
 * does not end in a separator, "." or ".." (the resolver trims those before it looks), with
 * the resolver's own clock (no expiry when the cache's time to live is 0; a system setting,
 * read once). Null when the cache holds no live entry for it. */
static zend_string *zarn_php_cached_realpath(const char *s, size_t len)
{
    if (s[0] != '/' || len >= MAXPATHLEN - 1 || s[len - 1] == '/' ||
        (len >= 2 && s[len - 1] == '.' && (s[len - 2] == '/' || (len >= 3 && s[len - 2] == '.' && s[len - 3] == '/'))))
        return NULL;
    static zend_long ttl = -1;
    if (ttl < 0)
        ttl = zend_ini_long("realpath_cache_ttl", sizeof "realpath_cache_ttl" - 1, 0);
    realpath_cache_bucket *b = realpath_cache_lookup(s, len, ttl ? time(NULL) : -1);
    return b ? zend_string_init(b->realpath, b->realpath_len, 0) : NULL;
}

/* A local path as the include resolves it (include_path, the script's folder), or null. */
static zend_string *zarn_php_local(const char *s, size_t len)
{
    if (len == 0 || memchr(s, '\0', len))
        return NULL;
    zend_string *cached = zarn_php_cached_realpath(s, len);
    if (cached)
        return cached;
    zend_string *p = zend_string_init(s, len, 0);
    zend_string *resolved = zend_resolve_path(p);
    if (resolved) {
        zend_string_release(p);
        return resolved;
    }
    return p;
}

/* A path relative to the working folder, as phar:// and zip:// take their archives. */
static int zarn_php_is_file(const char *s, size_t len, char *full)
{
    char path[MAXPATHLEN];
    if (len == 0 || len >= sizeof path)
        return 0;
    memcpy(path, s, len);
    path[len] = '\0';
    if (!expand_filepath(path, full))
        return 0;
    struct stat st;
    return stat(full, &st) == 0 && S_ISREG(st.st_mode);
}

/* Follows the wrappers of s to the file they read. Returns that file's path with *local set,
 * or s itself as written when it reads no local file (a wrapper not followed, a converting
 * filter, a remote URL, code from the request); null when s is a plain path. *code takes code
 * the include would take from the request; the filters a php://filter path applies to it are
 * appended to ops, innermost first. */
#define ZARN_PHP_MAX_FILTERS 16
static zend_string *zarn_php_follow(const char *s, size_t len, int depth, int *local, zend_string **code, int *ops,
                                    int *op_count);

/* The inner path of a wrapper that reads another stream: the file it reads, or null when it
 * reads none (the caller then judges its own text as written). */
static zend_string *zarn_php_follow_inner(const char *s, size_t len, int depth, zend_string **code, int *ops,
                                          int *op_count)
{
    int local = 0;
    zend_string *t = zarn_php_follow(s, len, depth + 1, &local, code, ops, op_count);
    if (!t) {
        t = zarn_php_local(s, len);
        local = t != NULL;
    }
    if (t && (!local || *code)) {
        zend_string_release(t);
        t = NULL;
    }
    return t;
}

static void zarn_php_take_code(zend_string **code, zend_string *c)
{
    if (!c)
        return;
    if (*code)
        zend_string_release(*code);
    *code = c;
}

static zend_string *zarn_php_follow(const char *s, size_t len, int depth, int *local, zend_string **code, int *ops,
                                    int *op_count)
{
    *local = 0;
    zend_string *t = NULL;
    char full[MAXPATHLEN];
    if (depth > ZARN_PHP_WRAP_DEPTH)
        return zend_string_init(s, len, 0);
    /* Every form followed here names a scheme ("data:", "scheme://"): a text without a
     * colon, as nearly every include is, is a plain path. */
    if (!memchr(s, ':', len))
        return NULL;
    if (zarn_php_prefix_ci(s, len, "data:")) {
        zarn_php_take_code(code, zarn_php_data_code(s, len));
    } else if (zarn_php_prefix_ci(s, len, "php://filter/")) {
        /* php://filter/FILTERS/resource=TARGET: the first "/resource=" ends the filters. */
        const char *chain = s + 13;
        const char *res = php_memnstr(s + 12, "/resource=", 10, s + len);
        int mine[ZARN_PHP_MAX_FILTERS], more = 0;
        if (res) {
            /* Whatever the filters, the file read is the resource's (for marks and places);
             * the filters themselves are judged on the text as written. */
            int letters = zarn_php_safe_filters(chain, res > chain ? (size_t)(res - chain) : 0, mine,
                                                ZARN_PHP_MAX_FILTERS, &more);
            t = zarn_php_follow_inner(res + 10, (size_t)(s + len - (res + 10)), depth, code, ops, op_count);
            if (letters && *op_count + more <= ZARN_PHP_MAX_FILTERS) {
                memcpy(ops + *op_count, mine, (size_t)more * sizeof mine[0]);
                *op_count += more;
            } else if (*code) {
                /* Code from the request through filters that change it beyond letters: it is
                 * not the code the include runs, so it is not judged as such. */
                zend_string_release(*code);
                *code = NULL;
            }
        }
    } else if (zarn_php_prefix_ci(s, len, "php://")) {
        const char *rest = s + 6;
        size_t rlen = len - 6;
        if (rlen == 5 && strncasecmp(rest, "input", 5) == 0)
            zarn_php_take_code(code, zarn_php_input_code());
        else if (rlen == 5 && strncasecmp(rest, "stdin", 5) == 0)
            zarn_php_take_code(code, zarn_php_stdin_code());
    } else if (zarn_php_prefix_ci(s, len, "file://")) {
        const char *rest = s + 7;
        size_t rlen = len - 7;
        if (zarn_php_prefix_ci(rest, rlen, "localhost/"))
            rest += 9, rlen -= 9;
        if (rlen && rest[0] == '/')
            t = zarn_php_local(rest, rlen);
    } else if (zarn_php_prefix_ci(s, len, "compress.zlib://")) {
        t = zarn_php_follow_inner(s + 16, len - 16, depth, code, ops, op_count);
    } else if (zarn_php_prefix_ci(s, len, "compress.bzip2://")) {
        t = zarn_php_follow_inner(s + 17, len - 17, depth, code, ops, op_count);
    } else if (zarn_php_prefix_ci(s, len, "phar://")) {
        /* The archive: the shortest leading part of the path that is a regular file. */
        const char *rest = s + 7;
        size_t rlen = len - 7;
        for (size_t i = 1; i <= rlen && !t; ++i)
            if ((i == rlen || rest[i] == '/') && zarn_php_is_file(rest, i, full))
                t = zarn_php_local(full, strlen(full));
    } else if (zarn_php_prefix_ci(s, len, "zip://")) {
        /* The archive: up to the # that names the entry. */
        const char *rest = s + 6;
        const char *hash = memchr(rest, '#', len - 6);
        if (zarn_php_is_file(rest, hash ? (size_t)(hash - rest) : len - 6, full))
            t = zarn_php_local(full, strlen(full));
    } else {
        /* Any other scheme:// is a wrapper not followed here, judged as written; anything
         * else is a plain path. */
        size_t i = 0;
        while (i < len && (isalnum((unsigned char)s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
            ++i;
        if (!(i > 1 && i + 2 < len && s[i] == ':' && s[i + 1] == '/' && s[i + 2] == '/'))
            return NULL;
    }
    if (t) {
        *local = 1;
        return t;
    }
    return zend_string_init(s, len, 0);
}

int zarn_php_values_include_target(zend_string *written, zend_string **path, zend_string **code)
{
    *code = NULL;
    int ops[ZARN_PHP_MAX_FILTERS], count = 0, local = 0;
    zend_string *t = zarn_php_follow(ZSTR_VAL(written), ZSTR_LEN(written), 0, &local, code, ops, &count);
    int wrapped = t != NULL;
    if (!t)
        t = zarn_php_local(ZSTR_VAL(written), ZSTR_LEN(written));
    if (!t)
        t = zend_string_copy(written);
    if (*code && count) {
        zend_string *c = zend_string_init(ZSTR_VAL(*code), ZSTR_LEN(*code), 0);
        zend_string_release(*code);
        zarn_php_apply_filters(c, ops, count);
        *code = c;
    }
    *path = t;
    return wrapped;
}

void zarn_php_values_shutdown(void)
{
    zarn_php_values_call_done();
    zarn_php_values_set_main_script(NULL);
}
