// Script rules: the index and the per-script rule files, read back through both dump readers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "rules/rules_file.h"
#include "rules/rules_source.h"
#include "rules_walk.h"
#include "test_support.h"

using rwt::RegionView;

namespace {

// The index covers the kinds of value the tests look up: two paths sharing one set, a null that
// names no set, and a set that is an empty list. Null and empty stay distinct: null leaves a null
// pointer in the index, while the empty set gets a rule file of its own.
const char kSource[] = R"(
script_rules:
  index:
    "*": everywhere
    /var/www/a.php: only-a
    /var/www/b.php: only-a
    /var/www/none.php: null
    /var/www/empty.php: nothing
  sets:
    everywhere:
      - {id: 1, message: first, subject: 'x\|'}
      - {id: 2, message: second, subject: {prefix: "e|"}, level: 4}
    only-a:
      - {id: 3, message: third, subject: {first: m}, script: {suffix: a.php}}
    nothing: []
)";

// Owns one restored region together with the function that frees it, since the two dump readers
// need different ones. load hands it out in a unique_ptr, so the region is released when the
// test's pointer goes away.
struct Region {
    void *mem = nullptr;
    void (*release)(void *) = nullptr;
    Region(const std::string &plain, const std::string &mmap)
    {
        if (!mmap.empty()) {
            // This reader reports through release how its memory must be given back; the plain
            // branch has no such output and sets free itself.
            mem = brp_restore_mmap_dump(mmap.c_str(), &release);
        } else {
            mem = brp_restore_dump(plain.c_str(), (unsigned char)(ZARN_DUMP_SCRAMBLE_KEY));
            release = free;
        }
    }
    ~Region()
    {
        if (mem)
            release(mem);
    }
    const uint8_t *root() const { return static_cast<const uint8_t *>(brp_get_pointer_with_number(mem, 0)); }
};

class ScriptRules : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        YAML::Node root = YAML::Load(kSource);
        packer::write_script_rules(packer::parse_script_rules(root), dir.path(), true);
    }
    // The region of a file of the directory: the plain dump, or with the mmap parameter the
    // mmap dump beside it.
    std::unique_ptr<Region> load(const std::string &plain, const std::string &mmap)
    {
        auto r = std::make_unique<Region>(dir / plain, GetParam() ? dir / mmap : "");
        // ASSERT_NE cannot be used in a function that returns a value, so a failed restore is only
        // recorded here and each caller asserts on mem before using the region.
        EXPECT_NE(r->mem, nullptr) << plain;
        return r;
    }
    zt::TempDir dir;
};

TEST_P(ScriptRules, IndexNamesTheRuleFiles)
{
    auto idx = load("autorules.slist", "autorules.slistdump");
    ASSERT_NE(idx->mem, nullptr);
    RegionView v(idx->mem);
    const uint8_t *m = idx->root();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(v.inside(m, 32));
    auto base_of = [&](const char *key) -> std::string {
        // The lookup gives the address of the value slot, not the text: no slot means the key is
        // absent, and a slot holding a null pointer reads as "<null>".
        const uint8_t *val = static_cast<const uint8_t *>(map_get_(rwt::as_map(m), key));
        if (!val)
            return "<absent>";
        return v.text(val, 0);
    };
    EXPECT_EQ(base_of("*"), "everywhere");
    EXPECT_EQ(base_of("/var/www/a.php"), "only-a");
    EXPECT_EQ(base_of("/var/www/b.php"), "only-a");
    EXPECT_EQ(base_of("/var/www/none.php"), "<null>") << "a key without rules holds a null pointer";
    EXPECT_EQ(base_of("/var/www/empty.php"), "nothing");
    // The "*" entry is an ordinary key here: an unlisted path does not fall back to it.
    EXPECT_EQ(base_of("/var/www/other.php"), "<absent>");
}

TEST_P(ScriptRules, RuleFilesHoldTheListInOrder)
{
    auto set = load("everywhere.srule", "everywhere.sruledump");
    ASSERT_NE(set->mem, nullptr);
    RegionView v(set->mem);
    const uint8_t *r = set->root();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(load_u64(r), 1u);
    EXPECT_EQ(v.text(r, 0x08), "first");
    // The first subject was given as a plain string, so it is a compiled pattern at 0x18; x\|
    // matches the first two bytes of "x|e|".
    EXPECT_GT(rwt::crx_exec(v, r + 0x18, "x|e|", rwt::kSubjectOpts), 0);
    // 0x1a8 links a rule to the next and is null on the last, so following it once from rule 1
    // must reach rule 2.
    const uint8_t *r2 = v.ptr(r, 0x1a8);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(load_u64(r2), 2u);
    EXPECT_EQ(load_i32(r2 + 0x1c8), 1);
    EXPECT_EQ(v.text(r2, 0x1b8), "e|");
    EXPECT_EQ(load_i32(r2 + 0x144), 4);
    EXPECT_EQ(v.ptr(r2, 0x1a8), nullptr);

    auto a = load("only-a.srule", "only-a.sruledump");
    ASSERT_NE(a->mem, nullptr);
    RegionView va(a->mem);
    const uint8_t *r3 = a->root();
    ASSERT_NE(r3, nullptr);
    EXPECT_EQ(load_u64(r3), 3u);
    EXPECT_EQ(r3[0x1b4], 'm');
    EXPECT_EQ(va.text(r3, 0x108), "a.php");
    EXPECT_EQ(va.ptr(r3, 0x1a8), nullptr);
}

// An empty set is a valid region whose numbered pointer 0 is unset: the reader then treats
// the key as having no rules.
TEST_P(ScriptRules, EmptySetHasNoPointerZero)
{
    auto e = load("nothing.srule", "nothing.sruledump");
    ASSERT_NE(e->mem, nullptr);
    EXPECT_GT(brp_get_region_size(e->mem), 0u);
    EXPECT_EQ(e->root(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothDumps, ScriptRules, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "mmap" : "plain"; });

TEST(ScriptRulesSource, ErrorsNameThePlace)
{
    // Each message starts with the line and column of the offending node, counted from 1. For the
    // unknown set, the second line is "  index: {'*': missing}", where missing begins at column
    // 16, hence 2:16.
    struct Case {
        const char *name;
        const char *source;
        const char *message;
    } cases[] = {
        {"unknown set", "script_rules:\n  index: {'*': missing}", "2:16: script rules index: \"*\" names the unknown set"},
        {"path in set name", "script_rules:\n  sets:\n    ../evil: []", "3:5: script rule set name \"../evil\" must be a plain"},
        {"dot set name", "script_rules:\n  sets:\n    '..': []", "3:5: script rule set name \"..\""},
        {"rule without id", "script_rules:\n  sets:\n    s:\n      - {message: m, subject: x}", "4:9: script rule: \"id\""},
        // Script rules are tried on calls only: a request-init one without a subject could never fire.
        {"request-init script rule", "script_rules:\n  sets:\n    s:\n      - {id: 1, message: m, flags: [request_init]}",
         "4:9: script rule 1: \"subject\" is missing"},
        {"unknown key", "script_rules:\n  indexes: {}", "2:3: script_rules: unknown field \"indexes\""},
    };
    for (const Case &c : cases) {
        try {
            packer::parse_script_rules(YAML::Load(c.source));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const packer::SourceError &e) {
            // rfind with position 0 can only match at the start, so message is a required prefix
            // and the table may leave off the rest of the text.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

}  // namespace
