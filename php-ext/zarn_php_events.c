/* The extension's event log, its recorder of traffic, and the reload interval setting.
 *
 * Both files are opt-in (empty path: off). The recorder writes the parameters of real
 * requests, which may hold users' data (passwords, personal data, session tokens): it is off
 * by default, and its file should be treated as such. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zarn/environment.h"
#include "zarn/events.h"
#include "zarn/params.h"
#include "zarn_php.h"

/* Keeps one process-wide state, ze, that carries the settings from zarn_php_events_apply through
   to the two output files. The log and the recorder open at first need, and a change to a setting
   they take at opening closes them, so the next use opens them afresh. Within a request the order
   is request, then parameter texts followed by their call, repeated, then request_end, which hands
   the recorder the collected hit flag. Parameter texts are buffered only while the current request
   is being recorded. */
#define ZARN_PHP_EVENT_PARAMS 10

/* The initializer goes by position, so a field added or moved here must be matched there. Its
   numbers repeat the fallbacks in zarn_php_events_apply (5, 256, 100, 4096). */
static struct {
    long reload_interval;
    char *event_log_path;
    int event_log_requests;
    long field_max;
    zarn_event_log *log;
    char *record_path;
    long record_every;
    int record_hits_only;
    long record_param_max;
    zarn_trace_recorder *rec;
    int recording;           /* this request is being recorded */
    int request_hit;
    /* The current call's parameter texts, as handed to the library (kept for the recorder). */
    char *params[ZARN_PHP_EVENT_PARAMS];
    size_t param_lens[ZARN_PHP_EVENT_PARAMS];
    size_t param_caps[ZARN_PHP_EVENT_PARAMS];
    int param_count;
} ze = {5, NULL, 0, 256, NULL, NULL, 100, 0, 4096, NULL, 0, 0, {0}, {0}, {0}, 0};

/* Returns 0 for an unknown word and leaves *out alone, so the caller must set its own default.
   Empty text counts as off. */
static int events_flag(const char *text, int *out)
{
    if (!*text || strcmp(text, "0") == 0 || strcasecmp(text, "off") == 0 || strcasecmp(text, "no") == 0 ||
        strcasecmp(text, "false") == 0) {
        *out = 0;
        return 1;
    }
    if (strcmp(text, "1") == 0 || strcasecmp(text, "on") == 0 || strcasecmp(text, "yes") == 0 ||
        strcasecmp(text, "true") == 0) {
        *out = 1;
        return 1;
    }
    return 0;
}

static int events_number(const char *text, long min, long max, long *out)
{
    char *end = NULL;
    /* strtol sets errno on overflow but does not clear it on success, so an old error would
       otherwise reject a good number. */
    errno = 0;
    long v = strtol(text, &end, 10);
    /* The whole text must be the number: "12x" stops at x and fails. Empty text needs its own
       test, since strtol gives 0 with *end at the terminator, which would pass where min is 0. */
    if (!*text || errno || *end || v < min || v > max)
        return 0;
    *out = v;
    return 1;
}

/* The caller owns the copy. Null stands for an empty value and for failed memory alike, and both
   leave the feature off. */
static char *events_path(const char *value)
{
    if (!*value)
        return NULL;
    size_t n = strlen(value);
    char *c = malloc(n + 1);
    if (c)
        memcpy(c, value, n + 1);
    return c;
}

static void events_close_log(void)
{
    zarn_event_log_close(ze.log);
    ze.log = NULL;
}

static void events_close_recorder(void)
{
    zarn_trace_close(ze.rec);
    ze.rec = NULL;
    /* A recorder opened later in the same request never saw its beginning, so the remaining calls
       must not be recorded into it. */
    ze.recording = 0;
}

