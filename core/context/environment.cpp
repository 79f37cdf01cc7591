// The server environment snapshot: the saved names of a request's server variables, the
// global server list filled from the environment, and the name checksum.
#include "core/context/environment.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The global server list; lives from one init to the next clean or init.
func_params env_global_server;

// An entry is stored with its length as the limit; the value lists cap limits at 1024, so
// capping here first only keeps huge lengths inside an int.
constexpr size_t ENV_ENTRY_MAX = 1024;

constexpr unsigned ENV_NAME_MIN = 9;
constexpr unsigned ENV_NAME_MAX = 20;
constexpr unsigned ENV_SLOTS = 37;

struct env_slot {
    const char *name;  // or null for a free slot
    unsigned len;
};

// Weights of the perfect hash over the bytes that occur at positions 2, 11 and 14 of the
// saved names. Every other byte weighs more than the largest slot, so a candidate holding
// one there hashes out of range and is rejected without a comparison.
constexpr uint8_t ENV_W_OTHER = ENV_SLOTS;
struct env_weights {
    uint8_t w[256];
};
constexpr env_weights env_make_weights()
{
    env_weights t{};
    for (unsigned i = 0; i < 256; i++)
        t.w[i] = ENV_W_OTHER;
    t.w[(unsigned char)'A'] = 7;
    t.w[(unsigned char)'C'] = 4;
    t.w[(unsigned char)'D'] = 20;
    t.w[(unsigned char)'E'] = 2;
    t.w[(unsigned char)'H'] = 0;
    t.w[(unsigned char)'I'] = 19;
    t.w[(unsigned char)'J'] = 14;
    t.w[(unsigned char)'M'] = 2;
    t.w[(unsigned char)'N'] = 0;
    t.w[(unsigned char)'O'] = 11;
    t.w[(unsigned char)'R'] = 11;
    t.w[(unsigned char)'S'] = 7;
    t.w[(unsigned char)'T'] = 0;
    t.w[(unsigned char)'U'] = 8;
    t.w[(unsigned char)'_'] = 1;
    return t;
}
constexpr env_weights env_weight = env_make_weights();

// Length plus the weights of the 2nd, 11th (when present) and 14th (when present) bytes;
// len is 9 to 20.
constexpr unsigned env_hash(const char *s, unsigned len)
{
    unsigned h = len + env_weight.w[(uint8_t)s[1]];
    if (len >= 11)
        h += env_weight.w[(uint8_t)s[10]];
    if (len >= 14)
        h += env_weight.w[(uint8_t)s[13]];
    return h;
}

#define ENV_NAME(s) {s, sizeof(s) - 1}
constexpr env_slot env_names[] = {
    ENV_NAME("HTTP_HOST"),          ENV_NAME("SERVER_NAME"),     ENV_NAME("SERVER_PORT"),
    ENV_NAME("REMOTE_ADDR"),        ENV_NAME("REQUEST_SCHEME"),  ENV_NAME("SCRIPT_URI"),
    ENV_NAME("SCRIPT_NAME"),        ENV_NAME("PHPE_SCRIPT_URI"), ENV_NAME("PHPE_DOCUMENT_ROOT"),
    ENV_NAME("HTTP_REPEATER_HASH"), ENV_NAME("HTTP_TEST_SUITE"), ENV_NAME("SCRIPT_FILENAME"),
    ENV_NAME("DOCUMENT_ROOT"),      ENV_NAME("REQUEST_URI"),     ENV_NAME("PHPE_REQUEST_METHOD"),
    ENV_NAME("PHPE_REQUEST_URI"),   ENV_NAME("PHPE_REQUEST_SCHEME"), ENV_NAME("REQUEST_METHOD"),
    ENV_NAME("PHPE_SERVER_NAME"),   ENV_NAME("QUERY_STRING"),    ENV_NAME("HTTP_JENKINS_JOB"),
};
#undef ENV_NAME
static_assert(sizeof env_names / sizeof env_names[0] == 21, "21 saved names");

struct env_table {
    env_slot slot[ENV_SLOTS];
};
// True when every name has a length of 9 to 20 and a slot of its own.
constexpr bool env_weights_fit()
{
    bool used[ENV_SLOTS] = {};
    for (const env_slot &n : env_names) {
        if (n.len < ENV_NAME_MIN || n.len > ENV_NAME_MAX)
            return false;
        unsigned h = env_hash(n.name, n.len);
        if (h >= ENV_SLOTS || used[h])
            return false;
        used[h] = true;
    }
    return true;
}
static_assert(env_weights_fit(), "the weights must give every saved name its own slot");

constexpr env_table env_make_table()
{
    env_table t{};
    for (const env_slot &n : env_names)
        t.slot[env_hash(n.name, n.len)] = n;
    return t;
}
constexpr env_table env_lookup = env_make_table();

