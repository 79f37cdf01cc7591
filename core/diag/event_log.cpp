// The event log: one JSON object per line for every hit (and request start, when asked),
// written by every worker into one shared file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "core/diag/append_file.h"
#include "core/diag/json_text.h"
#include "zarn/context.h"
#include "zarn/environment.h"
#include "zarn/events.h"
#include "zarn/params.h"
#include "zarn/rules.h"

// Each write formats into the one line buffer kept here, so two threads must not write through the
// same log at once.
struct zarn_event_log {
    append_file file;
    uint32_t field_max;
    char *line;  // the line being formatted, line_cap bytes
    size_t line_cap;
};

namespace {

// Bounds that field_max is clamped to; the upper one also bounds the size of the line buffer.
constexpr uint32_t kFieldMin = 16, kFieldMax = 8192;
// Text fields of an event: request (4), script, function, message, recognizer, action,
// rule source, and the parameters.
constexpr size_t kTextFields = 10 + ZARN_EVENT_PARAMS;
// Names, numbers, the time and punctuation.
constexpr size_t kLineOverhead = 512;

// Writes a text field (null becomes null); sets *cut when the text was cut.
void event_text(json_out *o, const char *s, size_t len, uint32_t max, int *cut)
{
    if (!s) {
        json_raw(o, "null");
        return;
    }
    // The flag is only ever set here, so one variable gathers the cuts of a whole line.
    if (json_string(o, s, len, max))
        *cut = 1;
}

// The name goes out unescaped and behind a comma, so it must be a plain literal and some member
// must already stand before it.
void event_field(json_out *o, const char *name, const char *s, uint32_t max, int *cut)
{
    json_raw(o, ",\"");
    json_raw(o, name);
    json_raw(o, "\":");
    event_text(o, s, s ? strlen(s) : 0, max, cut);
}

void event_time(json_out *o, int64_t usec)
{
    // A time of 0 means now.
    if (usec == 0) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        usec = (int64_t)now.tv_sec * 1000000 + now.tv_usec;
    }
    // Seconds and microseconds are split so that 1700000000123456 gives second 1700000000 and the
    // fraction ".123456"; gmtime_r keeps the result in UTC, as the closing Z says.
    time_t sec = (time_t)(usec / 1000000);
    struct tm tm;
    gmtime_r(&sec, &tm);
    char b[48];
    size_t n = strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(b + n, sizeof b - n, ".%06dZ", (int)(usec % 1000000));
    json_raw(o, "\"");
    json_raw(o, b);
    json_raw(o, "\"");
}

// The value of NAME in the saved server variables, or null.
const char *event_server_value(const char *name)
{
    size_t n = strlen(name);
    func_params *list = zarn_get_global_server();
    // Entries have the form NAME=value. Testing for '=' right after the name keeps REQUEST_URI
    // from matching a longer name that begins with it. The result points into the list and is not
    // a copy.
    for (func_param *p = list ? list->first : nullptr; p; p = p->next)
        if (p->text && strncmp(p->text, name, n) == 0 && p->text[n] == '=')
            return p->text + n + 1;
    return nullptr;
}

}  // namespace

// Only sets the log up: the file is opened by the first write, so a missing directory shows there
// and not here. Null means a null path, a path too long for append_file, or no memory.
ZARN_API zarn_event_log *zarn_event_log_open(const char *path, uint32_t field_max)
{
    if (!path)
        return nullptr;
    if (field_max < kFieldMin)
        field_max = kFieldMin;
    if (field_max > kFieldMax)
        field_max = kFieldMax;
    zarn_event_log *log = (zarn_event_log *)calloc(1, sizeof *log);
    if (!log)
        return nullptr;
    log->field_max = field_max;
    // Room for every text field at its longest, so that a write needs no allocation.
    log->line_cap = kTextFields * json_string_bound(field_max) + kLineOverhead;
    log->line = (char *)malloc(log->line_cap);
    // free accepts null, so one branch undoes both failures.
    if (!log->line || append_file_init(&log->file, path) != 0) {
        free(log->line);
        free(log);
        return nullptr;
    }
    return log;
}

