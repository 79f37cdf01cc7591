// The check of stored compiled patterns against the real PCRE build: everything PCRE
// compiles verifies (with its study data, in either header byte order), and damaged patterns
// are either refused or, where a damage leaves a pattern PCRE can run, run without harm.
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/rules/pattern_verify.h"

namespace {

// PCRE sizes a compiled pattern before it compiles it and may use less than it allocated; the
// bytes after OP_END are never written. A stored pattern carries whatever bytes its file
// holds there, so the patterns here are compiled into zeroed memory: a damaged link that
// sends the check past OP_END then reads defined bytes, as it would from a file (and valgrind
// has nothing to report but real faults).
void *zeroed_alloc(size_t n) { return calloc(n, 1); }
// Runs while the file's globals are initialised, before any test compiles a pattern. The hook is
// global to the process, so other PCRE users in the same binary get zeroed memory too. Memory from
// calloc can go back through the default pcre_free, which needs no change.
const bool kZeroedPatterns = [] {
    pcre_malloc = zeroed_alloc;
    return true;
}();

// Holds copies of PCRE's bytes, not pointers to its blocks, so a test can copy a pattern, damage
// the copy and leave the original as it was.
struct Compiled {
    std::vector<uint8_t> code;
    std::vector<uint8_t> study;  // empty without study data
};

// Compiles with the real PCRE; false when PCRE refuses the pattern.
bool compile(const std::string &pattern, int options, Compiled *out)
{
    const char *err = nullptr;
    int erroff = 0;
    pcre *re = pcre_compile(pattern.c_str(), options, &err, &erroff, nullptr);
    if (!re)
        return false;
    // PCRE reports the size of the whole block, header and name table included, through a size_t,
    // so the copy below takes in all that a stored pattern would carry.
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    out->code.assign((const uint8_t *)re, (const uint8_t *)re + size);
    // Cleared first so that a reused Compiled does not keep the study data of an earlier pattern
    // when pcre_study returns null.
    out->study.clear();
    // The flag asks for a block even when studying finds nothing useful, so patterns such as the
    // empty one get study data to check as well.
    pcre_extra *extra = pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, &err);
    if (extra) {
        const uint8_t *sd = (const uint8_t *)extra->study_data;
        // Copied before pcre_free_study, which releases the study data along with the block that
        // points to it.
        out->study.assign(sd, sd + PATTERN_STUDY_SIZE);
        pcre_free_study(extra);
    }
    pcre_free(re);
    return true;
}

// Without study data the pointer is null but the size is still passed on, so it is the null
// pointer, not the size, that tells the check there is none.
int verify(const Compiled &c, bool with_study)
{
    return pattern_verify(c.code.data(), c.code.size(), with_study && !c.study.empty() ? c.study.data() : nullptr,
                          c.study.size());
}

// The header and study block of a pattern written on a host of the other byte order.
Compiled swapped(const Compiled &c)
{
    // Works on a copy and swaps only the header's number fields: six of 32 bits in bytes 0 to 23,
    // then twelve of 16 bits in bytes 24 to 47. Name table and code stay as they are, because
    // their two-byte numbers are stored high byte first on every host.
    Compiled s = c;
    for (size_t off = 0; off < 24; off += 4) {
        // Going through memcpy avoids reading a number straight out of a byte vector, which would
        // break the aliasing rules.
        uint32_t v;
        memcpy(&v, &s.code[off], 4);
        v = __builtin_bswap32(v);
        memcpy(&s.code[off], &v, 4);
    }
    for (size_t off = 24; off < 48; off += 2) {
        uint16_t v;
        memcpy(&v, &s.code[off], 2);
        v = __builtin_bswap16(v);
        memcpy(&s.code[off], &v, 2);
    }
    // These are the study block's size, flags and minimum length. Bytes 8 to 39 between them are
    // the start map, one bit for each possible byte, which has no byte order to change.
    for (size_t off : {0, 4, 40}) {
        if (s.study.empty())
            break;
        uint32_t v;
        memcpy(&v, &s.study[off], 4);
        v = __builtin_bswap32(v);
        memcpy(&s.study[off], &v, 4);
    }
    return s;
}

const int kUtf = PCRE_UTF8;
// Includes UTF-8 mode; a case that wants Unicode properties without it names PCRE_UCP alone.
const int kUcp = PCRE_UTF8 | PCRE_UCP;

