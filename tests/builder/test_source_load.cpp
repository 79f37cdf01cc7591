// Reading a pack source with its rules list item by item gives what one tree gives: the same
// files, and the same errors at the same places; sources that cannot be sliced safely are read
// as one tree.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pack.h"
#include "source_load.h"
#include "test_support.h"

namespace {

// Packs the same source text along two paths and compares what comes out: YAML::Load makes one
// tree, load_pack_source_text may cut the rules list into items, and write_pack takes either. The
// helper build runs one path and returns the rules file or the text of the exception, so successes
// and failures are compared in the same way. A non-empty rule_items shows that the list was really
// cut, without which both sides could be the same one-tree reading. The last test adds a set of
// sections to keep and checks that leaving out the others changes nothing in the files.
const std::string kOpts = "/usr/share/zarn-php-opts/";

const char kHead[] = "functions:\n  - {name: eval, letter: e}\n  - {name: system, letter: x}\n";

// When the build throws, error has the message and rules stays empty; otherwise error is empty.
struct Built {
    std::string rules, error;
};

Built build(const std::string &text, bool sliced, const zt::TempDir &d, const std::string &name)
{
    packer::PackOptions o;
    // Callers pass a new name for each build, so a rules file left by one cannot be read as the
    // output of another.
    o.outroot = d / name;
    o.mmap = false;
    o.only = {"rules"};
    Built b;
    try {
        if (sliced)
            packer::write_pack(packer::load_pack_source_text(text), o);
        else
            packer::write_pack(YAML::Load(text), o);
        // Read inside the try block, so it is reached only when write_pack did not throw.
        b.rules = zt::read_file(o.outroot + kOpts + ".rules");
    } catch (const std::exception &e) {
        // YAML::Exception derives from std::exception, so syntax errors and the packer's own
        // errors both end up here as text.
        b.error = e.what();
    }
    return b;
}

struct Case {
    const char *name;
    std::string body;
    bool sliced;  // the rules list is read item by item
};

TEST(PackSource, ItemByItemGivesTheSameFilesAsOneTree)
{
    // Anchors and aliases outside the list leave the slicing on, but one inside an item turns it
    // off: an alias can be resolved only in a document that also holds its anchor, and an item
    // parsed alone would not. Flow lists and a dash alone on its line are read as one tree too.
    const Case cases[] = {
        {"block list, rules last",
         "rules:\n  - id: 1\n    message: one\n    subject: 'e\\|'\n  - {id: 2, message: two, subject: 'x\\|',\n"
         "     args: {regex: 'wget\\s'}}\n",
         true},
        {"comments, blank lines, a later section",
         "# head\nrules:\n# before\n  - id: 1   # trailing\n    message: \"one: \\\"q\\\"\"\n    subject: 'e\\|'\n\n"
         "# between\n  - id: 2\n    message: |\n      two\n      lines\n    subject: {first: x}\n"
         "groups:\n  - {id: 5, name: g, rules: [2, 1]}\n",
         true},
        {"items at the key's column", "rules:\n- id: 1\n  message: m\n  subject: 'e\\|'\n- id: 2\n  message: n\n  subject: 'x\\|'\n",
         true},
        {"flow list", "rules: [{id: 1, message: m, subject: 'e\\|'}, {id: 2, message: n, subject: 'x\\|'}]\n", false},
        {"anchors and aliases",
         "rules:\n  - &r {id: 1, message: m, subject: 'e\\|'}\n  - {id: 2, message: n, subject: 'x\\|'}\n", false},
        {"item on the line after its dash", "rules:\n  -\n    id: 1\n    message: m\n    subject: 'e\\|'\n", false},
        {"no rules list", "groups: []\n", false},
        {"anchors outside the list",
         "letters: &l {e: eval}\nrules:\n  - {id: 1, message: m, subject: 'e\\|'}\nmarked_functions: [popen]\n"
         "targets: &t [/wp-config.php]\ndomains: *t\n",
         true},
        {"an alias in the list to an anchor before it",
         "targets: &t [/a.php]\nrules:\n  - {id: 1, message: m, subject: 'e\\|', param_set: *t}\n", false},
    };
    zt::TempDir d;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string(kHead) + c.body;
        packer::PackSource src = packer::load_pack_source_text(text);
        // An empty rule_items means the source was read as one tree, which is also the expected
        // result when there is no rules list at all.
        EXPECT_EQ(!src.rule_items.empty(), c.sliced);
        Built tree = build(text, false, d, "t" + std::to_string(n));
        Built items = build(text, true, d, "i" + std::to_string(n));
        n++;
        EXPECT_EQ(tree.error, "");
        EXPECT_EQ(items.error, "");
        // Without this, two empty strings would pass the comparison below.
        EXPECT_FALSE(tree.rules.empty());
        EXPECT_EQ(items.rules, tree.rules);
    }
}

