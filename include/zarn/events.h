/* The event log and the trace recorder: what the extension writes down about requests and
 * hits for its administrator, outside the per-call path.
 *
 * Both write append-only files shared by every worker: created 0600, never through a
 * symlink, only into this user's own regular file, close-on-exec, one write() per record so
 * that workers' records never interleave. A missing directory or a full disk loses the
 * record and nothing else; the result says when a failure is new, so that the caller
 * reports it once. */
#ifndef ZARN_EVENTS_H
#define ZARN_EVENTS_H
#include "zarn/api.h"
#include "zarn/detect.h"

/* ---- Event log: one JSON object per line ---- */

enum { ZARN_EVENT_HIT = 1, ZARN_EVENT_REQUEST = 2 };
enum { ZARN_EVENT_PARAMS = 10 };

/* One event. Every text may be null (written as null); texts are bytes with a length
 * given by their NUL, parameters by their lengths. */
typedef struct zarn_event {
    int32_t kind;            /* ZARN_EVENT_HIT or ZARN_EVENT_REQUEST */
    int64_t time_usec;       /* microseconds since the epoch; 0 takes the time of the write */
    const char *method;      /* the request, as its server variables give it */
    const char *uri;
    const char *server_name;
    const char *remote_addr;
    const char *script;      /* the running script */
    const char *function;    /* the hooked function; null for a request start */
    int64_t rule_id;         /* 0 when no rule decided */
    const char *message;
    const char *recognizer;
    const char *action;      /* "blocked" or "logged" */
    const char *rule_source; /* "pd" or "rules" */
    int64_t signature;       /* the rule source's signature */
    int32_t param_count;     /* at most ZARN_EVENT_PARAMS are written */
    const char *params[ZARN_EVENT_PARAMS];
    uint64_t param_lens[ZARN_EVENT_PARAMS];
} zarn_event;

typedef struct zarn_event_log zarn_event_log;

/* Sets up an event log at path; each text field is cut to field_max bytes (clamped to 16 ..
 * 8192), before a UTF-8 sequence that would not fit whole, and the line then says
 * "cut":true. Nothing is opened until the first write. Null when path is longer than a path
 * buffer or memory runs out. */
ZARN_API zarn_event_log *zarn_event_log_open(const char *path, uint32_t field_max);
/* Writes ev as one line:
 *   {"time":"2026-12-21T09:00:00.123456Z","event":"hit","pid":N,"method":...,"uri":...,
 *    "server_name":...,"remote_addr":...,"script":...,"function":...,"rule_id":N,
 *    "message":...,"recognizer":...,"action":...,"rule_source":...,"signature":N,
 *    "params":[...],"cut":false}
 * ("event" is "request" for a request start). Texts are JSON strings: valid UTF-8 as it is,
 * quote, backslash and control characters escaped, every other byte as \u00XX. Returns 0
 * when written; 1 when the line was lost and this is the first failure since the last line
 * that got through (zarn_event_log_error says why); -1 when lost again. */
ZARN_API int zarn_event_log_write(zarn_event_log *log, const zarn_event *ev);
/* The last failure, naming the file ("" when none). */
ZARN_API const char *zarn_event_log_error(const zarn_event_log *log);
/* Lines lost since the log was opened. */
ZARN_API uint64_t zarn_event_log_lost(const zarn_event_log *log);
/* Closes the file and frees log (nothing for null). */
ZARN_API void zarn_event_log_close(zarn_event_log *log);

/* Fills *ev from what the library holds now: the request's method, URI, server name and
 * remote address from the saved server variables (REQUEST_METHOD, REQUEST_URI,
 * SERVER_NAME, REMOTE_ADDR), the current PHP file name, the captured parameters' values,
 * the rule source in use and its signature, and from result (may be null) the rule id,
 * message and recognizer; function and action as given. The pointers stay valid until the
 * state they point into changes (the next capture, request or load). */
ZARN_API void zarn_event_fill(zarn_event *ev, int32_t kind, const check_result *result, const char *function,
                              const char *action);

/* ---- Trace recorder: the hooked calls of sampled requests, as zarn-replay reads them ---- */

typedef struct zarn_trace_recorder zarn_trace_recorder;

enum { ZARN_TRACE_SAMPLE_EVERY = 0, ZARN_TRACE_SAMPLE_HITS = 1 };

/* Sets up a recorder writing the trace file at path. mode ZARN_TRACE_SAMPLE_EVERY records one
 * request in every (the 1st, the (every+1)th, ...; every 0 is taken as 1);
 * ZARN_TRACE_SAMPLE_HITS records the requests in which some check had a verdict. Parameter
 * values are kept up to param_max bytes (clamped to 1024 .. 65536; the checks look at the
 * first 1024). A request is written as one write() of its lines when it ends; one that
 * grows past buffer_max bytes (clamped to 64 KiB .. 64 MiB) is dropped whole. Null when
 * path does not fit or memory runs out. */
ZARN_API zarn_trace_recorder *zarn_trace_open(const char *path, int32_t mode, uint32_t every, uint32_t param_max,
                                              uint64_t buffer_max);
/* A request starts: its script, its server variables (count "NAME=value" texts, may be
 * null), its group keys (key_count of them; one key is written as "key", several as
 * "keys"), level and log request. Returns 1 when this request is being recorded, else 0.
 * A request still open is ended first (as by zarn_trace_request_end with no hit). */
ZARN_API int zarn_trace_request_begin(zarn_trace_recorder *rec, const char *script, const char *const *server,
                                      int32_t server_count, const int32_t *keys, int32_t key_count, int32_t level,
                                      int32_t log);
/* The running script changes. */
ZARN_API void zarn_trace_script(zarn_trace_recorder *rec, const char *script);
/* A hooked call with its parameter texts (at most 10 are kept) and whether a check had a
 * verdict for it. */
ZARN_API void zarn_trace_call(zarn_trace_recorder *rec, const char *function, const char *const *params,
                              const uint64_t *param_lens, int32_t param_count, int32_t verdict);
/* The request ends: its lines are written when it is sampled (hit marks a verdict the caller
 * saw outside zarn_trace_call, such as the request-start check). Returns 0 when written or
 * not sampled, 1 for a new failure (zarn_trace_error says why), -1 for a repeated one. */
ZARN_API int zarn_trace_request_end(zarn_trace_recorder *rec, int32_t hit);
ZARN_API const char *zarn_trace_error(const zarn_trace_recorder *rec);
/* Requests written and requests lost (a write failed or the request outgrew the buffer). */
ZARN_API uint64_t zarn_trace_written(const zarn_trace_recorder *rec);
ZARN_API uint64_t zarn_trace_lost(const zarn_trace_recorder *rec);
/* Ends a request still open (without writing it), closes the file and frees rec. */
ZARN_API void zarn_trace_close(zarn_trace_recorder *rec);

#endif
