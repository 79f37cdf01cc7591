// The hooked functions of a pack: parsing and their three info bytes.
#include <gtest/gtest.h>

#include "pack_source.h"

namespace {

// Covers the way from a pack's functions section to Function records: parse_functions reads the
// entries, function_key gives each name the form under which it is stored and compared, and info()
// derives three bytes from the letter and flags. The info test fills a Function directly, so it
// does not depend on parsing. The refusal tests compare error texts, and for parse_functions also
// the place in the source.
TEST(FunctionInfo, BytesFollowTheFlags)
{
    // The second byte is 'd' as soon as any flag is set, otherwise '0'. The third is '0', '@' or
    // 'P' when none, one or both of bit 0 and the mask 0x7de8 are hit: 0x2001 has bit 0 and also
    // 0x2000, which lies in the mask, so it gives "fdP".
    struct Case {
        const char *name;
        unsigned flags;
        const char info[4];
    } cases[] = {
        {"no flags", 0, "f00"},
        {"bit 0 only", 1, "fd@"},
        {"a bit of 0x7de8 only", 0x0008, "fd@"},
        {"both kinds", 0x2001, "fdP"},
        {"a bit outside both (0x2)", 0x2, "fd0"},
        {"0x8000 is outside 0x7de8", 0x8000, "fd0"},
        {"every bit", 0xffffffffu, "fdP"},
    };
    for (const Case &c : cases) {
        packer::Function f;
        f.letter = 'f';
        f.flags = c.flags;
        EXPECT_EQ(f.info(), std::string(c.info, 3)) << c.name;
    }
}

TEST(ParseFunctions, ReadsEntriesInOrder)
{
    YAML::Node root = YAML::Load(R"(
functions:
  - {name: fopen, letter: f, flags: 0x2001, param_flags: 6}
  - {name: eval, letter: e, marked: true}
)");
    std::vector<packer::Function> fs = packer::parse_functions(root);
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].name, "fopen");
    EXPECT_EQ(fs[0].letter, 'f');
    EXPECT_EQ(fs[0].flags, 0x2001u);
    EXPECT_EQ(fs[0].param_flags, 6);
    EXPECT_FALSE(fs[0].marked);
    EXPECT_EQ(fs[1].name, "eval");
    EXPECT_EQ(fs[1].flags, 0u);
    // An omitted param_flags reads as -1, which keeps it distinct from a written 0.
    EXPECT_EQ(fs[1].param_flags, -1);
    EXPECT_TRUE(fs[1].marked);
    // A source without a functions section gives an empty list, not an error.
    EXPECT_TRUE(packer::parse_functions(YAML::Load("rules: []")).empty());
}

TEST(ParseFunctions, RefusesBadEntriesWithTheirPlace)
{
    // An unknown field is placed at its key and a bad value at the value itself: on the same kind
    // of line, "flag" is reported at column 26 but "ten" at column 33.
    struct Case {
        const char *name;
        const char *source;
        const char *message;  // expected start of the error
    } cases[] = {
        {"not a list", "functions: {name: x}", "1:12: functions must be a list"},
        {"missing name", "functions:\n  - {letter: f}", "2:5: function: \"name\" is missing"},
        {"long letter", "functions:\n  - {name: a, letter: fg}", "2:23: function a: the letter must be one character"},
        {"bar letter", "functions:\n  - {name: a, letter: '|'}", "2:23: function a: the letter"},
        {"twice", "functions:\n  - {name: a, letter: f}\n  - {name: a, letter: g}", "3:12: function \"a\" is listed twice"},
        {"unknown field", "functions:\n  - {name: a, letter: f, flag: 1}", "2:26: function: unknown field \"flag\""},
        {"bad number", "functions:\n  - {name: a, letter: f, flags: ten}", "2:33: function flags must be a number"},
        {"negative", "functions:\n  - {name: a, letter: f, flags: -1}", "2:33: function flags must be between"},
    };
    for (const Case &c : cases) {
        try {
            packer::parse_functions(YAML::Load(c.source));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const packer::SourceError &e) {
            // Searching backwards from position 0 can match only at the start, so the place must
            // open the message; the text after the expected part is free.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

// Methods are kept as PHP looks them up (lower case, no leading backslash); functions as written.
TEST(FunctionKey, MethodsInLowerCaseFunctionsAsWritten)
{
    struct Case {
        const char *written, *key;
    } cases[] = {
        {"fopen", "fopen"},
        {"FOPEN", "FOPEN"},
        {"SplFileObject::fwrite", "splfileobject::fwrite"},
        {"SPLFILEOBJECT::__construct", "splfileobject::__construct"},
        {"\\ZipArchive::extractTo", "ziparchive::extractto"},
        {"Vendor\\Pkg\\Cls::run2", "vendor\\pkg\\cls::run2"},
        {"_a::_b", "_a::_b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(packer::function_key(YAML::Node(), c.written), c.key) << c.written;
    // After C++ escaping, the names with backslashes hold an empty namespace part, a namespace
    // with no class after it, and a lone leading backslash with no class.
    const char *refused[] = {"::fwrite", "SplFileObject::", "A::b::c", "1A::b", "A::1b", "A::b-c", "A\\\\B::c",
                             "A\\::b", "\\::b", "A :: b", "A::b()"};
    for (const char *name : refused) {
        try {
            packer::function_key(YAML::Node(), name);
            ADD_FAILURE() << name << ": accepted";
        } catch (const packer::SourceError &e) {
            EXPECT_NE(std::string(e.what()).find("is not a method name"), std::string::npos) << name << ": " << e.what();
        }
    }
}

TEST(ParseFunctions, AMethodInTwoCasesIsListedTwice)
{
    // Both names reduce to the same key once the case and the leading backslash are gone, so the
    // duplicate is found on the key, and the error shows the key instead of the name as written.
    YAML::Node root = YAML::Load("functions:\n  - {name: SplFileObject::fwrite, letter: w}\n"
                                 "  - {name: '\\splfileobject::FWRITE', letter: v}\n");
    try {
        packer::parse_functions(root);
        ADD_FAILURE() << "accepted";
    } catch (const packer::SourceError &e) {
        EXPECT_EQ(std::string(e.what()).rfind("3:12: function \"splfileobject::fwrite\" is listed twice", 0), 0u) << e.what();
    }
    std::vector<packer::Function> fs =
        packer::parse_functions(YAML::Load("functions: [{name: 'SplFileInfo::openFile', letter: o}]"));
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].name, "splfileinfo::openfile");
}

}  // namespace
