// Reading the current call's captured parameters: where a value starts in its buffer, how
// many the loops look at, and the recorded length kept inside the value area.
//
// Every module that reads the parameter buffers goes through these, so the layout (an
// eight-byte "PHPFP_X=" prefix, then a 1027-byte value area) is stated once.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "zarn/foundation.h"
#include "zarn/params.h"

#define ZARN_PARAMS_MAX 10
#define ZARN_PARAM_PREFIX_LEN 8
#define ZARN_PARAM_VALUE_AREA ((int32_t)(sizeof param_buffers[0] - ZARN_PARAM_PREFIX_LEN))
static_assert(sizeof param_buffers[0] == 1035 && ZARN_PARAM_VALUE_AREA == 1027, "parameter buffer layout");

// The parameters that loops look at: the captured ones, at most the first ten.
static inline int32_t zarn_params_looked_at(void)
{
    int32_t n = param_count;
    if (n < 0)
        return 0;
    return n < ZARN_PARAMS_MAX ? n : ZARN_PARAMS_MAX;
}

// The value area of parameter buffer i (0 to 9).
static inline char *zarn_param_value(int32_t i)
{
    return param_buffers[i] + ZARN_PARAM_PREFIX_LEN;
}

// The recorded length of parameter i, kept inside its value area (the buffers are public
// and writable, so the recorded length is not trusted to be in range).
static inline int32_t zarn_param_len(int32_t i)
{
    int32_t len = param_lens[i];
    if (len < 0)
        return 0;
    return len < ZARN_PARAM_VALUE_AREA ? len : ZARN_PARAM_VALUE_AREA;
}

// The whole value of each captured parameter the buffer does not show whole (longer than the
// buffer, or holding a NUL before its end, where the buffer's copy stops): the caller's text
// (readable for the duration of the hooked call), its whole length, and the length recorded in
// param_lens; null text for a value the buffer holds. Set by each capture at its position,
// cleared by zarn_free_func_params_new. Library-internal: the public buffers keep their form.
struct zarn_param_whole {
    const char *text;
    uint64_t len;
    int32_t recorded;
};
extern zarn_param_whole zarn_param_wholes[ZARN_PARAMS_MAX];

// The length the capture records for a value it had to cut.
#define ZARN_PARAM_CUT_LEN 1023

// Parameter i (0 to 9) as the scans and parameter patterns judge it: the whole value when the
// buffer does not show it whole, else the value area with its recorded length. The whole value
// counts only while the buffer still holds the length the capture recorded, so a caller that writes the
// public buffers directly is judged on what it wrote. The text, with its length in *len; the
// two single accessors below give one each.
static inline const char *zarn_param_scan(int32_t i, uint64_t *len)
{
    int32_t recorded = param_lens[i];
    if (zarn_param_wholes[i].text && recorded == zarn_param_wholes[i].recorded) [[unlikely]] {
        *len = zarn_param_wholes[i].len;
        return zarn_param_wholes[i].text;
    }
    *len = recorded < 0 ? 0 : recorded < ZARN_PARAM_VALUE_AREA ? (uint64_t)recorded : (uint64_t)ZARN_PARAM_VALUE_AREA;
    return zarn_param_value(i);
}

static inline const char *zarn_param_scan_text(int32_t i)
{
    uint64_t len;
    return zarn_param_scan(i, &len);
}

static inline uint64_t zarn_param_scan_len(int32_t i)
{
    uint64_t len;
    zarn_param_scan(i, &len);
    return len;
}

// A text longer than an engine takes in one go (PCRE an int length, Hyperscan an unsigned
// int) is judged as overlapping windows, each as a text of its own: windows of limit bytes,
// each starting limit - overlap bytes after the one before, the last one ending at the text's
// end. A match of at most overlap bytes lies whole inside some window, so it is found
// wherever it stands; a text of at most limit bytes is one window, itself.
#define ZARN_SCAN_WINDOW ((uint64_t)INT_MAX)
#define ZARN_SCAN_OVERLAP ((uint64_t)1 << 20)
static_assert(ZARN_SCAN_WINDOW <= (uint64_t)UINT_MAX && ZARN_SCAN_OVERLAP < ZARN_SCAN_WINDOW, "scan windows");

// Calls scan(window, window length, context) over the windows of text[0..len) in order and
// returns the first non-zero answer, or 0. An overlap at or above limit would never advance,
// so then only the first window is looked at; every caller passes a smaller one.
static inline int zarn_scan_windows(const char *text, uint64_t len, uint64_t limit, uint64_t overlap,
                                    int (*scan)(const char *window, uint64_t window_len, void *context),
                                    void *context)
{
    if (len <= limit || overlap >= limit)
        return scan(text, len <= limit ? len : limit, context);
    const uint64_t step = limit - overlap;
    for (uint64_t start = 0;; start += step) {
        uint64_t n = len - start <= limit ? len - start : limit;
        int rc = scan(text + start, n, context);
        if (rc != 0 || start + n >= len)
            return rc;
    }
}

// Parameter i as a terminated text in out (ZARN_PARAM_VALUE_AREA + 1 bytes): the value area
// need not hold a NUL within the recorded length's reach. Returns its length.
static inline int32_t zarn_param_text(int32_t i, char *out)
{
    int32_t len = zarn_param_len(i);
    memcpy(out, zarn_param_value(i), (size_t)len);
    out[len] = '\0';
    return len;
}

// The size of the buffer a parameter's domain name is extracted into.
#define ZARN_PARAM_DOMAIN_SIZE 256

// The domain names of the parameters longer than four bytes, in order, each extracted from
// its text (as the recorded length gives it) into a fresh zero-filled buffer: the extraction
// relies on that for the terminator of its short forms, so a reused buffer could keep the
// tail of an earlier, longer name and the wrong name would be tested. found(domain, length,
// context) is called for each until it answers non-zero; returns 1 when one did, else 0.
static inline int zarn_params_any_domain(int (*found)(const char *domain, size_t len, void *context), void *context)
{
    char value[ZARN_PARAM_VALUE_AREA + 1];
    char domain[ZARN_PARAM_DOMAIN_SIZE];
    int32_t n = zarn_params_looked_at();
    for (int32_t i = 0; i < n; ++i) {
        if (zarn_param_len(i) <= 4)
            continue;
        zarn_param_text(i, value);
        memset(domain, 0, sizeof domain);
        zarn_extract_domain_name(value, domain);
        domain[ZARN_PARAM_DOMAIN_SIZE - 1] = '\0';
        if (found(domain, strlen(domain), context) != 0)
            return 1;
    }
    return 0;
}
