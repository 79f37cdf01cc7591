// Host conditions: a value's URL host against the request's host.
#include "core/detect/host_condition.h"

#include <string.h>

#include "core/context/param_access.h"
#include "core/foundation/loadstore.h"
#include "core/rules/pd_database.h"
#include "core/rules/pd_format.h"
#include "zarn/environment.h"

namespace {

inline char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
}

// The length of the scheme and "://" that start the n bytes at p, or 0 when they do not. Most
// values start with neither 'f' nor 'h' and are answered by the first byte.
size_t url_scheme_len(const char *p, size_t n)
{
    size_t k;
    const char c = lower(p[0]);
    if (c == 'h') {
        if (n < 7 || lower(p[1]) != 't' || lower(p[2]) != 't' || lower(p[3]) != 'p')
            return 0;
        k = lower(p[4]) == 's' ? 5 : 4;
    } else if (c == 'f') {
        if (n < 6)
            return 0;
        if (lower(p[1]) == 'i' && lower(p[2]) == 'l' && lower(p[3]) == 'e')
            k = 4;
        else if (lower(p[1]) == 't' && lower(p[2]) == 'p')
            k = lower(p[3]) == 's' ? 4 : 3;
        else
            return 0;
    } else {
        return 0;
    }
    return n >= k + 3 && p[k] == ':' && p[k + 1] == '/' && p[k + 2] == '/' ? k + 3 : 0;
}

// The host part of the first line of the n bytes at value that starts with a URL of the
// schemes, in *h and *hn; false when no line does. A line starts at the value's start and
// after each '\n', as the rule language's '^' matches there.
bool url_host_part(const char *value, size_t n, const char **h, size_t *hn)
{
    for (size_t at = 0; at < n;) {
        if (size_t s = url_scheme_len(value + at, n - at)) {
            *h = value + at + s;
            const void *slash = memchr(*h, '/', n - at - s);
            *hn = slash ? (size_t)(static_cast<const char *>(slash) - *h) : n - at - s;
            return true;
        }
        const void *nl = memchr(value + at, '\n', n - at);
        if (!nl)
            break;
        at = (size_t)(static_cast<const char *>(nl) - value) + 1;
    }
    return false;
}

// "." H ends with "." host.
bool under_host(const char *h, size_t hn, const char *host, size_t host_len)
{
    // The suffix "." host is host_len + 1 bytes of "." H (hn + 1 bytes).
    if (host_len > hn)
        return false;
    if (memcmp(h + hn - host_len, host, host_len) != 0)
        return false;
    // The byte before the host's copy: H's own, or the leading "." when H is the host.
    return host_len == hn || h[hn - host_len - 1] == '.';
}

}  // namespace

const char *zarn_request_host(size_t *len)
{
    static const char kName[] = "HTTP_HOST=";
    for (const func_param *p = zarn_get_global_server()->first; p; p = p->next) {
        if (p->text && strncmp(p->text, kName, sizeof kName - 1) == 0) {
            *len = strlen(p->text + sizeof kName - 1);
            return p->text + sizeof kName - 1;
        }
    }
    *len = 0;
    return "";
}

void pd_hostc_judge(uint64_t rec_off, int32_t level, uint64_t *bits, uint32_t words)
{
    const uint8_t *base = pd_database_map;
    uint64_t n = 0;
    const uint8_t *run = pd_record_run(base + pd_database_hostc_off, PD_HOSTC_SIZE, rec_off, &n);
    const int32_t nparams = zarn_params_looked_at();
    bool have_host = false;
    const char *host = "";
    size_t host_len = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t *entry = run + i * PD_HOSTC_SIZE;
        const int32_t param = entry[PD_HOSTC_PARAM];
        const uint32_t bit = load_u32(entry + PD_HOSTC_BIT);
        if (load_i32(entry + PD_HOSTC_LEVEL) < level || param >= nparams || bit / 64 >= words ||
            entry[PD_HOSTC_KIND] != PD_HOSTC_KIND_OFF_HOST_URL)
            continue;
        uint64_t len = 0;
        const char *text = zarn_param_scan(param, &len);
        const char *h;
        size_t hn;
        if (!url_host_part(text, (size_t)len, &h, &hn))
            continue;
        // The host list is walked only for a call that has a URL.
        if (!have_host) {
            host = zarn_request_host(&host_len);
            have_host = true;
        }
        if (!under_host(h, hn, host, host_len))
            bits[bit / 64] |= 1ull << (bit % 64);
    }
}
