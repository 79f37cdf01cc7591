// Text transformations (see transform.h). Every function reads in[0..len) once from left to
// right and writes out no faster than the bound of its transformation allows; none reads
// out, so in and out never alias.
#include "core/detect/transform.h"

#include <string.h>

namespace {

const char *const kNames[ZARN_T_COUNT] = {
    nullptr,          "lowercase",        "urlDecode",    "urlDecodeUni",       "cmdLine",
    "compressWhitespace", "removeNulls",  "removeWhitespace", "htmlEntityDecode", "normalizePath",
    "normalizePathWin", "utf8toUnicode",  "replaceComments",  "escapeSeqDecode",  "replaceNulls",
};

inline unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c;
}

inline int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

inline bool is_hex(unsigned char c)
{
    return hex_value(c) >= 0;
}

// The white space of compressWhitespace and removeWhitespace: the C locale's, and the
// non-breaking space of Latin-1 (0xa0).
inline bool is_white(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0xa0;
}

size_t t_lowercase(const unsigned char *in, size_t len, unsigned char *out)
{
    for (size_t i = 0; i < len; i++)
        out[i] = lower(in[i]);
    return len;
}

// %HH becomes the byte HH, '+' a space; with uni, %uHHHH becomes its low byte, and the full
// width forms of ASCII (U+FF01 .. U+FF5E) become the ASCII character they stand for. An
// escape with too few or non-hexadecimal digits is copied as it is.
size_t t_url_decode(const unsigned char *in, size_t len, unsigned char *out, bool uni)
{
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = in[i];
        if (c == '+') {
            out[o++] = ' ';
            i++;
        } else if (c != '%') {
            out[o++] = c;
            i++;
        } else if (uni && i + 1 < len && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
            if (i + 5 < len && is_hex(in[i + 2]) && is_hex(in[i + 3]) && is_hex(in[i + 4]) && is_hex(in[i + 5])) {
                unsigned char b = (unsigned char)(hex_value(in[i + 4]) * 16 + hex_value(in[i + 5]));
                bool high_ff = lower(in[i + 2]) == 'f' && lower(in[i + 3]) == 'f';
                if (high_ff && b > 0x00 && b < 0x5f)
                    b = (unsigned char)(b + 0x20);
                out[o++] = b;
                i += 6;
            } else {
                out[o++] = in[i++];
                out[o++] = in[i++];
            }
        } else if (i + 2 < len && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out[o++] = (unsigned char)(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 3;
        } else {
            out[o++] = in[i++];
        }
    }
    return o;
}

// Quotes, backslashes and carets go; commas, semicolons and white space become one space
// per run; a space before '/' or '(' goes; everything is lower-cased.
size_t t_cmd_line(const unsigned char *in, size_t len, unsigned char *out)
{
    size_t o = 0;
    bool space = false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = in[i];
        switch (c) {
        case '"':
        case '\'':
        case '\\':
        case '^':
            break;
        case ' ':
        case ',':
        case ';':
        case '\t':
        case '\r':
        case '\n':
            if (!space) {
                out[o++] = ' ';
                space = true;
            }
            break;
        case '/':
        case '(':
            if (space)
                o--;
            space = false;
            out[o++] = c;
            break;
        default:
            out[o++] = lower(c);
            space = false;
            break;
        }
    }
    return o;
}

size_t t_compress_whitespace(const unsigned char *in, size_t len, unsigned char *out)
{
    size_t o = 0;
    bool space = false;
    for (size_t i = 0; i < len; i++) {
        if (is_white(in[i])) {
            if (!space)
                out[o++] = ' ';
            space = true;
        } else {
            out[o++] = in[i];
            space = false;
        }
    }
    return o;
}

size_t t_remove_whitespace(const unsigned char *in, size_t len, unsigned char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < len; i++)
        if (!is_white(in[i]))
            out[o++] = in[i];
    return o;
}

size_t t_nulls(const unsigned char *in, size_t len, unsigned char *out, bool replace)
{
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        if (in[i] != 0)
            out[o++] = in[i];
        else if (replace)
            out[o++] = ' ';
    }
    return o;
}

// A number of an entity, as a byte: the low byte of the value, where a value beyond the
// range of a long stays at the largest long (the entity stands for one byte whatever it
// names, and a huge number must not wrap into a small one).
unsigned char entity_byte(const unsigned char *digits, size_t n, int base)
{
    const unsigned long long cap = 0x7fffffffffffffffull;
    unsigned long long v = 0;
    for (size_t i = 0; i < n; i++) {
        v = v * (unsigned)base + (unsigned)hex_value(digits[i]);
        if (v > cap) {
            v = cap;
            break;
        }
    }
    return (unsigned char)(v & 0xff);
}