// One entry of len bytes at s (no NUL among them): appended when its name is saved.
void env_take_entry(func_params *list, const char *s, size_t len)
{
    const char *eq = (const char *)memchr(s, '=', len);
    size_t name_len = eq ? (size_t)(eq - s) : len;
    if (name_len < ENV_NAME_MIN || name_len > ENV_NAME_MAX)
        return;
    if (!zarn_env_filter_check(s, (unsigned)name_len))
        return;
    zarn_add_func_param_value_add(list, s, nullptr, (int32_t)(len < ENV_ENTRY_MAX ? len : ENV_ENTRY_MAX));
}

}  // namespace

ZARN_API const char *zarn_env_filter_check(const char *name, unsigned int length)
{
    if (!name || length < ENV_NAME_MIN || length > ENV_NAME_MAX)
        return nullptr;
    unsigned h = env_hash(name, length);
    if (h >= ENV_SLOTS)
        return nullptr;
    const env_slot &slot = env_lookup.slot[h];
    if (!slot.name || slot.len != length)
        return nullptr;
    // Byte by byte: the saved names hold no NUL, so this stops at a NUL in the candidate
    // at the latest.
    for (unsigned i = 0; i < length; i++)
        if (name[i] != slot.name[i])
            return nullptr;
    return slot.name;
}

ZARN_API int zarn_need_save_env_variable(const char *entry, int length)
{
    if (!entry || length < (int)ENV_NAME_MIN)
        return 0;
    // The name ends at the first '=' or at length. A NUL before either makes the name hold a
    // NUL, which no saved name does; stopping there keeps the scan inside the text.
    int name_len = length;
    for (int i = 0; i < length; i++) {
        if (entry[i] == '=') {
            name_len = i;
            break;
        }
        if (entry[i] == '\0')
            return 0;
    }
    return zarn_env_filter_check(entry, (unsigned)name_len) ? 1 : 0;
}

void zarn_env_snapshot_array(func_params *list, char *const *env)
{
    for (; *env; env++)
        env_take_entry(list, *env, strlen(*env));
}

void zarn_env_snapshot_data(func_params *list, const char *data, size_t len)
{
    size_t at = 0;
    while (at < len) {
        const char *s = data + at;
        size_t n = strnlen(s, len - at);
        env_take_entry(list, s, n);
        at += n + 1;  // past the NUL; past the end when the data ended first
    }
}

int zarn_env_read_stream(FILE *f, char **data, size_t *len)
{
    *data = nullptr;
    *len = 0;
    size_t cap = 4096, used = 0;
    char *buf = (char *)malloc(cap);
    if (!buf)
        return -1;
    for (;;) {
        size_t want = cap - used;
        size_t got = fread(buf + used, 1, want, f);
        used += got;
        if (got < want)
            break;
        if (cap > SIZE_MAX / 2) {
            free(buf);
            return -1;
        }
        char *grown = (char *)realloc(buf, cap * 2);
        if (!grown) {
            free(buf);
            return -1;
        }
        buf = grown;
        cap *= 2;
    }
    // A short read from an error is not the end of the data: the walk would take a
    // truncated entry for a whole one.
    if (ferror(f)) {
        free(buf);
        return -1;
    }
    *data = buf;
    *len = used;
    return 0;
}

void zarn_env_snapshot_file(func_params *list, const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return;
    char *data;
    size_t len;
    int rc = zarn_env_read_stream(f, &data, &len);
    fclose(f);
    if (rc != 0)
        return;
    zarn_env_snapshot_data(list, data, len);
    free(data);
}

ZARN_API void zarn_init_global_server(void)
{
    zarn_free_func_params(&env_global_server);
    if (environ)
        zarn_env_snapshot_array(&env_global_server, environ);
    else
        zarn_env_snapshot_file(&env_global_server, ZARN_PATH_SELF_ENVIRON);
}

ZARN_API void zarn_init_global_server_no_env(void)
{
    zarn_free_func_params(&env_global_server);
}

ZARN_API void zarn_add_value_to_global_server(const char *text, int length)
{
    zarn_add_func_param_value_add(&env_global_server, text, nullptr, length);
}

ZARN_API void zarn_clean_global_server(void)
{
    zarn_free_func_params(&env_global_server);
}

ZARN_API func_params *zarn_get_global_server(void)
{
    return &env_global_server;
}

ZARN_API uint32_t zarn_env_gencrc(const char *text)
{
    uint32_t r = 0xFFFFFFFFu;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        r ^= *p;  // into the low 8 bits only
        for (int i = 0; i < 8; i++)
            r = (r & 0x80u) ? (r << 1) ^ 0x31u : r << 1;
    }
    return r;
}
