#include "pd/scan_gate.h"

#include <hs/hs.h>
#include <pcre.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace packer::pd {

bool ByteSet::empty() const
{
    for (uint8_t b : bits)
        if (b)
            return false;
    return true;
}

namespace {

// What a byte costs a gate: ordinary text is mostly letters, digits and spaces, and often
// holds the punctuation of names, paths, dates and addresses.
constexpr unsigned kOrdinary = 100;
constexpr unsigned kCommon = 10;

unsigned weight(unsigned b)
{
    if (isalnum((int)b) || b == ' ')
        return kOrdinary;
    return strchr("./,-:_", (int)b) && b != 0 ? kCommon : 1;
}

// The weight of the set's most ordinary byte.
unsigned worst(const ByteSet &s)
{
    unsigned w = 0;
    for (unsigned b = 0; b < 256; ++b)
        if (s.has(b) && weight(b) > w)
            w = weight(b);
    return w;
}

unsigned score(const ByteSet &s)
{
    unsigned n = 0;
    for (unsigned b = 0; b < 256; ++b)
        if (s.has(b))
            n += weight(b);
    return n;
}

// A byte PCRE reports, with its other case: a caseless pattern, or a caseless part of one
// ((?i) inside), may match either.
ByteSet one_byte(int c)
{
    ByteSet s;
    s.add((unsigned)c);
    s.add((unsigned)tolower(c));
    s.add((unsigned)toupper(c));
    return s;
}

}  // namespace

std::optional<ByteSet> pattern_gate(const std::string &expression, unsigned hs_flags)
{
    const unsigned known = HS_FLAG_CASELESS | HS_FLAG_DOTALL | HS_FLAG_MULTILINE | HS_FLAG_SINGLEMATCH |
                           HS_FLAG_SOM_LEFTMOST;
    if (hs_flags & ~known)
        return std::nullopt;
    int options = 0;
    if (hs_flags & HS_FLAG_CASELESS)
        options |= PCRE_CASELESS;
    if (hs_flags & HS_FLAG_DOTALL)
        options |= PCRE_DOTALL;
    if (hs_flags & HS_FLAG_MULTILINE)
        options |= PCRE_MULTILINE;
    // A NUL inside the expression would make PCRE see another expression than Hyperscan.
    if (expression.find('\0') != std::string::npos)
        return std::nullopt;
    const char *err = nullptr;
    int err_at = 0;
    std::unique_ptr<pcre, decltype(pcre_free)> re(pcre_compile(expression.c_str(), options, &err, &err_at, nullptr),
                                                  pcre_free);
    if (!re)
        return std::nullopt;
    pcre_extra *raw = pcre_study(re.get(), 0, &err);
    if (err || !raw)
        return std::nullopt;
    std::unique_ptr<pcre_extra, decltype(&pcre_free_study)> study(raw, pcre_free_study);

    int min_length = -1;
    if (pcre_fullinfo(re.get(), study.get(), PCRE_INFO_MINLENGTH, &min_length) != 0 || min_length < 1)
        return std::nullopt;
    unsigned long compiled_options = 0;
    if (pcre_fullinfo(re.get(), study.get(), PCRE_INFO_OPTIONS, &compiled_options) != 0 ||
        (compiled_options & PCRE_UTF8))
        return std::nullopt;

    std::optional<ByteSet> first, required;
    int first_byte = -3;
    if (pcre_fullinfo(re.get(), study.get(), PCRE_INFO_FIRSTBYTE, &first_byte) != 0)
        return std::nullopt;
    if (first_byte >= 0 && first_byte < 256) {
        first = one_byte(first_byte);
    } else if (first_byte == -2) {
        // -2: no fixed first byte; the study's table, when it made one, holds every byte a
        // match can start with. (-1 means a match may start after any newline.)
        const unsigned char *table = nullptr;
        if (pcre_fullinfo(re.get(), study.get(), PCRE_INFO_FIRSTTABLE, &table) == 0 && table) {
            ByteSet s;
            for (unsigned b = 0; b < 256; ++b)
                if (table[b >> 3] & (1u << (b & 7)))
                    s.add(b);
            if (!s.empty())
                first = s;
        }
    }
    int last_literal = -1;
    if (pcre_fullinfo(re.get(), study.get(), PCRE_INFO_LASTLITERAL, &last_literal) == 0 && last_literal >= 0 &&
        last_literal < 256)
        required = one_byte(last_literal);
    if (first && required)
        return score(*required) < score(*first) ? required : first;
    return first ? first : required;
}

namespace {

// An expression of literal bytes alone (plain characters and \xHH escapes), as the rule
// set's phrases are written: Hyperscan matches a set of those in one cheap pass.
bool plain_literal(const std::string &e)
{
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i] == '\\') {
            if (i + 3 < e.size() && e[i + 1] == 'x' && isxdigit((unsigned char)e[i + 2]) &&
                isxdigit((unsigned char)e[i + 3])) {
                i += 3;
                continue;
            }
            return false;
        }
        if (strchr(".^$|?*+()[]{}", e[i]))
            return false;
    }
    return true;
}

}  // namespace

std::vector<GateGroup> gate_groups(const std::vector<GateInput> &patterns)
{
    std::vector<std::optional<ByteSet>> gates;
    bool all = !patterns.empty();
    for (const GateInput &p : patterns) {
        std::optional<ByteSet> g;
        if (p.may_gate && p.expression)
            g = pattern_gate(*p.expression, p.hs_flags);
        if (!g || worst(*g) >= kOrdinary)
            all = false;
        gates.push_back(std::move(g));
    }
    std::vector<GateGroup> groups;
    if (all) {
        GateGroup one;
        one.gate = ByteSet();
        for (size_t j = 0; j < patterns.size(); ++j) {
            one.which.push_back(j);
            one.gate->add(*gates[j]);
        }
        groups.push_back(std::move(one));
        return groups;
    }
    GateGroup gated, rest;
    gated.gate = ByteSet();
    size_t costly = 0;
    for (size_t j = 0; j < patterns.size(); ++j) {
        if (gates[j] && worst(*gates[j]) < kCommon) {
            gated.which.push_back(j);
            gated.gate->add(*gates[j]);
            if (!plain_literal(*patterns[j].expression))
                costly += patterns[j].expression->size();
        } else {
            rest.which.push_back(j);
        }
    }
    if (costly < kGateSplitChars) {
        GateGroup one;
        for (size_t j = 0; j < patterns.size(); ++j)
            one.which.push_back(j);
        groups.push_back(std::move(one));
        return groups;
    }
    groups.push_back(std::move(gated));
    if (!rest.which.empty())
        groups.push_back(std::move(rest));
    return groups;
}

}  // namespace packer::pd
