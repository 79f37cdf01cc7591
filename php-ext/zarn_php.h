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

#endif
