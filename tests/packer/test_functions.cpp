// The hooked functions of a pack: parsing and their three info bytes.
#include <gtest/gtest.h>

#include "pack_source.h"

namespace {

TEST(FunctionInfo, BytesFollowTheFlags)
{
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
    EXPECT_EQ(fs[1].param_flags, -1);
    EXPECT_TRUE(fs[1].marked);
    EXPECT_TRUE(packer::parse_functions(YAML::Load("rules: []")).empty());
}

TEST(ParseFunctions, RefusesBadEntriesWithTheirPlace)
{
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
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

}  // namespace
