// Transformed texts made once per call (see transform_plan.h).
#include "core/detect/transform_plan.h"

#include <string.h>

namespace {

enum : uint32_t {
    K_UPPER = 1u << 0,       // 'A' .. 'Z'
    K_URL = 1u << 1,         // '%' '+'
    K_CMD = 1u << 2,         // what cmdLine drops or turns into a space, ' ' aside
    K_SPACE = 1u << 3,       // ' '
    K_WHITE = 1u << 4,       // white space other than ' '
    K_NUL = 1u << 5,         // 0
    K_AMP = 1u << 6,         // '&'
    K_SLASH = 1u << 7,       // '/'
    K_BSLASH = 1u << 8,      // '\\'
    K_HIGH = 1u << 9,        // 0xc0 and above: bytes a UTF-8 sequence can start with
    K_STAR = 1u << 10,       // '*'
    K_DOT_ONLY = 1u << 11,   // the whole text is "."
    K_SPACE_PAIR = 1u << 12, // ' ' before ' ', '/' or '(' (cmdLine drops or merges it)
    K_SPACE_SPACE = 1u << 13,// ' ' before ' ' (compressWhitespace merges them)
    K_COMMENT = 1u << 14,    // "/*"
};

struct ClassTable {
    uint16_t of[256];
};

constexpr ClassTable make_table()
{
    ClassTable t{};
    for (int c = 'A'; c <= 'Z'; c++)
        t.of[c] |= K_UPPER;
    t.of[(unsigned char)'%'] |= K_URL;
    t.of[(unsigned char)'+'] |= K_URL;
    for (const char *c = "\"'\\^,;\t\r\n"; *c; c++)
        t.of[(unsigned char)*c] |= K_CMD;
    t.of[(unsigned char)' '] |= K_SPACE;
    for (const char *c = "\t\n\r\f\v\xa0"; *c; c++)
        t.of[(unsigned char)*c] |= K_WHITE;
    t.of[0] |= K_NUL;
    t.of[(unsigned char)'&'] |= K_AMP;
    t.of[(unsigned char)'/'] |= K_SLASH;
    t.of[(unsigned char)'\\'] |= K_BSLASH;
    for (int c = 0xc0; c <= 0xff; c++)
        t.of[c] |= K_HIGH;
    t.of[(unsigned char)'*'] |= K_STAR;
    return t;
}

constexpr ClassTable kClasses = make_table();

// The classes a transformation acts on: a text with none of them is its own result.
uint32_t acts_on(int id)
{
    switch (id) {
    case ZARN_T_LOWERCASE: return K_UPPER;
    case ZARN_T_URL_DECODE:
    case ZARN_T_URL_DECODE_UNI: return K_URL;
    // Everything else cmdLine does is lower-casing; a lone space before an ordinary byte
    // stays a space.
    case ZARN_T_CMD_LINE: return K_UPPER | K_CMD | K_SPACE_PAIR;
    case ZARN_T_COMPRESS_WHITESPACE: return K_WHITE | K_SPACE_SPACE;
    case ZARN_T_REMOVE_NULLS:
    case ZARN_T_REPLACE_NULLS: return K_NUL;
    case ZARN_T_REMOVE_WHITESPACE: return K_SPACE | K_WHITE;
    case ZARN_T_HTML_ENTITY_DECODE: return K_AMP;
    // Without a separator the text is one segment, kept unless it is ".".
    case ZARN_T_NORMALIZE_PATH: return K_SLASH | K_DOT_ONLY;
    case ZARN_T_NORMALIZE_PATH_WIN: return K_SLASH | K_BSLASH | K_DOT_ONLY;
    case ZARN_T_UTF8_TO_UNICODE: return K_HIGH;
    case ZARN_T_REPLACE_COMMENTS: return K_COMMENT;
    case ZARN_T_ESCAPE_SEQ_DECODE: return K_BSLASH;
    default: return ~0u;
    }
}

const zarn_tplan_text *find(const zarn_tplan *plan, uint32_t source, uint64_t key)
{
    for (uint32_t i = 0; i < plan->count; i++)
        if (plan->texts[i].key == key && plan->texts[i].source == source)
            return &plan->texts[i];
    return nullptr;
}

}  // namespace