// The pattern goes to PCRE as a C string and ends at its first NUL, so a zero byte has to be
// written as an escape, as in \\x00.
struct PatternCase {
    const char *pattern;
    int options;
};

// Every kind of opcode and operand this build emits, with the options that change their form.
const PatternCase kPatterns[] = {
    {"", 0},
    {"a", 0},
    {"ab|cd|", 0},
    {"^a$", PCRE_MULTILINE},
    {"\\A\\G\\Kx\\b\\B\\z\\Z", 0},
    {"\\d\\D\\s\\S\\w\\W.\\C\\R\\h\\H\\v\\V", 0},
    {"\\X\\p{L}\\P{Lu}\\p{Greek}\\p{Xan}\\p{Xsp}\\p{Xps}\\p{Xwd}\\p{Xuc}\\p{Any}\\p{L&}", kUtf},
    {"[\\p{L}\\d]+[^\\p{Nd}\\x{100}-\\x{2000}]*?", kUtf},
    {"[\\p{L}a]{2,5}+", PCRE_UCP},
    {"[[:alpha:][:^digit:]]", kUcp},
    {"\\w+\\d*?\\s{3}", kUcp},
    {"(?i)k\\x{1f0}\\x{3a3}+s*", kUtf},
    {"(?i)[k-m]\\x{212a}", kUtf},
    {"\\x{100}+\\x{10ffff}?\\x{800}{2,3}[^\\x{100}]\\x{e9}*+", kUtf},
    {"(?i)\\x{e9}{2,}?[^\\x{c9}]{1,4}", kUtf},
    {"a*b+?c{2,5}d{3}e??f{0,3}+g++h?+i*+", 0},
    {"(?i)a*b+?c{2,5}d{3}e??f{0,3}+g++h?+i*+", 0},
    {"[^a]*[^b]+?[^c]{2,5}[^d]{3}[^e]??[^f]{0,3}+[^g]++", 0},
    {"(?i)[^a]*[^b]+?[^c]{2,5}[^d]{3}[^e]??[^f]{0,3}+[^g]++", 0},
    {"\\d*\\D+?\\s{2,5}\\S{3}\\w??\\W{0,3}+.++\\C?+\\R*", 0},
    {"\\p{L}*\\P{N}{2,4}\\p{Greek}+?", kUtf},
    {"[a-z]+[^x]*?[abc]{2,7}[a-f]{3}[q-z]??[0-9]{1,2}+[%-]++", 0},
    {"(a)\\1(?i)\\1", 0},
    {"(?<n>a)(?&n)\\k<n>(?P=n)", 0},
    {"(?J)(?<n>a)|(?<n>b)\\k<n>(?i)\\k<n>", 0},
    {"(?J)(?<n>a)|(?<n>b)(?(<n>)x|y)(?(R&n)z)", 0},
    {"(?(1)a|b)(c)(?(R)d)(?(R1)e)(?(DEFINE)(?<x>f))", 0},
    {"(?(?=a)ab|cd)(?(?!x)y)(?(?<=p)q)(?(?<!r)s|t)", 0},
    {"(?C1)a(?C)(?C255)b", 0},
    {"a(?(?C9)(?=b)b|c)", 0},
    {"ab(c|d)+e", PCRE_AUTO_CALLOUT},
    {"(?=a)(?!b)(?<=c|de)(?<!f)", 0},
    {"(?>a+)(?>b|c)", 0},
    {"(a)?(?:b|c)*(d)*?(?:e)?+(f)++(?:g|h)*+(i){0}", 0},
    {"(?:a|b)++(a)*+", 0},
    {"(?|(a)|(b)|(c)(d))", 0},
    {"a(?1)?(b)(?R)?", 0},
    {"^(\\((?:[^()]|(?1))*\\))$", 0},
    {"(?:x|y(?R))z", 0},
    {"(*MARK:ab)(*PRUNE)(*PRUNE:x)(*SKIP)(*SKIP:ab)(*THEN)(*THEN:q)(*COMMIT)(*FAIL)", 0},
    {"a(*ACCEPT)b|(c)(*ACCEPT)", 0},
    {"(?=a(*ACCEPT))", 0},
    {"(*UTF8)(*UCP)(*CR)(*BSR_ANYCRLF)(*NO_START_OPT)(*LIMIT_MATCH=10)(*LIMIT_RECURSION=5)a", 0},
    {"(*ANY)a$", PCRE_MULTILINE},
    {"(*CRLF)\\Ra", 0},
    {"(*ANYCRLF)^a", PCRE_MULTILINE},
    {"a.b", PCRE_DOTALL | PCRE_CASELESS | PCRE_EXTENDED | PCRE_ANCHORED | PCRE_DOLLAR_ENDONLY},
    {"a+b", PCRE_UNGREEDY | PCRE_NO_AUTO_CAPTURE | PCRE_FIRSTLINE | PCRE_DUPNAMES | PCRE_NO_AUTO_POSSESS},
    {"a\\u0041", PCRE_JAVASCRIPT_COMPAT},
    {"a", PCRE_NEWLINE_CR | PCRE_BSR_UNICODE | PCRE_NEVER_UTF | PCRE_EXTRA | PCRE_NO_START_OPTIMIZE},
    {"a", PCRE_NEWLINE_LF | PCRE_BSR_ANYCRLF | PCRE_NO_UTF8_CHECK},
    {"a", PCRE_NEWLINE_CRLF},
    {"a", PCRE_NEWLINE_ANY},
    {"a", PCRE_NEWLINE_ANYCRLF},
    {"(?:(?:(?:(?:a)))|b)*c{0,2}", 0},
    {"(a|b|c|d|e|f|g|h|i|j)(k)(l)(m)(n)(o)(p)(q)(r)(s)(t)\\11\\10", 0},
    {"(?i)(?s)(?m)(?x)a b #c\n d", 0},
    {"\\Q.*\\E\\x00\\x{ff}\\377\\e\\f\\n\\r\\t", 0},
    {"[\\x00-\\xff]{0,300}", 0},
    {"(?:a{2,}){1,1000}", 0},
    {"(?:(?<a1>x)|(?<a2>y)|(?<a3>z))(?(<a2>)p|q)\\g{a1}\\g{-1}\\g2", 0},
    {"(?<=\\d{3})(?<!abc|de)\\w", 0},
    {"(?s).*\\bfunction\\s+\\w+\\s*\\(", 0},
    {"(?i)(eval|assert|system|passthru|shell_exec)\\s*\\(", 0},
    {"^(?:[a-z0-9_-]+/)*[a-z0-9_-]+\\.php$", PCRE_CASELESS},
    {"(?(DEFINE)(?<d>\\d+))(?&d)\\.(?&d)", 0},
    {"(a)(?(1)(?=b)|c)++", 0},
    {"(?:a(*SKIP)b|c(*PRUNE)d)+", 0},
    {"\\x{1F600}\\x{FFFD}[\\x{10000}-\\x{10FFFF}]", kUtf},
    {"[\\p{Han}\\p{Cyrillic}\\P{Latin}]", kUtf},
    {"\\N\\N{2}", 0},
    {"(?U)a+b*", 0},
    {"a\\z|b\\Z|c$", PCRE_DOLLAR_ENDONLY},
    {"((((((((((a))))))))))\\10", 0},
};

