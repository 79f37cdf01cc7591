// Rules whitelist files read back field by field, versions 3 and 4.
#include "pd/whitelist.h"

#include "pack_source.h"
#include "test_support.h"

#include "core/foundation/loadstore.h"

#include <gtest/gtest.h>

using namespace packer::pd;

namespace {

// Checks the bytes of rules whitelist files, whether written from YAML by write_rules_whitelist or
// built from a Whitelist value by build_rules_whitelist. Version 3 entries have a fixed size and
// are read at computed offsets, while version 4 entries vary in length, so read_v4 walks them from
// the first. The two layout tests share kEntries and put their own version line in front of it.
// The last two tests cover refusals: the struct builder stores odd entries as long as they fit,
// while the YAML path rejects them with a message and leaves no file.
const uint8_t *u8p(const std::string &s, size_t off = 0)
{
    return reinterpret_cast<const uint8_t *>(s.data()) + off;
}

// One decoded version 4 entry: the name without its stored NUL, and the ids in file order, zeros
// included.
struct V4Entry {
    std::string name;
    std::vector<uint32_t> ids;
};

// Walks a version-4 file as the reader does; fails the test on a cut entry. A final entry
// without ids is followed by one zero byte, too short to start an entry.
std::vector<V4Entry> read_v4(const std::string &f)
{
    std::vector<V4Entry> out;
    size_t r = 4;
    // Goes on only while three or more bytes remain. A lone padding byte ends the loop and is
    // checked afterwards.
    while (r + 2 < f.size()) {
        EXPECT_LE(r + 2, f.size());
        uint16_t l = load_u16(u8p(f, r));
        EXPECT_LE(r + 3 + l, f.size());
        EXPECT_EQ(f[r + 2 + l - 1], '\0') << "name not terminated";
        V4Entry e;
        e.name = std::string(f.data() + r + 2, l - 1);
        // Plain char may be signed; the cast keeps counts from 128 to 255 positive.
        uint8_t n = (uint8_t)f[r + 2 + l];
        EXPECT_LE(r + 3 + l + 4 * (size_t)n, f.size());
        for (size_t i = 0; i < n; ++i)
            e.ids.push_back(load_u32(u8p(f, r + 3 + l + 4 * i)));
        out.push_back(e);
        // Steps over the 2-byte length, the name, the 1-byte count and the ids. In the version 4
        // test the second entry starts at 12 with a 33-character name: l is 34, n sits at 48, the
        // ids at 49 and 53, and the next entry at 57.
        r += 3 + l + 4 * (size_t)n;
    }
    // A file without entries takes the second branch: it ends right after the version word, with
    // no padding.
    if (!out.empty() && out.back().ids.empty()) {
        EXPECT_EQ(r + 1, f.size());
        EXPECT_EQ(f.back(), '\0');
    } else {
        EXPECT_EQ(r, f.size());
    }
    return out;
}

// The list must stay last and keep this indentation, because the version 4 test appends a fourth
// entry to it.
const char *kEntries = R"(entries:
  - script: ""
    rules: [52001]
  - script: /var/www/site/wp-admin/update.php
    rules: [51001, 0x1e]
  - script: /var/www/site/tools/legacy.php
    rules: all
)";

TEST(RulesWhitelist, Version3FixedEntries)
{
    zt::TempDir dir;
    std::string path = dir / "rules_whitelist";
    packer::write_rules_whitelist(YAML::Load(std::string("application: shop\nversion: 3\n") + kEntries), path);
    std::string f = zt::read_file(path);
    // An entry is a zero word, a 4096-byte name field and 32 four-byte ids: 4 + 4096 + 128 = 4228.
    ASSERT_EQ(f.size(), 4u + 3 * 4228);
    EXPECT_EQ(load_u32(u8p(f)), 3u);
    struct Want {
        std::string name;
        std::vector<uint32_t> ids;
    } want[] = {
        {"", {52001}},
        {"/var/www/site/wp-admin/update.php", {51001, 30}},
        {"/var/www/site/tools/legacy.php", {}},  // 32 empty slots: every rule
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        size_t e = 4 + i * 4228;
        EXPECT_EQ(load_u32(u8p(f, e)), 0u);
        // Reading the name as a C string stops at its first NUL, so the loop below checks the rest
        // of the field.
        EXPECT_EQ(std::string(f.data() + e + 4), want[i].name);
        for (size_t b = e + 4 + want[i].name.size(); b < e + 4100; ++b)
            ASSERT_EQ(f[b], '\0') << "name field not zero-filled at " << b;
        for (size_t k = 0; k < 32; ++k)
            EXPECT_EQ(load_u32(u8p(f, e + 4100 + 4 * k)), k < want[i].ids.size() ? want[i].ids[k] : 0u) << k;
    }
}