uint32_t zarn_transform_classes(const char *text, size_t len)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    uint32_t cls = 0;
    for (size_t i = 0; i < len; i++)
        cls |= kClasses.of[in[i]];
    if (len == 1 && in[0] == '.')
        cls |= K_DOT_ONLY;
    // The pairs, only where both bytes occur.
    if ((cls & K_SPACE) || (cls & (K_SLASH | K_STAR)) == (K_SLASH | K_STAR)) {
        for (size_t i = 1; i < len; i++) {
            unsigned char p = in[i - 1], c = in[i];
            if (p == ' ' && (c == ' ' || c == '/' || c == '('))
                cls |= c == ' ' ? K_SPACE_PAIR | K_SPACE_SPACE : K_SPACE_PAIR;
            else if (p == '/' && c == '*')
                cls |= K_COMMENT;
        }
    }
    return cls;
}

bool zarn_transform_keeps(int id, uint32_t classes)
{
    return id > 0 && id < ZARN_T_COUNT && (acts_on(id) & classes) == 0;
}

void zarn_tplan_init(zarn_tplan *plan, char *arena, size_t arena_cap)
{
    plan->arena = arena;
    plan->arena_cap = arena ? arena_cap : 0;
    plan->arena_used = 0;
    plan->count = 0;
}

const char *zarn_tplan_chain(zarn_tplan *plan, uint32_t source, const uint8_t *chain, size_t n, const char *in,
                             size_t len, char *a, char *b, size_t cap, size_t *out_len, uint64_t *key_out)
{
    // A chain of steps gives a text in the buffers even for no input at all (a null text of
    // length 0), which a plan that skips every step would not: such input takes the plain
    // chain.
    if (n > ZARN_TRANSFORM_CHAIN_MAX || !in) {
        if (key_out)
            *key_out = ZARN_TPLAN_NO_KEY;
        return zarn_transform_chain(chain, n, in, len, a, b, cap, out_len);
    }
    // The source text itself is remembered with key 0, for its classes. A source number
    // that came with another text before shares nothing: its texts are not this one's.
    const zarn_tplan_text *at = find(plan, source, 0);
    if (at && (at->text != in || at->len != len)) {
        if (key_out)
            *key_out = ZARN_TPLAN_NO_KEY;
        return zarn_transform_chain(chain, n, in, len, a, b, cap, out_len);
    }
    uint32_t cls;
    if (at) {
        cls = at->classes;
    } else {
        cls = zarn_transform_classes(in, len);
        if (plan->count < ZARN_TPLAN_TEXTS)
            plan->texts[plan->count++] = {source, 0, in, len, cls};
    }
    const char *cur = in;
    size_t cur_len = len;
    uint64_t key = 0;
    unsigned steps = 0;
    for (size_t i = 0; i < n; i++) {
        int id = chain[i];
        // The same refusals as a chain run step by step, whether or not the step runs.
        if (id <= 0 || id >= ZARN_T_COUNT || zarn_transform_out_max(id, cur_len) > cap)
            return nullptr;
        if (zarn_transform_keeps(id, cls))
            continue;
        uint64_t next_key = key | (uint64_t)(uint8_t)id << (8 * steps);
        if (const zarn_tplan_text *t = find(plan, source, next_key)) {
            cur = t->text, cur_len = t->len, cls = t->classes;
            key = next_key, steps++;
            continue;
        }
        size_t max = zarn_transform_out_max(id, cur_len);
        const bool keep = plan->count < ZARN_TPLAN_TEXTS && plan->arena_cap - plan->arena_used >= max;
        char *dst = keep ? plan->arena + plan->arena_used : cur == a ? b : a;
        size_t dst_len = zarn_transform_apply(id, cur, cur_len, dst);
        if (dst_len == cur_len && memcmp(dst, cur, cur_len) == 0)
            continue;  // it changed nothing after all: the text and its key stay
        cls = id == ZARN_T_LOWERCASE ? cls & ~(uint32_t)K_UPPER : zarn_transform_classes(dst, dst_len);
        cur = dst, cur_len = dst_len;
        key = next_key, steps++;
        if (keep) {
            plan->arena_used += dst_len;
            plan->texts[plan->count++] = {source, key, cur, cur_len, cls};
        }
    }
    *out_len = cur_len;
    if (key_out)
        *key_out = key;
    return cur;
}