int zarn_php_events_apply(const char *name, const char *value)
{
    if (strcmp(name, "zarn.reload_interval") == 0) {
        if (!events_number(value, 0, 86400, &ze.reload_interval)) {
            zarn_php_say("zarn.reload_interval=\"%s\" is not a number of seconds from 0 to 86400; using 5", value);
            /* events_number leaves the old value on failure; without this line a bad value would
               keep the previous setting instead of the default. */
            ze.reload_interval = 5;
        }
    } else if (strcmp(name, "zarn.event_log") == 0) {
        events_close_log();
        free(ze.event_log_path);
        ze.event_log_path = events_path(value);
        if (value[0] && value[0] != '/')
            zarn_php_say("zarn.event_log=\"%s\" is not an absolute path; it is taken from each worker's working directory",
                         value);
    } else if (strcmp(name, "zarn.event_log_requests") == 0) {
        if (!events_flag(value, &ze.event_log_requests)) {
            zarn_php_say("zarn.event_log_requests=\"%s\" is not on or off; using off", value);
            ze.event_log_requests = 0;
        }
    } else if (strcmp(name, "zarn.event_log_field_max") == 0) {
        if (!events_number(value, 16, 8192, &ze.field_max)) {
            zarn_php_say("zarn.event_log_field_max=\"%s\" is not a number from 16 to 8192; using 256", value);
            ze.field_max = 256;
        }
        /* The limit is handed over when the log is opened, so an open log would keep the old one. */
        events_close_log();
    } else if (strcmp(name, "zarn.record") == 0) {
        events_close_recorder();
        free(ze.record_path);
        ze.record_path = events_path(value);
    } else if (strcmp(name, "zarn.record_every") == 0) {
        if (!events_number(value, 1, 1000000000L, &ze.record_every)) {
            zarn_php_say("zarn.record_every=\"%s\" is not a number from 1; using 100", value);
            ze.record_every = 100;
        }
        events_close_recorder();
    } else if (strcmp(name, "zarn.record_hits_only") == 0) {
        if (!events_flag(value, &ze.record_hits_only)) {
            zarn_php_say("zarn.record_hits_only=\"%s\" is not on or off; using off", value);
            ze.record_hits_only = 0;
        }
        events_close_recorder();
    } else if (strcmp(name, "zarn.record_param_max") == 0) {
        if (!events_number(value, 2048, 65536, &ze.record_param_max)) {
            zarn_php_say("zarn.record_param_max=\"%s\" is not a number from 2048 to 65536; using 4096", value);
            ze.record_param_max = 4096;
        }
        events_close_recorder();
    } else {
        return 0;
    }
    return 1;
}

long zarn_php_events_reload_interval(void)
{
    return ze.reload_interval;
}

static zarn_event_log *events_log(void)
{
    /* When opening gives null, the next event tries again. */
    if (!ze.log && ze.event_log_path)
        ze.log = zarn_event_log_open(ze.event_log_path, (uint32_t)ze.field_max);
    return ze.log;
}

static void events_write(zarn_event *ev)
{
    zarn_event_log *log = events_log();
    if (!log)
        return;
    /* A lost event is said once, until one gets through again; the request goes on. */
    if (zarn_event_log_write(log, ev) == 1)
        zarn_php_say("event log: %s; events are lost until it can be written", zarn_event_log_error(log));
}

static zarn_trace_recorder *events_recorder(void)
{
    if (!ze.rec && ze.record_path)
        ze.rec = zarn_trace_open(ze.record_path, ze.record_hits_only ? ZARN_TRACE_SAMPLE_HITS : ZARN_TRACE_SAMPLE_EVERY,
                                 (uint32_t)ze.record_every, (uint32_t)ze.record_param_max, 16u << 20);
    return ze.rec;
}