bool name_is(const unsigned char *p, size_t n, const char *name)
{
    if (strlen(name) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (lower(p[i]) != (unsigned char)name[i])
            return false;
    return true;
}

// &#xHH, &#DDD (each with or without ';') and the named &quot; &amp; &lt; &gt; &nbsp; (also
// without ';', in any case) each become one byte. Anything else is copied.
size_t t_html_entity_decode(const unsigned char *in, size_t len, unsigned char *out)
{
    size_t o = 0, i = 0;
    while (i < len) {
        if (in[i] == '&' && i + 1 < len) {
            size_t k = i + 1;
            if (in[k] == '#') {
                k++;
                int base = 10;
                if (k < len && (in[k] == 'x' || in[k] == 'X')) {
                    base = 16;
                    k++;
                }
                size_t j = k;
                while (j < len && (base == 16 ? is_hex(in[j]) : (in[j] >= '0' && in[j] <= '9')))
                    j++;
                if (j > k) {
                    out[o++] = entity_byte(in + k, j - k, base);
                    i = j < len && in[j] == ';' ? j + 1 : j;
                    continue;
                }
            } else {
                size_t j = k;
                while (j < len && ((in[j] >= 'a' && in[j] <= 'z') || (in[j] >= 'A' && in[j] <= 'Z') ||
                                   (in[j] >= '0' && in[j] <= '9')))
                    j++;
                int c = -1;
                if (name_is(in + k, j - k, "quot"))
                    c = '"';
                else if (name_is(in + k, j - k, "amp"))
                    c = '&';
                else if (name_is(in + k, j - k, "lt"))
                    c = '<';
                else if (name_is(in + k, j - k, "gt"))
                    c = '>';
                else if (name_is(in + k, j - k, "nbsp"))
                    c = 0xa0;
                if (c >= 0) {
                    out[o++] = (unsigned char)c;
                    i = j < len && in[j] == ';' ? j + 1 : j;
                    continue;
                }
            }
        }
        out[o++] = in[i++];
    }
    return o;
}

// Path segments: empty ones and "." go, ".." takes the segment before it with it. A ".."
// with nothing before it stays in a relative path (where it still means something) and goes
// in an absolute one (nothing is above the root). A path keeps its leading slash, and its
// trailing slash only when it had one.
size_t t_normalize_path(const unsigned char *in, size_t len, unsigned char *out, bool win)
{
    if (len == 0)
        return 0;
    auto slash = [win](unsigned char c) { return c == '/' || (win && c == '\\'); };
    const bool absolute = slash(in[0]);
    const bool trailing = slash(in[len - 1]);
    size_t o = 0;
    if (absolute)
        out[o++] = '/';
    const size_t root = o;
    size_t kept_up = 0;  // leading ".." segments kept in out (relative paths only)
    size_t segments = 0; // segments in out, the kept ".." included
    size_t i = 0;
    while (i < len) {
        while (i < len && slash(in[i]))
            i++;
        size_t s = i;
        while (i < len && !slash(in[i]))
            i++;
        size_t n = i - s;
        if (n == 0 || (n == 1 && in[s] == '.'))
            continue;
        if (n == 2 && in[s] == '.' && in[s + 1] == '.') {
            if (segments > kept_up) {
                // Drop the last segment and the slash before it.
                while (o > root && out[o - 1] != '/')
                    o--;
                if (o > root)
                    o--;
                segments--;
                continue;
            }
            if (absolute)
                continue;
            kept_up++;
        }
        if (o > root)
            out[o++] = '/';
        memcpy(out + o, in + s, n);
        o += n;
        segments++;
    }
    if (trailing && o > root)
        out[o++] = '/';
    return o;
}

void put_hex(unsigned char *out, size_t *o, uint32_t cp)
{
    static const char kHex[] = "0123456789abcdef";
    int digits = 4;
    while (digits < 8 && (cp >> (4 * digits)) != 0)
        digits++;
    out[(*o)++] = '%';
    out[(*o)++] = 'u';
    for (int d = digits - 1; d >= 0; d--)
        out[(*o)++] = (unsigned char)kHex[(cp >> (4 * d)) & 0xf];
}

// A lead byte and its continuation bytes become %u and the code point's hexadecimal digits
// (at least four). Sequences are taken by their bit patterns alone, overlong forms included,
// because overlong forms are exactly how "." and "/" are hidden from filters; a byte that
// starts no whole sequence is copied.
size_t t_utf8_to_unicode(const unsigned char *in, size_t len, unsigned char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = in[i];
        size_t extra = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
        bool whole = extra > 0 && i + extra < len;
        for (size_t k = 1; whole && k <= extra; k++)
            whole = (in[i + k] & 0xc0) == 0x80;
        if (!whole) {
            out[o++] = c;
            i++;
            continue;
        }
        uint32_t cp = c & (0x3f >> extra);
        for (size_t k = 1; k <= extra; k++)
            cp = (cp << 6) | (in[i + k] & 0x3f);
        put_hex(out, &o, cp);
        i += extra + 1;
    }
    return o;
}