TEST(PatternVerify, EveryCompiledPatternVerifies)
{
    // A pattern PCRE refuses ends the test at once, since that is a mistake in the table. A failed
    // verification only records the pattern and goes on, so one run lists all that fail.
    for (const auto &pc : kPatterns) {
        Compiled c;
        ASSERT_TRUE(compile(pc.pattern, pc.options, &c)) << "PCRE refuses " << pc.pattern;
        EXPECT_EQ(verify(c, false), 0) << pc.pattern;
        EXPECT_EQ(verify(c, true), 0) << pc.pattern << " with study data";
        EXPECT_EQ(verify(swapped(c), true), 0) << pc.pattern << " in the other byte order";
    }
}

// Random patterns from a grammar of everything above, compiled by PCRE: the table of opcode
// lengths and operand rules must agree with this build on every one of them.
std::string random_pattern(std::mt19937 &rng, int depth)
{
    // The atoms that refer to a group, such as \\1, (?1) and \\k<n>, count on the prefix the
    // calling test puts in front, which defines group 1 under the name n.
    static const char *atoms[] = {
        "a", "b", "\\d", "\\w", "\\s", ".", "[a-f]", "[^x]", "\\x{e9}", "\\x{100}", "\\p{L}", "\\P{N}", "\\X",
        "\\R", "\\h", "\\v", "\\b", "^", "$", "\\1", "(?1)", "(?R)", "(*ACCEPT)", "(*PRUNE)", "(*MARK:m)",
        "(*SKIP)", "(*THEN)", "(*COMMIT)", "(*F)", "\\C", "[\\p{L}\\d]", "(?C3)", "\\K", "\\k<n>", "[[:alpha:]]",
    };
    // Three of the 18 entries are empty, so about one part in six carries no quantifier.
    static const char *quants[] = {"", "", "", "*", "+", "?", "*?", "+?", "??", "*+", "++", "?+",
                                   "{2}", "{1,3}", "{2,}", "{0,2}?", "{1,4}+", "{0}"};
    static const char *opens[] = {"(", "(?:", "(?>", "(?=", "(?!", "(?<=", "(?<!", "(?|", "(?<n>", "(?i:", "(?(1)",
                                  "(?(R)", "(?(<n>)", "(?(?=a)", "(?(DEFINE)"};
    std::string s;
    // Joins one to four parts, each an atom or a bracketed pattern made by a recursive call,
    // followed by a quantifier. Nothing here keeps the result valid: a quantifier may follow
    // something PCRE will not repeat, and the caller drops what does not compile.
    int parts = 1 + (int)(rng() % 4);
    for (int i = 0; i < parts; i++) {
        // The test on i keeps a bar from coming before the first part, so an alternative made here
        // does not begin the string.
        if (i && rng() % 5 == 0)
            s += "|";
        // The depth limit ends the recursion: a call at depth 4 can pick only atoms, so at most
        // four brackets are nested.
        if (depth < 4 && rng() % 3 == 0) {
            s += opens[rng() % (sizeof opens / sizeof *opens)];
            s += random_pattern(rng, depth + 1);
            s += ")";
        } else {
            s += atoms[rng() % (sizeof atoms / sizeof *atoms)];
        }
        s += quants[rng() % (sizeof quants / sizeof *quants)];
    }
    return s;
}

