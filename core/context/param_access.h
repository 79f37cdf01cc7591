// Reading the current call's captured parameters: where a value starts in its buffer, how
// many the loops look at, and the recorded length kept inside the value area.
//
// Every module that reads the parameter buffers goes through these, so the layout (an
// eight-byte "PHPFP_X=" prefix, then a 1027-byte value area) is stated once.
#pragma once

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