// Each /* ... */ becomes one space, an unterminated /* ... as well; a lone */ stays.
size_t t_replace_comments(const unsigned char *in, size_t len, unsigned char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        if (in[i] == '/' && i + 1 < len && in[i + 1] == '*') {
            size_t j = i + 2;
            while (j + 1 < len && !(in[j] == '*' && in[j + 1] == '/'))
                j++;
            out[o++] = ' ';
            i = j + 1 < len ? j + 2 : len;
        } else {
            out[o++] = in[i++];
        }
    }
    return o;
}

// \a \b \f \n \r \t \v \\ \? \' \" , \xHH and \OOO (one to three octal digits) become their
// byte; an escape that is none of these is copied as it is.
size_t t_escape_seq_decode(const unsigned char *in, size_t len, unsigned char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        if (in[i] != '\\' || i + 1 >= len) {
            out[o++] = in[i++];
            continue;
        }
        unsigned char n = in[i + 1];
        int c = -1;
        switch (n) {
        case 'a': c = '\a'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'v': c = '\v'; break;
        case '\\': c = '\\'; break;
        case '?': c = '?'; break;
        case '\'': c = '\''; break;
        case '"': c = '"'; break;
        default: break;
        }
        if (c >= 0) {
            out[o++] = (unsigned char)c;
            i += 2;
        } else if ((n == 'x' || n == 'X') && i + 3 < len && is_hex(in[i + 2]) && is_hex(in[i + 3])) {
            out[o++] = (unsigned char)(hex_value(in[i + 2]) * 16 + hex_value(in[i + 3]));
            i += 4;
        } else if (n >= '0' && n <= '7') {
            unsigned v = 0;
            size_t j = i + 1;
            while (j < len && j < i + 4 && in[j] >= '0' && in[j] <= '7')
                v = v * 8 + (in[j++] - '0');
            out[o++] = (unsigned char)(v & 0xff);
            i = j;
        } else {
            out[o++] = in[i++];
        }
    }
    return o;
}

}  // namespace

int zarn_transform_from_name(const char *name)
{
    if (!name)
        return ZARN_T_NONE;
    if (strcmp(name, "normalisePath") == 0)
        return ZARN_T_NORMALIZE_PATH;
    if (strcmp(name, "normalisePathWin") == 0)
        return ZARN_T_NORMALIZE_PATH_WIN;
    for (int id = 1; id < ZARN_T_COUNT; id++)
        if (strcmp(name, kNames[id]) == 0)
            return id;
    return ZARN_T_NONE;
}

const char *zarn_transform_name(int id)
{
    return id > 0 && id < ZARN_T_COUNT ? kNames[id] : nullptr;
}

size_t zarn_transform_out_max(int id, size_t len)
{
    if (id <= 0 || id >= ZARN_T_COUNT)
        return 0;
    return id == ZARN_T_UTF8_TO_UNICODE ? 3 * len : len;
}

size_t zarn_transform_apply(int id, const char *in_text, size_t len, char *out_text)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(in_text);
    unsigned char *out = reinterpret_cast<unsigned char *>(out_text);
    switch (id) {
    case ZARN_T_LOWERCASE: return t_lowercase(in, len, out);
    case ZARN_T_URL_DECODE: return t_url_decode(in, len, out, false);
    case ZARN_T_URL_DECODE_UNI: return t_url_decode(in, len, out, true);
    case ZARN_T_CMD_LINE: return t_cmd_line(in, len, out);
    case ZARN_T_COMPRESS_WHITESPACE: return t_compress_whitespace(in, len, out);
    case ZARN_T_REMOVE_NULLS: return t_nulls(in, len, out, false);
    case ZARN_T_REMOVE_WHITESPACE: return t_remove_whitespace(in, len, out);
    case ZARN_T_HTML_ENTITY_DECODE: return t_html_entity_decode(in, len, out);
    case ZARN_T_NORMALIZE_PATH: return t_normalize_path(in, len, out, false);
    case ZARN_T_NORMALIZE_PATH_WIN: return t_normalize_path(in, len, out, true);
    case ZARN_T_UTF8_TO_UNICODE: return t_utf8_to_unicode(in, len, out);
    case ZARN_T_REPLACE_COMMENTS: return t_replace_comments(in, len, out);
    case ZARN_T_ESCAPE_SEQ_DECODE: return t_escape_seq_decode(in, len, out);
    case ZARN_T_REPLACE_NULLS: return t_nulls(in, len, out, true);
    default:
        if (len)
            memcpy(out, in, len);
        return len;
    }
}

const char *zarn_transform_chain(const uint8_t *chain, size_t n, const char *in, size_t len, char *a, char *b,
                                 size_t cap, size_t *out_len)
{
    const char *cur = in;
    size_t cur_len = len;
    for (size_t i = 0; i < n; i++) {
        int id = chain[i];
        if (id <= 0 || id >= ZARN_T_COUNT || zarn_transform_out_max(id, cur_len) > cap)
            return nullptr;
        char *dst = cur == a ? b : a;
        cur_len = zarn_transform_apply(id, cur, cur_len, dst);
        cur = dst;
    }
    *out_len = cur_len;
    return cur;
}