TEST(PatternVerify, RandomCompiledPatternsVerify)
{
    // A fixed seed with plain remainders gives the same patterns on every run and standard
    // library, which a standard distribution object would not promise. Changing a list above or
    // the order of the draws changes the patterns that follow.
    std::mt19937 rng(20261221);
    const int option_sets[] = {0, kUtf, kUcp, PCRE_CASELESS, PCRE_CASELESS | kUtf, PCRE_AUTO_CALLOUT,
                               PCRE_DUPNAMES | PCRE_UNGREEDY, PCRE_NO_AUTO_POSSESS | PCRE_EXTENDED};
    int compiled = 0;
    for (int i = 0; i < 20000; i++) {
        // Defines groups 1 (named n) and 2 in front of the random part, so its references and
        // conditions have a target and more patterns compile. Both are optional and need not match
        // anything.
        std::string p = "(?<n>z)?(x)?" + random_pattern(rng, 0);
        int options = option_sets[rng() % (sizeof option_sets / sizeof *option_sets)];
        Compiled c;
        // Refusals are expected, for instance a lookbehind around a repeat without a fixed length,
        // and are no failure of the check.
        if (!compile(p, options, &c))
            continue;
        compiled++;
        ASSERT_EQ(verify(c, true), 0) << p << " options " << options;
    }
    // Guards against a test that passes because hardly anything compiled: more than one in five of
    // the 20000 patterns must have reached the check.
    EXPECT_GT(compiled, 4000);
}

// Caseless characters with more than one other case are matched through a table of sets,
// indexed by the pattern; every index this build compiles is accepted.
TEST(PatternVerify, EveryCaselessSetVerifies)
{
    int sets = 0;
    for (unsigned cp = 0; cp < 0x20000; cp++) {
        // Surrogates are not characters, and PCRE refuses them in UTF-8 mode.
        if (cp >= 0xd800 && cp < 0xe000)
            continue;
        char text[32];
        snprintf(text, sizeof text, "(?i)\\x{%x}+", cp);
        Compiled c;
        if (!compile(text, kUtf, &c))
            continue;
        // The pattern has no names, so its code follows the header directly. The outer bracket
        // takes 3 bytes, its opcode and a two-byte link, which leaves code[0] at the opcode of the
        // repeat and its operands after it.
        const uint8_t *code = c.code.data() + PATTERN_HEADER_SIZE + 3;
        // The letter k is such a character: it also matches K and U+212A, so it is compiled as a
        // property test with a set index, not as a plain caseless character.
        if (code[1] == 16 /* \p */ && code[2] == 9 /* caseless set */)
            sets++;
        ASSERT_EQ(verify(c, true), 0) << text;
    }
    // Shows that the loop met patterns of this form; if the offsets above no longer fitted the
    // code, the count could stay at zero unnoticed.
    EXPECT_GT(sets, 0);
}