void zarn_php_events_request(const char *script, const check_result *res, int blocked, const int32_t *keys,
                             int key_count, int level)
{
    /* Assigned, not or-ed, so a hit of an earlier request cannot carry over. res may be null here. */
    ze.request_hit = res && res->verdict;
    zarn_trace_recorder *rec = events_recorder();
    if (rec) {
        const char *server[64];
        int n = 0;
        func_params *list = zarn_get_global_server();
        /* Gathers pointers, not copies, for at most 64 entries; an entry without text takes no
           slot. */
        for (func_param *p = list ? list->first : NULL; p && n < 64; p = p->next)
            if (p->text)
                server[n++] = p->text;
        ze.recording = zarn_trace_request_begin(rec, script, server, n, keys, key_count, level, 0);
    }
    /* With event_log_requests on, every request is written, and one without a verdict carries no
       action. Otherwise a verdict is needed, and recognizer_code 2 does not count. */
    if (ze.event_log_path && (ze.event_log_requests || (res && res->verdict && res->recognizer_code != 2))) {
        zarn_event ev;
        zarn_event_fill(&ev, ZARN_EVENT_REQUEST, res, NULL,
                        res && res->verdict ? (blocked ? "blocked" : "logged") : NULL);
        if (script && !ev.script)
            ev.script = script;
        events_write(&ev);
    }
}

void zarn_php_events_params_reset(void)
{
    /* Only the count goes back to 0; the buffers stay allocated for the next call. */
    ze.param_count = 0;
}

void zarn_php_events_param(const char *text, size_t len)
{
    if (!ze.recording || ze.param_count >= ZARN_PHP_EVENT_PARAMS)
        return;
    int i = ze.param_count;
    /* With record_param_max at 4096, a text of 5000 bytes keeps its first 4096 in a buffer of
       4097, the last byte for the terminator. */
    size_t keep = len > (size_t)ze.record_param_max ? (size_t)ze.record_param_max : len;
    /* Buffers grow but never shrink before shutdown, so repeated calls seldom allocate. */
    if (ze.param_caps[i] < keep + 1) {
        char *grown = realloc(ze.params[i], keep + 1);
        if (!grown)
            return;
        ze.params[i] = grown;
        ze.param_caps[i] = keep + 1;
    }
    memcpy(ze.params[i], text, keep);
    ze.params[i][keep] = '\0';
    /* The length is kept apart because a text may itself contain null bytes. */
    ze.param_lens[i] = keep;
    ze.param_count = i + 1;
}

/* Unlike at the request's start, res must not be null. */
void zarn_php_events_call(const char *function, const check_result *res, int blocked)
{
    int hit = res->verdict && res->recognizer_code != 2;
    if (hit)
        ze.request_hit = 1;
    if (ze.recording && ze.rec) {
        /* The recorder takes 64-bit lengths, so the size_t values are copied over rather than cast
           as an array. */
        uint64_t lens[ZARN_PHP_EVENT_PARAMS] = {0};
        for (int i = 0; i < ze.param_count; i++)
            lens[i] = ze.param_lens[i];
        zarn_trace_call(ze.rec, function, (const char *const *)ze.params, lens, ze.param_count, hit);
    }
    if (hit && ze.event_log_path) {
        zarn_event ev;
        zarn_event_fill(&ev, ZARN_EVENT_HIT, res, function, blocked ? "blocked" : "logged");
        events_write(&ev);
    }
    /* Keeps this call's texts from being counted with the next call's. */
    ze.param_count = 0;
}

void zarn_php_events_request_end(void)
{
    if (ze.recording && ze.rec) {
        /* The hit flag is passed only now because any call up to here could still have set it. */
        if (zarn_trace_request_end(ze.rec, ze.request_hit) == 1)
            zarn_php_say("recording: %s", zarn_trace_error(ze.rec));
    }
    ze.recording = 0;
    ze.request_hit = 0;
    ze.param_count = 0;
}

void zarn_php_events_shutdown(void)
{
    events_close_log();
    events_close_recorder();
    free(ze.event_log_path);
    free(ze.record_path);
    ze.event_log_path = ze.record_path = NULL;
    for (int i = 0; i < ZARN_PHP_EVENT_PARAMS; i++) {
        free(ze.params[i]);
        ze.params[i] = NULL;
        /* The capacity must fall with its pointer, or a later text would be copied into a null
           buffer. */
        ze.param_caps[i] = 0;
    }
}
