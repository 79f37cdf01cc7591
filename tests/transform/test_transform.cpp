// The text transformations against the behaviour their definitions give, case by case: each
// row is an input, the transformation and the text it must become.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/detect/transform.h"

namespace {

std::string run(int id, const std::string &in)
{
    // A guard after the bound: a transformation that writes past it fails the check below.
    size_t max = zarn_transform_out_max(id, in.size());
    std::string out(max + 16, '\x5a');
    size_t n = zarn_transform_apply(id, in.data(), in.size(), out.data());
    EXPECT_LE(n, max) << zarn_transform_name(id);
    EXPECT_EQ(out.substr(max), std::string(16, '\x5a')) << zarn_transform_name(id) << " wrote past its bound";
    return out.substr(0, n);
}

struct Case {
    const char *name;
    const char *transform;
    std::string in;
    std::string out;
};

const std::vector<Case> kCases = {
    // lowercase: every character to lower case in the C locale.
    {"lowercase mixed", "lowercase", "XP_CmdShell", "xp_cmdshell"},
    {"lowercase keeps bytes above ASCII", "lowercase", "\xC3\x89T\xC9", "\xC3\x89t\xC9"},

    // urlDecode: %HH and '+'; invalid encodings are not converted.
    {"urlDecode hex", "urlDecode", "%41%2f%2F", "A//"},
    {"urlDecode plus", "urlDecode", "a+b", "a b"},
    {"urlDecode non-hex digits", "urlDecode", "%zz%4g", "%zz%4g"},
    {"urlDecode cut at the end", "urlDecode", "ab%4", "ab%4"},
    {"urlDecode lone percent", "urlDecode", "100%", "100%"},
    {"urlDecode leaves %u", "urlDecode", "%u0041", "%u0041"},

    // urlDecodeUni: urlDecode and %uHHHH; full-width ASCII (FF01-FF5E) gives its ASCII
    // character, any other code only its lower byte.
    {"urlDecodeUni %u", "urlDecodeUni", "%u0041%U0062", "Ab"},
    {"urlDecodeUni full width", "urlDecodeUni", "%uFF21%uff0f", "A/"},
    {"urlDecodeUni lower byte only", "urlDecodeUni", "%u2215%u002e", std::string("\x15.")},
    {"urlDecodeUni invalid %u kept", "urlDecodeUni", "%u00zz", "%u00zz"},
    {"urlDecodeUni short %u kept", "urlDecodeUni", "%u004", "%u004"},
    {"urlDecodeUni still %HH and +", "urlDecodeUni", "%2e%2e%2f+x", "../ x"},

    // cmdLine: the manual's evasions all become the same command.
    {"cmdLine caret", "cmdLine", "c^ommand /c dir", "command/c dir"},
    {"cmdLine double quotes", "cmdLine", "\"command\" /c dir", "command/c dir"},
    {"cmdLine comma", "cmdLine", "command,/c dir", "command/c dir"},
    {"cmdLine backslash", "cmdLine", "c\\at /etc/passwd", "cat/etc/passwd"},
    {"cmdLine single quotes", "cmdLine", "w'h'o'am'i", "whoami"},
    {"cmdLine semicolons and runs of space", "cmdLine", "ls;\t\r\n  id", "ls id"},
    {"cmdLine space before parenthesis", "cmdLine", "system  (\"ID\")", "system(id)"},
    {"cmdLine lower-cases", "cmdLine", "CAT /ETC/PASSWD", "cat/etc/passwd"},

    // compressWhitespace: 0x20, \f, \t, \n, \r, \v and 0xa0 to spaces, runs to one.
    {"compressWhitespace", "compressWhitespace", "a \f\t\n\r\v\xA0" "b  c", "a b c"},
    {"compressWhitespace single", "compressWhitespace", "a\tb", "a b"},

    // removeWhitespace: all white space goes.
    {"removeWhitespace", "removeWhitespace", " a \t\nb\xA0" "c ", "abc"},

    // removeNulls / replaceNulls.
    {"removeNulls", "removeNulls", std::string("a\0b\0\0c", 6), "abc"},
    {"replaceNulls", "replaceNulls", std::string("a\0b", 3), "a b"},

    // htmlEntityDecode: &#xHH and &#xHH; &#DDD and &#DDD; &quot; &nbsp; &lt; &gt; (each with
    // or without the semicolon) and &amp;; one entity always becomes one byte.
    {"htmlEntityDecode hex", "htmlEntityDecode", "&#x41;&#x42", "AB"},
    {"htmlEntityDecode decimal", "htmlEntityDecode", "&#65;&#66", "AB"},
    {"htmlEntityDecode named", "htmlEntityDecode", "&quot;&quot&lt;&lt&gt;&gt&amp;", "\"\"<<>>&"},
    {"htmlEntityDecode nbsp", "htmlEntityDecode", "a&nbsp;b&nbsp c", "a\xA0" "b\xA0" " c"},
    {"htmlEntityDecode name runs to the last letter", "htmlEntityDecode", "&nbspc&ltx", "&nbspc&ltx"},
    {"htmlEntityDecode one byte", "htmlEntityDecode", "&#x263A;&#321;", "\x3A\x41"},
    {"htmlEntityDecode unknown name kept", "htmlEntityDecode", "&copy;&", "&copy;&"},
    {"htmlEntityDecode no digits kept", "htmlEntityDecode", "&#;&#x;", "&#;&#x;"},
    {"htmlEntityDecode case of names", "htmlEntityDecode", "&LT;&Gt;", "<>"},

    // normalizePath: multiple slashes, self-references and back-references go, except a
    // back-reference at the beginning of the input.
    {"normalizePath slashes", "normalizePath", "/a//b///c", "/a/b/c"},
    {"normalizePath self-reference", "normalizePath", "/a/./b/.", "/a/b"},
    {"normalizePath back-reference", "normalizePath", "/a/b/../c", "/a/c"},
    {"normalizePath leading back-references stay", "normalizePath", "../../etc/passwd", "../../etc/passwd"},
    {"normalizePath traversal after a segment", "normalizePath", "a/../../etc/passwd", "../etc/passwd"},
    {"normalizePath no climb above the root", "normalizePath", "/../../etc/./passwd", "/etc/passwd"},
    {"normalizePath keeps a trailing slash", "normalizePath", "/a/b/", "/a/b/"},
    {"normalizePath leading self-reference", "normalizePath", "./a", "a"},
    {"normalizePath backslash untouched", "normalizePath", "a\\..\\b", "a\\..\\b"},

    // normalizePathWin: the same after backslashes become forward slashes.
    {"normalizePathWin", "normalizePathWin", "C:\\a\\..\\b\\\\c", "C:/b/c"},
    {"normalizePathWin mixed", "normalizePathWin", "\\x/.\\y", "/x/y"},

    // utf8toUnicode: UTF-8 sequences to %uHHHH.
    {"utf8toUnicode two bytes", "utf8toUnicode", "caf\xC3\xA9", "caf%u00e9"},
    {"utf8toUnicode three bytes", "utf8toUnicode", "\xE2\x88\x95", "%u2215"},
    {"utf8toUnicode four bytes", "utf8toUnicode", "\xF0\x9F\x98\x80", "%u1f600"},
    {"utf8toUnicode overlong dot", "utf8toUnicode", "\xC0\xAE\xC0\xAE/", "%u002e%u002e/"},
    {"utf8toUnicode broken sequence kept", "utf8toUnicode", "\xC3(\xE2\x88", "\xC3(\xE2\x88"},
    {"utf8toUnicode ASCII kept", "utf8toUnicode", "plain", "plain"},

    // replaceComments: each C comment to one space; unterminated too; a lone */ stays.
    {"replaceComments", "replaceComments", "a/* x */b/**/c", "a b c"},
    {"replaceComments unterminated", "replaceComments", "a/* x", "a "},
    {"replaceComments lone end", "replaceComments", "a */ b", "a */ b"},

    // escapeSeqDecode: \a \b \f \n \r \t \v \\ \? \' \" \xHH \0OOO; invalid ones are kept.
    {"escapeSeqDecode letters", "escapeSeqDecode", "\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
    {"escapeSeqDecode punctuation", "escapeSeqDecode", "\\\\\\?\\'\\\"", "\\?'\""},
    {"escapeSeqDecode hex", "escapeSeqDecode", "\\x41\\x4a", "AJ"},
    // Octal escapes take at most three digits, as in C: \0101 is \010 then "1".
    {"escapeSeqDecode octal", "escapeSeqDecode", "\\101\\7\\0101", "A\x07\b1"},
    {"escapeSeqDecode invalid kept", "escapeSeqDecode", "\\q\\xZZ\\", "\\q\\xZZ\\"},
};

TEST(Transform, Definitions)
{
    for (const Case &c : kCases) {
        int id = zarn_transform_from_name(c.transform);
        ASSERT_NE(id, ZARN_T_NONE) << c.name;
        EXPECT_EQ(run(id, c.in), c.out) << c.name;
    }
}

TEST(Transform, EmptyInputGivesEmptyOutput)
{
    for (int id = 1; id < ZARN_T_COUNT; id++)
        EXPECT_EQ(run(id, ""), "") << zarn_transform_name(id);
}

// The bound holds for the worst inputs of each transformation, and every byte value passes
// through without reading beyond the input (ASan sees a read past the exact-size copy).
TEST(Transform, BoundsOnHostileInputs)
{
    std::vector<std::string> inputs = {
        std::string(300, '\xC3') + "\xA9",
        std::string("\xDF\xBF\xDF\xBF\xDF\xBF"),
        std::string("%u%u%uF%uFF%uFFF%"),
        std::string("&#x&#&;&#99999999999999999999999999;"),
        std::string("\\x\\0\\\\\\"),
        std::string("/*/*/*"),
        std::string("../../..//./.\\..\\"),
    };
    std::string all;
    for (int b = 0; b < 256; b++)
        all += (char)b;
    inputs.push_back(all);
    for (int id = 1; id < ZARN_T_COUNT; id++) {
        for (const std::string &in : inputs) {
            std::vector<char> exact(in.begin(), in.end());
            size_t max = zarn_transform_out_max(id, exact.size());
            std::vector<char> out(max + 1);
            size_t n = zarn_transform_apply(id, exact.data(), exact.size(), out.data());
            EXPECT_LE(n, max) << zarn_transform_name(id);
        }
    }
}

TEST(Transform, Names)
{
    for (int id = 1; id < ZARN_T_COUNT; id++)
        EXPECT_EQ(zarn_transform_from_name(zarn_transform_name(id)), id);
    EXPECT_EQ(zarn_transform_from_name("normalisePath"), ZARN_T_NORMALIZE_PATH);
    EXPECT_EQ(zarn_transform_from_name("normalisePathWin"), ZARN_T_NORMALIZE_PATH_WIN);
    for (const char *bad : {"none", "", "Lowercase", "base64Decode", "sha1"})
        EXPECT_EQ(zarn_transform_from_name(bad), ZARN_T_NONE) << bad;
    EXPECT_EQ(zarn_transform_from_name(nullptr), ZARN_T_NONE);
    EXPECT_EQ(zarn_transform_name(0), nullptr);
    EXPECT_EQ(zarn_transform_name(ZARN_T_COUNT), nullptr);
    EXPECT_EQ(zarn_transform_out_max(ZARN_T_COUNT, 10), 0u);
}

}  // namespace