// ---- damage ----

Compiled compiled(const char *pattern, int options = 0)
{
    // The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a refusal the caller gets empty vectors.
    Compiled c;
    EXPECT_TRUE(compile(pattern, options, &c)) << pattern;
    return c;
}

// The code starts after the name table, whose entry size and count stand at bytes 36 and 38. For
// (?<n>a) there is one entry of 4 bytes, a two-byte group number, the n and its NUL, so the code
// starts at 64 + 4 = 68. The fields are read in host order, so this must not be given a swapped
// pattern.
size_t code_at(const Compiled &c)
{
    uint16_t count, entry;
    memcpy(&count, &c.code[38], 2);
    memcpy(&entry, &c.code[36], 2);
    return PATTERN_HEADER_SIZE + (size_t)count * entry;
}

// Offset of the first opcode op in the code (walking bytes, so only for ops that cannot be
// an operand of an earlier opcode in the given pattern).
size_t find_op(const Compiled &c, uint8_t op, size_t from = 0)
{
    // The result is an offset into the whole vector, while from counts from the start of the code.
    // A caller that needs an offset within the code, as recursion operands do, has to subtract
    // code_at.
    for (size_t i = code_at(c) + from; i < c.code.size(); i++)
        if (c.code[i] == op)
            return i;
    // The failure is recorded and 0 returned, so the caller's write still lands inside the vector,
    // on the header.
    ADD_FAILURE() << "opcode " << (int)op << " not found";
    return 0;
}

// The damage is a plain function pointer, so the lambdas in the table cannot capture anything and
// must work out their offsets from the pattern they are given.
struct DamageCase {
    const char *name;
    const char *pattern;
    int options;
    void (*damage)(Compiled &c);
};

// Writes in host order, as the header's fields are stored; operands in the code and group numbers
// in the name table need set_be16 instead.
void set_u32(std::vector<uint8_t> &v, size_t off, uint32_t x) { memcpy(&v[off], &x, 4); }
void set_u16(std::vector<uint8_t> &v, size_t off, uint16_t x) { memcpy(&v[off], &x, 2); }
void set_be16(std::vector<uint8_t> &v, size_t off, uint16_t x)
{
    v[off] = (uint8_t)(x >> 8);
    v[off + 1] = (uint8_t)x;
}

