/*
 * Turns YAML nodes into checked C++ values and makes each refusal a SourceError that begins with
 * the node's place. Failures go through fail_at, which takes its prefix from where, which in turn
 * asks mark_of, so the line shift of a rule item parsed on its own is added in one spot. That
 * shift is the only outside state used: a LineShift must be alive while such an item's nodes are
 * read. The number readers share parse_integer, which only reports success, and apply their own
 * ranges and messages.
 */
#include "source_util.h"

#include "source_load.h"

#include "zarn/detect.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace packer {

YAML::Mark mark_of(const YAML::Node &node)
{
    YAML::Mark m = node.Mark();
    // A null mark holds -1 in its fields; shifting it would stop is_null from recognising it, and
    // where would print a made-up place.
    if (!m.is_null())
        m.line += current_line_shift();
    return m;
}

std::string where(const YAML::Node &node)
{
    if (!node.IsDefined())
        return "";
    YAML::Mark m = mark_of(node);
    if (m.is_null())
        return "";
    return std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1) + ": ";
}

void fail_at(const YAML::Node &node, const std::string &msg)
{
    throw SourceError(where(node) + msg);
}

void expect_map(const YAML::Node &node, const std::string &what)
{
    if (!node.IsMap())
        fail_at(node, what + " must be a mapping");
}

void expect_seq(const YAML::Node &node, const std::string &what)
{
    if (!node.IsSequence())
        fail_at(node, what + " must be a list");
}

void check_keys(const YAML::Node &map, const std::string &what, std::initializer_list<const char *> allowed,
                bool allow_extensions)
{
    expect_map(map, what);
    std::set<std::string> ok;
    for (const char *k : allowed)
        ok.insert(k);
    for (const auto &kv : map) {
        if (!kv.first.IsScalar())
            fail_at(kv.first, what + ": keys must be plain names");
        const std::string &key = kv.first.Scalar();
        // The size test leaves a bare "x-" to be refused as unknown.
        if (allow_extensions && key.size() > 2 && key.compare(0, 2, "x-") == 0)
            continue;
        if (!ok.count(key)) {
            std::string known;
            for (const char *k : allowed)
                known += std::string(known.empty() ? "" : ", ") + k;
            fail_at(kv.first, what + ": unknown field \"" + key + "\" (known: " + known + ")");
        }
    }
}

std::string get_text(const YAML::Node &node, const std::string &what)
{
    if (!node.IsScalar())
        fail_at(node, what + " must be a text");
    const std::string &s = node.Scalar();
    if (s.find('\0') != std::string::npos)
        fail_at(node, what + " must not contain a NUL character");
    return s;
}

// Splits the text into sign and magnitude, so that each caller can apply its own range: "-0x10"
// gives negative and 16. A leading zero stays decimal, so "010" is 10. The value is set only on
// success.
static bool parse_integer(const std::string &s, bool *negative, uint64_t *value)
{
    size_t i = 0;
    *negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        *negative = s[i] == '-';
        i++;
    }
    int base = 10;
    if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size())
        return false;
    // strtoull itself would skip leading blanks and take a second sign, so each character is
    // checked first.
    for (size_t j = i; j < s.size(); j++) {
        if (base == 16 ? !isxdigit((unsigned char)s[j]) : !isdigit((unsigned char)s[j]))
            return false;
    }
    // strtoull does not reset errno on success, so an old ERANGE would look like an overflow.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s.c_str() + i, &end, base);
    if (errno == ERANGE || *end)
        return false;
    *value = v;
    return true;
}

int64_t get_action(const YAML::Node &node, const std::string &what, int64_t min, int64_t max)
{
    // The two words return before min and max are looked at; the range binds numbers only.
    if (node.IsScalar() && node.Scalar() == "log")
        return ZARN_ACTION_LOG_ONLY;
    if (node.IsScalar() && node.Scalar() == "block")
        return 0;
    return get_int(node, what + " (log, block or a number)", min, max);
}

int64_t get_int(const YAML::Node &node, const std::string &what, int64_t min, int64_t max)
{
    if (!node.IsScalar())
        fail_at(node, what + " must be a number");
    bool neg;
    uint64_t v;
    if (!parse_integer(node.Scalar(), &neg, &v))
        fail_at(node, what + " must be a number, not \"" + node.Scalar() + "\"");
    // The negative side reaches one further, to 2^63, the magnitude of INT64_MIN.
    if ((!neg && v > (uint64_t)INT64_MAX) || (neg && v > (uint64_t)INT64_MAX + 1))
        fail_at(node, what + " is out of range");
    // Negating while still unsigned avoids signed overflow for INT64_MIN.
    int64_t s = neg ? (int64_t)(0 - v) : (int64_t)v;
    if (s < min || s > max)
        fail_at(node, what + " must be between " + std::to_string(min) + " and " + std::to_string(max));
    return s;
}

uint64_t get_u64(const YAML::Node &node, const std::string &what)
{
    if (!node.IsScalar())
        fail_at(node, what + " must be a number");
    bool neg;
    uint64_t v;
    // "-0" passes as 0; other negative numbers are refused, not wrapped.
    if (!parse_integer(node.Scalar(), &neg, &v) || (neg && v != 0))
        fail_at(node, what + " must be a number from 0 to 2^64-1, not \"" + node.Scalar() + "\"");
    return v;
}

bool get_bool(const YAML::Node &node, const std::string &what)
{
    if (!node.IsScalar())
        fail_at(node, what + " must be true or false");
    const std::string &s = node.Scalar();
    if (s == "true" || s == "yes" || s == "on")
        return true;
    if (s == "false" || s == "no" || s == "off")
        return false;
    fail_at(node, what + " must be true or false, not \"" + s + "\"");
}

}  // namespace packer