// Returns what append_file_write returns, or -1 for a null argument or a line that did not fit.
ZARN_API int zarn_event_log_write(zarn_event_log *log, const zarn_event *ev)
{
    if (!log || !ev)
        return -1;
    json_out o = {log->line, log->line_cap, 0, 0};
    uint32_t max = log->field_max;
    int cut = 0;
    json_raw(&o, "{\"time\":");
    event_time(&o, ev->time_usec);
    // Every kind other than ZARN_EVENT_REQUEST is written as a hit.
    json_raw(&o, ev->kind == ZARN_EVENT_REQUEST ? ",\"event\":\"request\",\"pid\":" : ",\"event\":\"hit\",\"pid\":");
    json_i64(&o, (int64_t)getpid());
    event_field(&o, "method", ev->method, max, &cut);
    event_field(&o, "uri", ev->uri, max, &cut);
    event_field(&o, "server_name", ev->server_name, max, &cut);
    event_field(&o, "remote_addr", ev->remote_addr, max, &cut);
    event_field(&o, "script", ev->script, max, &cut);
    event_field(&o, "function", ev->function, max, &cut);
    json_raw(&o, ",\"rule_id\":");
    json_i64(&o, ev->rule_id);
    event_field(&o, "message", ev->message, max, &cut);
    event_field(&o, "recognizer", ev->recognizer, max, &cut);
    event_field(&o, "action", ev->action, max, &cut);
    event_field(&o, "rule_source", ev->rule_source, max, &cut);
    json_raw(&o, ",\"signature\":");
    json_i64(&o, ev->signature);
    json_raw(&o, ",\"params\":[");
    // The count is clamped because the line buffer is sized for ZARN_EVENT_PARAMS parameters.
    int32_t count = ev->param_count < 0 ? 0 : ev->param_count > ZARN_EVENT_PARAMS ? ZARN_EVENT_PARAMS : ev->param_count;
    for (int32_t i = 0; i < count; i++) {
        if (i)
            json_raw(&o, ",");
        // The stored length is used instead of strlen, so a NUL inside a value does not end it
        // early.
        event_text(&o, ev->params[i], ev->params[i] ? (size_t)ev->param_lens[i] : 0, max, &cut);
    }
    // The cut flag comes last because it is known only after the last parameter.
    json_raw(&o, cut ? "],\"cut\":true}\n" : "],\"cut\":false}\n");
    // The buffer is sized for every field at its longest, so this does not happen; a line
    // that did not fit is not written half.
    if (o.over)
        return -1;
    return append_file_write(&log->file, o.buf, o.len);
}

// The text lives inside the log and is gone after close. A later successful write does not clear
// it.
ZARN_API const char *zarn_event_log_error(const zarn_event_log *log)
{
    return log ? log->file.error : "";
}

// Counts failed file writes; a line refused for its size is not among them.
ZARN_API uint64_t zarn_event_log_lost(const zarn_event_log *log)
{
    return log ? log->file.lost : 0;
}

ZARN_API void zarn_event_log_close(zarn_event_log *log)
{
    if (!log)
        return;
    append_file_close(&log->file);
    free(log->line);
    free(log);
}

// Stores pointers, not copies, so the event must be written while the server list, the parameters
// and the caller's strings still stand. The time stays 0, which the writer turns into the current
// time.
ZARN_API void zarn_event_fill(zarn_event *ev, int32_t kind, const check_result *result, const char *function,
                              const char *action)
{
    memset(ev, 0, sizeof *ev);
    ev->kind = kind;
    ev->method = event_server_value("REQUEST_METHOD");
    ev->uri = event_server_value("REQUEST_URI");
    ev->server_name = event_server_value("SERVER_NAME");
    ev->remote_addr = event_server_value("REMOTE_ADDR");
    ev->script = cur_php_fname[0] ? cur_php_fname : nullptr;
    ev->function = function;
    ev->action = action;
    if (result) {
        ev->rule_id = result->rule_id;
        ev->message = result->message;
        ev->recognizer = result->recognizer;
    }
    if (global_copy)
        ev->rule_source = database_version == 1 ? "pd" : "rules";
    ev->signature = zarn_get_current_db_sig();
    if (kind == ZARN_EVENT_HIT) {
        int n = zarn_get_params_new_numb();
        for (int i = 0; i < n && i < ZARN_EVENT_PARAMS; i++) {
            // A copy of i is passed by address, so the call cannot disturb the loop.
            int at = i, len = 0;
            const char *value = zarn_get_params_index_new(&at, &len);
            // Stopping at the first null leaves no gaps: if index 2 is null, param_count stays 2.
            if (!value)
                break;
            ev->params[i] = value;
            ev->param_lens[i] = (uint64_t)len;
            ev->param_count = i + 1;
        }
    }
}