// The bare numbers are this PCRE build's opcodes, and the offsets below 64 are header fields. A
// row should break one rule and leave the others kept, or the refusal says little about the rule
// it is named after.
const DamageCase kDamage[] = {
    {"magic", "a", 0, [](Compiled &c) { c.code[0] ^= 1; }},
    {"size past the bytes", "a", 0, [](Compiled &c) { set_u32(c.code, 4, (uint32_t)c.code.size() + 1); }},
    {"size below the header", "a", 0, [](Compiled &c) { set_u32(c.code, 4, 63); }},
    {"size cuts the code", "abcdef", 0, [](Compiled &c) { set_u32(c.code, 4, (uint32_t)c.code.size() - 4); }},
    {"unknown option", "a", 0, [](Compiled &c) { c.code[11] |= 0x80; }},
    {"two newline conventions", "a", 0, [](Compiled &c) { c.code[10] |= 0x70; }},
    {"16-bit mode", "a", 0, [](Compiled &c) { c.code[12] = 0x02; }},
    {"no mode", "a", 0, [](Compiled &c) { c.code[12] &= ~1; }},
    {"tables address", "a", 0, [](Compiled &c) { c.code[50] = 0x40; }},
    {"first character above a byte", "a", 0, [](Compiled &c) { set_u16(c.code, 24, 0x161); }},
    {"back reference above the groups", "(a)\\1", 0, [](Compiled &c) { set_u16(c.code, 32, 2); }},
    {"group count above the groups present", "(a)\\1", 0, [](Compiled &c) {
         // Both fields are raised together so that the highest back reference still fits the group
         // count; what is left to refuse is the count itself, which the single group in the code
         // does not bear out.
         set_u16(c.code, 30, 60000);
         set_u16(c.code, 32, 60000);
     }},
    {"name table offset", "(?<n>a)", 0, [](Compiled &c) { set_u16(c.code, 34, 60); }},
    {"name table past the size", "(?<n>a)", 0, [](Compiled &c) { set_u16(c.code, 38, 200); }},
    {"name of group 0", "(?<n>a)", 0, [](Compiled &c) { set_be16(c.code, 64, 0); }},
    {"name without its NUL", "(?<n>a)", 0, [](Compiled &c) { memset(&c.code[66], 'x', 2); }},
    {"unknown opcode", "ab", 0, [](Compiled &c) { c.code[code_at(c) + 3] = 170; }},
    {"not a bracket first", "ab", 0, [](Compiled &c) { c.code[code_at(c)] = 29; }},
    {"bracket link too short", "ab|c", 0, [](Compiled &c) { c.code[code_at(c) + 2]--; }},
    {"bracket link too long", "ab|c", 0, [](Compiled &c) { c.code[code_at(c) + 2]++; }},
    {"alternative link", "a|b|c", 0, [](Compiled &c) { c.code[find_op(c, 119) + 2] += 2; }},
    {"ket link back", "(?:ab)+", 0, [](Compiled &c) { c.code[find_op(c, 121) + 2]++; }},
    {"ket of the wrong kind", "(a)++", 0, [](Compiled &c) { c.code[find_op(c, 123)] = 121; }},
    {"assertion closed as a repeat", "a(?=b)", 0, [](Compiled &c) { c.code[find_op(c, 120)] = 121; }},
    {"no END", "a", 0, [](Compiled &c) { c.code[c.code.size() - 1] = 12; }},
    {"END inside a bracket", "(?:ab)", 0, [](Compiled &c) { c.code[find_op(c, 29)] = 0; }},
    {"group number 0", "(a)", 0, [](Compiled &c) { set_be16(c.code, find_op(c, 133) + 3, 0); }},
    {"group number above the top", "(a)", 0, [](Compiled &c) { set_be16(c.code, find_op(c, 133) + 3, 2); }},
    {"back reference to no group", "(a)\\1", 0, [](Compiled &c) { set_be16(c.code, find_op(c, 113) + 1, 7); }},
    {"recursion into an operand", "(a)(?1)", 0, [](Compiled &c) { set_be16(c.code, find_op(c, 117) + 1, 1); }},
    {"recursion to a plain opcode", "(a)b(?1)", 0,
     [](Compiled &c) { set_be16(c.code, find_op(c, 117) + 1, (uint16_t)(find_op(c, 98) - 1 - code_at(c))); }},
    {"recursion past the code", "(a)(?1)", 0, [](Compiled &c) { set_be16(c.code, find_op(c, 117) + 1, 0x7fff); }},
    {"duplicate-name index", "(?J)(?<n>a)|(?<n>b)\\k<n>", 0,
     [](Compiled &c) { set_be16(c.code, find_op(c, 115) + 1, 1); }},
    {"duplicate-name count 0", "(?J)(?<n>a)|(?<n>b)\\k<n>", 0,
     [](Compiled &c) { set_be16(c.code, find_op(c, 115) + 3, 0); }},
    {"condition outside a conditional", "(a)(?(1)b)", 0, [](Compiled &c) { c.code[find_op(c, 135)] = 131; }},
    {"conditional without a condition", "(a)(?(1)b)", 0, [](Compiled &c) { c.code[find_op(c, 141)] = 12; }},
    {"property type", "\\p{L}", kUtf, [](Compiled &c) { c.code[find_op(c, 16) + 1] = 11; }},
    {"caseless set index", "(?i)k", kUcp, [](Compiled &c) { c.code[find_op(c, 16) + 2] = 200; }},
    {"character type of a repeat", "\\d+", 0, [](Compiled &c) { c.code[find_op(c, 95) + 1] = 29; }},
    {"UTF-8 past U+10FFFF", "\\x{10ffff}", kUtf, [](Compiled &c) { c.code[find_op(c, 29) + 2] = 0x90; }},
    {"UTF-8 lead byte of 5", "\\x{100}", kUtf, [](Compiled &c) { c.code[find_op(c, 29) + 1] = 0xf8; }},
    {"UTF-8 cut continuation", "\\x{100}x", kUtf, [](Compiled &c) { c.code[find_op(c, 29) + 2] = 'x'; }},
    {"extended class length", "[\\p{L}\\d]", kUtf, [](Compiled &c) { c.code[find_op(c, 112) + 2]--; }},
    {"extended class item", "[\\p{L}\\d]", kUtf, [](Compiled &c) { c.code[find_op(c, 112) + 3 + 1 + 32] = 9; }},
    {"mark name length", "(*MARK:abc)", 0, [](Compiled &c) { c.code[find_op(c, 149) + 1] = 200; }},
    {"mark name NUL", "(*MARK:abc)x", 0, [](Compiled &c) { c.code[find_op(c, 149) + 1] = 2; }},
    {"BRAZERO before a character", "(a)?", 0, [](Compiled &c) { c.code[find_op(c, 133)] = 29; }},
    {"BRAPOSZERO before a plain bracket", "(a)*+", 0, [](Compiled &c) {
         // The opening bracket and its ket change together and still form a matching pair, which
         // leaves the BRAPOSZERO in front of them as the thing that does not fit.
         c.code[find_op(c, 134)] = 133;
         c.code[find_op(c, 123)] = 120;
     }},
    {"study size", "abc", 0, [](Compiled &c) { c.study[0] = 40; }},
    {"study flags", "abc", 0, [](Compiled &c) { c.study[4] |= 8; }},
    {"study minimum length too long", "abc", 0, [](Compiled &c) { c.study[40] = 4; }},
    {"study start map without a start byte", "abc|xyz", 0, [](Compiled &c) { c.study[8 + 'x' / 8] = 0; }},
};