TEST(PackSource, TheExamplePackIsReadItemByItemToTheSameFiles)
{
    std::string text = zt::read_file(std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml");
    // Should the example gain something that stops the slicing, such as an anchor on a rule, the
    // comparison below would set one tree against another and prove nothing.
    EXPECT_FALSE(packer::load_pack_source_text(text).rule_items.empty());
    zt::TempDir d;
    Built tree = build(text, false, d, "tree");
    Built items = build(text, true, d, "items");
    ASSERT_EQ(tree.error, "");
    // items.error is not checked by itself: a failed build leaves items.rules empty, which shows
    // up here as a difference.
    EXPECT_EQ(items.rules, tree.rules);
}

TEST(PackSource, ErrorsInItemsKeepTheirPlaceInTheFile)
{
    const struct {
        const char *name;
        std::string body;
        const char *expected;  // the start of the message
    } cases[] = {
        {"bad pattern in the third item",
         "rules:\n  - {id: 1, message: m, subject: 'e\\|'}\n  - {id: 2, message: m, subject: 'e\\|'}\n"
         "  - id: 3\n    message: m\n    subject: 'e\\|'\n    args: {regex: 'a(b'}\n",
         "10:19: pattern \"a(b\" does not compile"},
        {"an id defined twice",
         "rules:\n  - {id: 1, message: m, subject: 'e\\|'}\n  - id: 2\n    message: m\n    subject: 'x\\|'\n"
         "  - {id: 1, message: m, subject: 'x\\|'}\n",
         "9:10: rule 1 is defined twice (first at line 5)"},
        {"unknown field", "rules:\n  - {id: 1, message: m, subject: 'e\\|'}\n  - id: 2\n    mesage: m\n", "7:5: "},
        {"function not hooked",
         "rules:\n  - id: 1\n    message: m\n    subject: 'e\\|'\n    functions: [eval, sytem]\n",
         "8:16: rule 1: function \"sytem\" is not in functions:"},
        {"a group naming a missing rule, after the list",
         "rules:\n  - {id: 1, message: m, subject: 'e\\|'}\ngroups:\n  - {id: 4, name: g, rules: [1, 9]}\n",
         "7:33: group 4: no rule with id 9"},
    };
    zt::TempDir d;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string(kHead) + c.body;
        // Makes sure the error below comes from the item by item reading, where positions inside
        // an item have to be carried back to the whole file.
        ASSERT_FALSE(packer::load_pack_source_text(text).rule_items.empty());
        Built tree = build(text, false, d, "t" + std::to_string(n));
        Built items = build(text, true, d, "i" + std::to_string(n));
        n++;
        // rfind with position 0 can match only at the very start, so this tests for a prefix. The
        // rest of the message is left open here.
        EXPECT_EQ(tree.error.rfind(c.expected, 0), 0u) << tree.error;
        // The full texts must agree, the position and anything after the expected prefix included.
        EXPECT_EQ(items.error, tree.error);
    }
}