TEST(RulesWhitelist, Version4VariableEntries)
{
    zt::TempDir dir;
    std::string path = dir / "applications/shop_rules_whitelist";
    packer::write_rules_whitelist(YAML::Load(std::string("version: 4\n") + kEntries +
                                             "  - script: /var/www/site/index.php\n    rules: []\n"),
                                  path);
    std::string f = zt::read_file(path);
    EXPECT_EQ(load_u32(u8p(f)), 4u);
    // The first entry, byte by byte: L = 1 (just the NUL), n = 1, one unaligned id.
    EXPECT_EQ(load_u16(u8p(f, 4)), 1u);
    EXPECT_EQ(f[6], '\0');
    EXPECT_EQ((uint8_t)f[7], 1u);
    EXPECT_EQ(load_u32(u8p(f, 8)), 52001u);
    std::vector<V4Entry> e = read_v4(f);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[1].name, "/var/www/site/wp-admin/update.php");
    EXPECT_EQ(e[1].ids, (std::vector<uint32_t>{51001, 30}));
    EXPECT_EQ(e[2].name, "/var/www/site/tools/legacy.php");
    EXPECT_EQ(e[2].ids, std::vector<uint32_t>{0});  // one id 0: every rule
    EXPECT_EQ(e[3].name, "/var/www/site/index.php");
    EXPECT_TRUE(e[3].ids.empty());  // n = 0: nothing whitelisted
}

TEST(RulesWhitelist, StructBuilderWritesUnusualEntriesAsGiven)
{
    // From YAML, an id of 0 or a repeated script is refused; here both are stored. The zero
    // between 7 and 9 keeps its slot, so 9 does not move up.
    Whitelist v3{3, {{"/a.php", {7, 0, 9}}, {"/a.php", {}}}};
    std::string f = build_rules_whitelist(v3);
    ASSERT_EQ(f.size(), 4u + 2 * 4228);
    EXPECT_EQ(load_u32(u8p(f, 4 + 4100)), 7u);
    EXPECT_EQ(load_u32(u8p(f, 4 + 4104)), 0u);
    EXPECT_EQ(load_u32(u8p(f, 4 + 4108)), 9u);
    EXPECT_EQ(std::string(f.data() + 4 + 4228 + 4), "/a.php");

    Whitelist v4{4, {{"", {0, 0}}}};
    EXPECT_EQ(read_v4(build_rules_whitelist(v4))[0].ids, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(build_rules_whitelist(Whitelist{4, {}}).size(), 4u);

    // The id and name rows go one past what the format holds: 32 slots, a one-byte count of at
    // most 255, and 4096 name bytes including the NUL.
    struct Bad {
        const char *name;
        Whitelist wl;
    } bad[] = {
        {"version 5", {5, {}}},
        {"33 ids in version 3", {3, {{"/a", std::vector<uint32_t>(33, 1)}}}},
        {"256 ids in version 4", {4, {{"/a", std::vector<uint32_t>(256, 1)}}}},
        {"name too long", {4, {{std::string(4096, 'a'), {1}}}}},
    };
    for (const Bad &b : bad)
        EXPECT_THROW(build_rules_whitelist(b.wl), packer::SourceError) << b.name;
    // The largest version 3 entry: 4095 characters plus the NUL fill the name field, and 32 ids
    // fill the slots.
    EXPECT_NO_THROW(build_rules_whitelist(Whitelist{3, {{std::string(4095, 'a'), std::vector<uint32_t>(32, 1)}}}));
}

TEST(RulesWhitelist, MalformedSourcesNameTheirPlace)
{
    struct Case {
        const char *name, *yaml, *expect;
    } cases[] = {
        {"no version", "entries: []\n", "'version' (3 or 4) is required"},
        {"version 5", "version: 5\n", "1:10: whitelist version must be between 3 and 4"},
        {"NUL in a number", "version: \"4\\0\"\n", "1:10: whitelist version must be a number"},
        {"NUL in a script", "version: 4\nentries:\n  - {script: \"/a\\0b\", rules: [1]}\n",
         "3:14: whitelist entry 1 script must not contain a NUL character"},
        {"unknown key", "version: 4\nfile: x\n", "2:1: whitelist: unknown field \"file\""},
        {"no script", "version: 4\nentries:\n  - rules: [1]\n", "3:5: whitelist entry 1: 'script' is required"},
        {"no rules", "version: 4\nentries:\n  - script: /a\n", "'rules' is required"},
        {"id 0", "version: 4\nentries:\n  - {script: /a, rules: [1, 0]}\n",
         "3:29: whitelist entry 1 rule id must be between 1 and"},
        {"v3 empty list", "version: 3\nentries:\n  - {script: /a, rules: []}\n", "write 'rules: all'"},
        {"v3 too many", "version: 3\nentries:\n  - script: /a\n    rules: [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33]\n",
         "at most 32 rule ids"},
        {"global all", "version: 4\nentries:\n  - {script: '', rules: all}\n", "the global entry cannot whitelist every rule"},
        {"twice", "version: 4\nentries:\n  - {script: /a, rules: [1]}\n  - {script: /a, rules: [2]}\n",
         "4:14: whitelist entry 2: script '/a' is listed twice"},
        {"rules a word", "version: 4\nentries:\n  - {script: /a, rules: some}\n", "must be a list"},
    };
    zt::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            packer::write_rules_whitelist(YAML::Load(c.yaml), dir / "wl");
            ADD_FAILURE() << "accepted";
        } catch (const packer::SourceError &e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
        // A source must be refused before its file appears. The cases share one directory, so a
        // file left by one would fail the later ones too.
        EXPECT_FALSE(zt::file_exists(dir / "wl"));
    }
}

}  // namespace