TEST(PatternVerify, DamageIsRefused)
{
    for (const auto &d : kDamage) {
        Compiled c = compiled(d.pattern, d.options);
        // Without this a refusal below would prove nothing, since the pattern might have been
        // refused before it was damaged.
        ASSERT_EQ(verify(c, true), 0) << d.name << ": the undamaged pattern";
        d.damage(c);
        EXPECT_NE(verify(c, true), 0) << d.name;
        // The swap comes after the damage, because the damage functions write header fields in
        // host order; the result is the same damage as a host of the other byte order would have
        // stored it.
        EXPECT_NE(verify(swapped(c), true), 0) << d.name << " (other byte order)";
    }
}

TEST(PatternVerify, ShortBuffersAreRefused)
{
    // A name, two alternatives and a recursion make the cuts fall in the header, the name table
    // and different kinds of code. The size in the header stays that of the whole pattern, so each
    // cut contradicts it or the header itself is incomplete.
    Compiled c = compiled("(?<n>a)b|c(?1)");
    for (size_t n = 0; n < c.code.size(); n++)
        EXPECT_NE(pattern_verify(c.code.data(), n, nullptr, 0), 0) << "cut at " << n;
    // Here the study pointer is not null, so a length of 0 counts as a block cut short and not as
    // absent study data.
    for (size_t n = 0; n < PATTERN_STUDY_SIZE; n++)
        EXPECT_NE(pattern_verify(c.code.data(), c.code.size(), c.study.data(), n), 0) << "study cut at " << n;
    EXPECT_NE(pattern_verify(nullptr, 100, nullptr, 0), 0);
}

// Study data flagged as absent is no claim: a block with no flags is fine.
TEST(PatternVerify, StudyWithoutClaimsIsAccepted)
{
    Compiled c = compiled("abc");
    // Clears the 40 bytes after the size field: flags, start map and minimum length. The size
    // itself must stay, because a wrong one is refused.
    memset(&c.study[4], 0, 40);
    EXPECT_EQ(verify(c, true), 0);
}

// n bytes that end where an unreadable page begins, so that any read past them faults at
// once (PCRE is not built with the sanitizers, which would not see it reading past a heap
// block).
struct Guarded {
    // Owns the mapping and unmaps it when it goes out of scope. It must not be copied, since two
    // objects would then unmap the same pages.
    uint8_t *map = nullptr;
    size_t map_len = 0;
    uint8_t *data = nullptr;
    Guarded(const uint8_t *bytes, size_t n)
    {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        // Rounds up to whole pages, with one more added for the guard. With pages of 4096 bytes,
        // 100 bytes give a body of 4096 and a mapping of 8192.
        size_t body = (n + page - 1) / page * page;
        map_len = body + page;
        map = (uint8_t *)mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not null. Turning it into null keeps the
        // destructor from unmapping it, and data stays null for the caller to test.
        if (map == MAP_FAILED) {
            map = nullptr;
            return;
        }
        mprotect(map + body, page, PROT_NONE);
        // Placed against the end of the body, not its start: 100 bytes in a page of 4096 begin at
        // 3996, and the byte after the last one is already unreadable.
        data = map + body - n;
        memcpy(data, bytes, n);
    }
    ~Guarded()
    {
        if (map)
            munmap(map, map_len);
    }
};

