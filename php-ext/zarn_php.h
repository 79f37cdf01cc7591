/* The PHP extension that drives the zarn library inside every PHP process. */
#ifndef ZARN_PHP_H
#define ZARN_PHP_H

#include <stddef.h>
#include <stdint.h>

#include "zarn/detect.h"

/* The project's version, given by the build (one number for the library, the tools, the
 * packages and this module). */
#ifndef ZARN_PHP_VERSION
#error "ZARN_PHP_VERSION is set by the build"
#endif

/* ---- Between zarn_php.c and zarn_php_events.c ----
 * The event log, the recorder of traffic and the reload settings live in zarn_php_events.c;
 * zarn_php.c calls them at the points of a request. */

/* One warning in PHP's log, deferred while a pool's settings are taken (zarn_php.c). */
void zarn_php_say(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* 1 when name is a setting of zarn_php_events.c, which then takes value (checked, a value
 * it cannot use said once and replaced by the default). */
int zarn_php_events_apply(const char *name, const char *value);
/* The reload interval in seconds (0: never). */
long zarn_php_events_reload_interval(void);
/* A request starts (after the request-start check): script is the request's script. */
void zarn_php_events_request(const char *script, const check_result *res, int blocked, const int32_t *keys,
                             int key_count, int level);
/* A parameter text as the extension hands it to the library, for the recorder. */
void zarn_php_events_param(const char *text, size_t len);
/* The parameters of the next call start afresh. */
void zarn_php_events_params_reset(void);
/* A hooked call was judged (res->verdict 0: nothing fired). */
void zarn_php_events_call(const char *function, const check_result *res, int blocked);
/* The request ends. */
void zarn_php_events_request_end(void);
/* Closes the files (module shutdown). */
void zarn_php_events_shutdown(void);

/* ---- Between zarn_php.c and zarn_php_values.c ----
 * What a hooked call is judged on is what the function will see: values PHP converts to
 * text are converted once, here, and the function receives that text; wrapper paths of an
 * include are followed to the file they read; with no user code running, a call is the
 * main script's. */
struct _zend_string;
struct _zend_execute_data;

/* The request's main script (null: none); kept until the next request starts. */
void zarn_php_values_set_main_script(const char *path);
/* The file a call is judged as: the running user code's, or with none on the stack
 * (shutdown functions, output callbacks) the request's main script; null when neither. */
struct _zend_string *zarn_php_values_running_file(void);
/* A hooked internal function's arguments as the function would convert them: a Stringable
 * object given for a string parameter (by value, not under strict_types) becomes its string,
 * file_put_contents's data its bytes, an argument array its strings, each converted once and
 * put in the call frame. 0, or -1 when a conversion threw (the exception is pending and the
 * call must not run). */
int zarn_php_values_prepare_call(struct _zend_execute_data *execute_data);
/* The text judged for argument i (from 0) when the capture cannot render the value the
 * function receives (an argument array: its strings joined by spaces); null otherwise. Valid
 * until zarn_php_values_call_done. */
struct _zend_string *zarn_php_values_call_text(uint32_t i);
void zarn_php_values_call_done(void);
/* What an include of written is judged on: *path the file it reads, through any wrappers,
 * resolved as PHP resolves it, or the text as written when it reads no local file; *code the
 * code it takes from the request (data:, php://input, php://stdin), decoded, or null (also
 * when filters other than letter mappings change it). Both new references. 1 when written
 * names a wrapper (scheme:// or data:). */
int zarn_php_values_include_target(struct _zend_string *written, struct _zend_string **path,
                                    struct _zend_string **code);
/* Module shutdown. */
void zarn_php_values_shutdown(void);

#endif