TEST(PackSource, SyntaxErrorsAreReportedAtTheirPlace)
{
    // The bracket opened in the second item is never closed, so the text fails as YAML before any
    // rule is looked at.
    std::string text = std::string(kHead) + "rules:\n  - {id: 1, message: m, subject: 'e\\|'}\n  - {id: 2, message: [\n";
    try {
        packer::load_pack_source_text(text);
        FAIL() << "accepted";
    } catch (const YAML::Exception &e) {
        // The second load runs inside the handler of the first so that both exceptions are in
        // scope for the comparison of their marks.
        try {
            YAML::Load(text);
            FAIL() << "one tree accepted";
        } catch (const YAML::Exception &f) {
            EXPECT_EQ(e.mark.line, f.mark.line);
            EXPECT_EQ(e.mark.column, f.mark.column);
        }
    }
}

}  // namespace

namespace {

// With some kinds only, the other sections are left out of the tree: the files are the same,
// and a misspelt section is still refused.
TEST(PackSource, SectionsOfOtherKindsAreLeftOutButTheirKeysAreChecked)
{
    const std::string rules = "rules:\n  - {id: 1, message: m, subject: 'e\\|'}\n";
    const std::string pd = "pd_database:\n  signature: 3\n  databases:\n    d:\n      - {match: 'x', bit: 20}\n";
    const struct {
        const char *name;
        std::string text;
        std::set<std::string> kinds;
        // Looked for anywhere in the message, unlike the prefixes of the test above.
        const char *error;  // "" when it builds
    } cases[] = {
        {"pd after the rules", std::string(kHead) + rules + pd, {"rules"}, ""},
        {"pd before the rules", std::string(kHead) + pd + rules, {"rules"}, ""},
        {"a flow value", std::string(kHead) + "marks: [/a.php, /b.php]\n" + rules, {"rules"}, ""},
        {"a misspelt section", std::string(kHead) + rules + "pd_databse:\n  signature: 3\n", {"rules"},
         "unknown field \"pd_databse\""},
        {"the kind's own section kept", std::string(kHead) + rules + "marks: [/a.php]\n", {"marks"}, ""},
        {"an anchor in a left-out section named by a kept one",
         std::string(kHead) + "x-texts:\n  upload: &up 'u\\|'\n" + "rules:\n  - {id: 1, message: m, subject: *up}\n" + pd,
         {"rules"}, ""},
    };
    zt::TempDir d;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Made from the same kinds that go into o.only, so the sections kept are those meant for
        // the files being written.
        std::set<std::string> keep = packer::sections_read(c.kinds);
        packer::PackOptions o;
        o.mmap = false;
        o.only = c.kinds;
        std::string left_out, whole;
        for (bool skip : {true, false}) {
            // The reduced tree writes to s0, s1 and so on, the whole one to w0, w1, so neither
            // finds the other's files.
            o.outroot = d / ((skip ? "s" : "w") + std::to_string(n));
            std::string error;
            try {
                if (skip)
                    packer::write_pack(packer::load_pack_source_text(c.text, &keep), o);
                else
                    packer::write_pack(YAML::Load(c.text), o);
            } catch (const std::exception &e) {
                error = e.what();
            }
            if (*c.error)
                EXPECT_NE(error.find(c.error), std::string::npos) << error;
            else
                EXPECT_EQ(error, "");
            // One sign each for .rules and /marks, + when the file exists: "+-" stands for a rules
            // file alone. The content of .rules follows when it was asked for and the case should
            // build, so both the set of files and the bytes are compared.
            std::string files;
            for (const std::string &f : {kOpts + ".rules", std::string("/marks")})
                files += zt::file_exists(o.outroot + f) ? "+" : "-";
            if (c.kinds.count("rules") && !*c.error)
                files += zt::read_file(o.outroot + kOpts + ".rules");
            (skip ? left_out : whole) = files;
        }
        n++;
        EXPECT_EQ(left_out, whole);
    }
    // The left-out section really is not in the tree.
    std::set<std::string> keep = packer::sections_read({"rules"});
    packer::PackSource src = packer::load_pack_source_text(std::string(kHead) + rules + pd, &keep);
    // The test is for null and not for a missing key: yaml-cpp returns an undefined node for a key
    // that is not there, and IsNull is false for it. The key therefore stays in the tree with its
    // value dropped.
    EXPECT_TRUE(src.root["pd_database"].IsNull());
    EXPECT_TRUE(src.root["functions"].IsSequence());
}

}  // namespace
