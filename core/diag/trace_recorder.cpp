// The trace recorder: the request starts, script changes and hooked calls of sampled
// requests, written as the JSON Lines traces that zarn-replay reads, so that a candidate rule
// pack can be tried on real traffic before it is installed.
//
// A request's lines are gathered in memory and written in one write() when it ends, so that
// the requests of workers sharing the file never interleave and a request is in the file
// whole or not at all. Texts go out byte for byte: valid UTF-8 as a JSON string, anything
// else as {"base64": ...}, so that the replayed calls see exactly the recorded bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/diag/append_file.h"
#include "core/diag/json_text.h"
#include "zarn/events.h"

struct zarn_trace_recorder {
    append_file file;
    int32_t mode;
    uint32_t every;
    uint32_t param_max;
    uint64_t buffer_max;
    uint64_t seen;      // requests begun
    uint64_t written;   // requests written
    uint64_t dropped;   // requests that outgrew the buffer
    int open;           // a request is being gathered
    int hit;            // ... and a check had a verdict in it
    int overflow;       // ... and it outgrew the buffer
    int said_overflow;  // a dropped request was reported
    char *buf;
    size_t len, cap;
};

namespace {

constexpr uint32_t kParamMin = 2048, kParamMax = 65536;
constexpr uint64_t kBufferMin = 64 * 1024, kBufferMax = 64ull * 1024 * 1024;
constexpr int kMaxParams = 10;

// Makes room for need more bytes; false (and the request marked as overflowing) when the
// buffer may not or cannot grow.
bool rec_reserve(zarn_trace_recorder *rec, size_t need)
{
    if (rec->overflow)
        return false;
    if (rec->len + need <= rec->cap)
        return true;
    if (rec->len + need > rec->buffer_max) {
        rec->overflow = 1;
        return false;
    }
    size_t cap = rec->cap ? rec->cap : 4096;
    while (cap < rec->len + need)
        cap *= 2;
    if (cap > rec->buffer_max)
        cap = rec->buffer_max;
    char *grown = (char *)realloc(rec->buf, cap);
    if (!grown) {
        rec->overflow = 1;
        return false;
    }
    rec->buf = grown;
    rec->cap = cap;
    return true;
}

// Formats into the buffer through a json_out over its free part; bound is the most bytes
// the piece can take.
struct rec_piece {
    zarn_trace_recorder *rec;
    json_out out;
    bool ok;
};

rec_piece piece_begin(zarn_trace_recorder *rec, size_t bound)
{
    rec_piece p{rec, {nullptr, 0, 0, 0}, rec_reserve(rec, bound)};
    if (p.ok)
        p.out = json_out{rec->buf + rec->len, bound, 0, 0};
    return p;
}

void piece_end(rec_piece *p)
{
    if (p->ok && !p->out.over)
        p->rec->len += p->out.len;
    else
        p->rec->overflow = 1;
}

size_t text_bound(size_t len)
{
    // A JSON string of len bytes, or the base64 object: the larger of the two.
    size_t b64 = (len + 2) / 3 * 4 + 16;
    size_t str = json_string_bound(len);
    return str > b64 ? str : b64;
}

void put_text(json_out *o, const char *s, size_t len)
{
    if (json_valid_utf8(s, len)) {
        json_string(o, s, len, len);
        return;
    }
    json_raw(o, "{\"base64\":");
    json_base64(o, (const uint8_t *)s, len);
    json_raw(o, "}");
}

void rec_script_line(zarn_trace_recorder *rec, const char *kind_and_script, const char *script)
{
    size_t n = strlen(script);
    rec_piece p = piece_begin(rec, text_bound(n) + 64);
    if (!p.ok)
        return;
    json_raw(&p.out, kind_and_script);
    put_text(&p.out, script, n);
    piece_end(&p);
}

}  // namespace

ZARN_API zarn_trace_recorder *zarn_trace_open(const char *path, int32_t mode, uint32_t every, uint32_t param_max,
                                              uint64_t buffer_max)
{
    if (!path)
        return nullptr;
    zarn_trace_recorder *rec = (zarn_trace_recorder *)calloc(1, sizeof *rec);
    if (!rec)
        return nullptr;
    if (append_file_init(&rec->file, path) != 0) {
        free(rec);
        return nullptr;
    }
    rec->mode = mode == ZARN_TRACE_SAMPLE_HITS ? ZARN_TRACE_SAMPLE_HITS : ZARN_TRACE_SAMPLE_EVERY;
    rec->every = every ? every : 1;
    rec->param_max = param_max < kParamMin ? kParamMin : param_max > kParamMax ? kParamMax : param_max;
    rec->buffer_max = buffer_max < kBufferMin ? kBufferMin : buffer_max > kBufferMax ? kBufferMax : buffer_max;
    return rec;
}