// Every single-byte damage of real patterns (each bit flipped, set to 0 and to all ones):
// what is accepted runs through pcre_exec over a few subjects, with the pattern and its
// study data each ending at an unreadable page. A read past either is a crash here.
TEST(PatternVerify, AcceptedDamageRunsSafely)
{
    const PatternCase sample[] = {
        {"(?<n>a|b)+c(?1)\\k<n>", 0},
        {"(?i)(eval|system)\\s*\\(", 0},
        {"[\\p{L}\\d]+\\x{100}?(?=x)", kUtf},
        {"(a)(?(1)b|c)*(?>d+)\\1", 0},
        {"^(\\((?:[^()]|(?1))*\\))$", 0},
        {"(?<=ab|c)(?<!x)d(?!e)(?=f)", 0},
        {"(?J)(?<n>a)|(?<n>b)\\k<n>(?(<n>)x|y)", 0},
        {"(?(?=a)b|c)*?(*MARK:m)(?:x|y)++(z)*+", 0},
        {"(?i)\\x{1f0}[^\\x{100}-\\x{200}]{2,3}\\p{Greek}*", kUtf},
        {"a(*ACCEPT)|(?C1)b(?R)?", 0},
    };
    // Chosen so that the samples get past their first character and, in part, match. The fourth is
    // U+00E9, U+0100 and x in UTF-8, for the patterns compiled with kUtf.
    const char *subjects[] = {"", "abcab", "EVAL (", "\xc3\xa9\xc4\x80x", "abdd a", "((()))", "(()", "abdf", "bbyz"};
    int accepted = 0, runs = 0;
    for (const auto &pc : sample) {
        Compiled base = compiled(pc.pattern, pc.options);
        // Goes through header, name table and code. The study data is not damaged, so it still
        // describes the pattern as it was compiled.
        for (size_t i = 0; i < base.code.size(); i++) {
            for (int k = 0; k < 10; k++) {
                Compiled c = base;
                uint8_t &b = c.code[i];
                // Values 0 to 7 of k flip one bit, 8 clears the byte and 9 sets all its bits: 0x1d
                // becomes 0x1c, 0x1f, 0x19 and so on, then 0 and 0xff. Where the byte already was
                // 0 or 0xff, one of these leaves the pattern unchanged and it is accepted as it
                // was.
                b = k < 8 ? (uint8_t)(b ^ (1u << k)) : k == 8 ? 0 : 0xff;
                if (verify(c, true) != 0)
                    continue;
                accepted++;
                Guarded code(c.code.data(), c.code.size()), study(c.study.data(), c.study.size());
                ASSERT_NE(code.data, nullptr);
                ASSERT_NE(study.data, nullptr);
                pcre_extra extra;
                memset(&extra, 0, sizeof extra);
                // PCRE reads a field of the block only when its flag is set. The two limits are
                // needed because a damaged pattern can still be valid and yet backtrack or recurse
                // without a useful end, which would hang the test or use up the stack.
                extra.flags = PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
                extra.study_data = study.data;
                extra.match_limit = 100000;
                extra.match_limit_recursion = 2000;
                for (const char *s : subjects) {
                    // PCRE wants a multiple of three and uses the last third as work space, so 30
                    // leaves room for the whole match and nine groups.
                    int ov[30];
                    // The first run lets PCRE use the study data to skip start positions, the
                    // second turns that off so that matching is tried from each one, and the third
                    // tries the start of the subject alone.
                    for (int options : {0, PCRE_NO_START_OPTIMIZE, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE}) {
                        // The result is ignored on purpose: a match, no match or an error code
                        // such as a limit reached are all acceptable, and only a crash fails the
                        // test.
                        pcre_exec((const pcre *)code.data, &extra, s, (int)strlen(s), 0, options, ov, 30);
                        runs++;
                    }
                }
            }
        }
    }
    printf("accepted %d damaged patterns, %d runs\n", accepted, runs);
    EXPECT_GT(accepted, 0);  // some damages only change characters, which is harmless
    // Together with the count before it, this shows that patterns really went through pcre_exec
    // and the loop did not pass by refusing everything.
    EXPECT_GT(runs, 0);
}

}  // namespace