ZARN_API int zarn_trace_request_begin(zarn_trace_recorder *rec, const char *script, const char *const *server,
                                      int32_t server_count, const int32_t *keys, int32_t key_count, int32_t level,
                                      int32_t log)
{
    if (!rec)
        return 0;
    if (rec->open)
        (void)zarn_trace_request_end(rec, 0);
    uint64_t number = rec->seen++;
    bool sampled = rec->mode == ZARN_TRACE_SAMPLE_HITS || number % rec->every == 0;
    rec->len = 0;
    rec->hit = 0;
    rec->overflow = 0;
    rec->open = sampled;
    if (!sampled)
        return 0;
    if (!script || !script[0])
        script = "-";  // a request record needs a script; the request-start check saw none
    rec_script_line(rec, "{\"kind\":\"request\",\"script\":", script);
    // The server variables: each its own piece, so that one long value does not need the
    // room of all of them at once.
    rec_piece p = piece_begin(rec, 16);
    if (p.ok)
        json_raw(&p.out, ",\"server\":{");
    piece_end(&p);
    bool first = true;
    for (int32_t i = 0; server && i < server_count; i++) {
        const char *entry = server[i];
        const char *eq = entry ? strchr(entry, '=') : nullptr;
        // A name the reader would refuse (empty, or not a UTF-8 text) is left out.
        if (!eq || eq == entry || !json_valid_utf8(entry, (size_t)(eq - entry)))
            continue;
        size_t name_len = (size_t)(eq - entry), value_len = strlen(eq + 1);
        p = piece_begin(rec, json_string_bound(name_len) + text_bound(value_len) + 4);
        if (!p.ok)
            break;
        if (!first)
            json_raw(&p.out, ",");
        json_string(&p.out, entry, name_len, name_len);
        json_raw(&p.out, ":");
        put_text(&p.out, eq + 1, value_len);
        piece_end(&p);
        first = false;
    }
    p = piece_begin(rec, 64 + 12 * (size_t)(key_count > 0 ? key_count : 1));
    if (p.ok) {
        json_raw(&p.out, "}");
        if (keys && key_count == 1) {
            json_raw(&p.out, ",\"key\":");
            json_i64(&p.out, keys[0]);
        } else if (keys && key_count > 1) {
            json_raw(&p.out, ",\"key\":[");
            for (int32_t i = 0; i < key_count; i++) {
                if (i)
                    json_raw(&p.out, ",");
                json_i64(&p.out, keys[i]);
            }
            json_raw(&p.out, "]");
        }
        json_raw(&p.out, ",\"level\":");
        json_i64(&p.out, level);
        json_raw(&p.out, log ? ",\"log\":true}\n" : ",\"log\":false}\n");
    }
    piece_end(&p);
    return 1;
}

ZARN_API void zarn_trace_script(zarn_trace_recorder *rec, const char *script)
{
    if (!rec || !rec->open || !script || !script[0])
        return;
    rec_script_line(rec, "{\"kind\":\"script\",\"script\":", script);
    rec_piece p = piece_begin(rec, 4);
    if (p.ok)
        json_raw(&p.out, "}\n");
    piece_end(&p);
}

ZARN_API void zarn_trace_call(zarn_trace_recorder *rec, const char *function, const char *const *params,
                              const uint64_t *param_lens, int32_t param_count, int32_t verdict)
{
    if (!rec || !rec->open || !function || !function[0])
        return;
    if (verdict)
        rec->hit = 1;
    size_t fn = strlen(function);
    if (!json_valid_utf8(function, fn))
        return;  // PHP function names are ASCII; anything else the reader would refuse
    rec_piece p = piece_begin(rec, json_string_bound(fn) + 48);
    if (p.ok) {
        json_raw(&p.out, "{\"kind\":\"call\",\"function\":");
        json_string(&p.out, function, fn, fn);
        json_raw(&p.out, ",\"params\":[");
    }
    piece_end(&p);
    int32_t n = param_count < 0 ? 0 : param_count > kMaxParams ? kMaxParams : param_count;
    for (int32_t i = 0; i < n; i++) {
        const char *s = params && params[i] ? params[i] : "";
        size_t len = params && params[i] ? (size_t)param_lens[i] : 0;
        if (len > rec->param_max)
            len = rec->param_max;
        p = piece_begin(rec, text_bound(len) + 2);
        if (p.ok) {
            if (i)
                json_raw(&p.out, ",");
            put_text(&p.out, s, len);
        }
        piece_end(&p);
    }
    p = piece_begin(rec, 4);
    if (p.ok)
        json_raw(&p.out, "]}\n");
    piece_end(&p);
}

ZARN_API int zarn_trace_request_end(zarn_trace_recorder *rec, int32_t hit)
{
    if (!rec || !rec->open)
        return 0;
    rec->open = 0;
    if (hit)
        rec->hit = 1;
    if (rec->mode == ZARN_TRACE_SAMPLE_HITS && !rec->hit)
        return 0;
    if (rec->overflow) {
        rec->dropped++;
        snprintf(rec->file.error, sizeof rec->file.error,
                 "%s: a request of more than %llu bytes of trace was not recorded", rec->file.path,
                 (unsigned long long)rec->buffer_max);
        if (rec->said_overflow)
            return -1;
        rec->said_overflow = 1;
        return 1;
    }
    int rc = append_file_write(&rec->file, rec->buf, rec->len);
    if (rc == 0)
        rec->written++;
    // A large request's buffer is not kept for the next one.
    if (rec->cap > 1024 * 1024) {
        free(rec->buf);
        rec->buf = nullptr;
        rec->cap = 0;
    }
    rec->len = 0;
    return rc;
}

ZARN_API const char *zarn_trace_error(const zarn_trace_recorder *rec)
{
    return rec ? rec->file.error : "";
}

ZARN_API uint64_t zarn_trace_written(const zarn_trace_recorder *rec)
{
    return rec ? rec->written : 0;
}

ZARN_API uint64_t zarn_trace_lost(const zarn_trace_recorder *rec)
{
    return rec ? rec->file.lost + rec->dropped : 0;
}

ZARN_API void zarn_trace_close(zarn_trace_recorder *rec)
{
    if (!rec)
        return;
    append_file_close(&rec->file);
    free(rec->buf);
    free(rec);
}
