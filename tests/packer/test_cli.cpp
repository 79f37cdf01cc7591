// zarn-pack as a process: files at their fixed paths under the output root, repeatable
// output, options, and errors with their place and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/loadstore.h"
#include "pack.h"
#include "test_support.h"
#include "zarn/brp.h"

namespace {

const std::string kOpts = "/usr/share/zarn-php-opts/";
const std::string kScript = kOpts + "phpolvane.compiled.rules/";
const std::string kExample = std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml";

zt::RunResult pack(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {ZARN_PACK};
    argv.insert(argv.end(), args.begin(), args.end());
    return zt::run(argv);
}

const char kSmall[] = R"(functions:
  - {name: eval, letter: e}
rules:
  - {id: 1, message: m, subject: 'e\|'}
groups:
  - {id: 1, name: g, rules: [1]}
script_rules:
  index: {"*": all}
  sets:
    all:
      - {id: 2, message: n, subject: {first: e}}
)";

TEST(ZarnPack, ExampleWritesEveryFileAtItsFixedPath)
{
    zt::TempDir out;
    zt::RunResult r = pack({kExample, out.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string &f : {kOpts + ".rules", kOpts + ".rulesdump", kScript + "autorules.slist",
                                 kScript + "autorules.slistdump", kScript + "everywhere.srule",
                                 kScript + "everywhere.sruledump", kScript + "contact-form.srule",
                                 kScript + "legacy-upload.sruledump", kOpts + ".rules.v2", kOpts + "rules_whitelist",
                                 kOpts + "applications/shop_rules_whitelist",
                                 std::string("/etc/sysconfig/tessark/malware-filters-admin-conf/pd-combined.txt")})
        EXPECT_TRUE(zt::file_exists(out / f)) << f;
    EXPECT_FALSE(std::filesystem::is_empty(out / "marks")) << "danger marks";

    // Both forms of the rules file, written by another process, load here with the same rules.
    void *plain = brp_restore_dump((out / (kOpts + ".rules")).c_str(), (unsigned char)(ZARN_DUMP_SCRAMBLE_KEY));
    ASSERT_NE(plain, nullptr);
    auto rule_ids = [](void *region) {
        std::vector<uint64_t> ids;
        const uint8_t *root = static_cast<const uint8_t *>(brp_get_pointer_with_number(region, 0));
        EXPECT_NE(root, nullptr);
        if (!root)
            return ids;
        EXPECT_EQ(load_u64(root + 0x938), 2026122001u);
        for (const uint8_t *rule = static_cast<const uint8_t *>(load_ptr(root + 0x60)); rule && ids.size() < 100;
             rule = static_cast<const uint8_t *>(load_ptr(rule + 0x1a8)))
            ids.push_back(load_u64(rule));
        return ids;
    };
    std::vector<uint64_t> ids = rule_ids(plain);
    EXPECT_EQ(ids.size(), 16u);
    EXPECT_EQ(ids.front(), 10001u);
    EXPECT_EQ(ids.back(), 120001u);
    void (*release)(void *) = nullptr;
    void *mapped = brp_restore_mmap_dump((out / (kOpts + ".rulesdump")).c_str(), &release);
    // The mapping needs the address it was made for; should this process happen to use it,
    // the loader falls back to the plain dump, and so does this check.
    if (mapped) {
        EXPECT_EQ(rule_ids(mapped), ids);
        release(mapped);
    }
    free(plain);
    EXPECT_FALSE(zt::file_exists(out / (kOpts + "sigs/PA_RULES_VERSION/.rules")));

    // A process maps the rules file and several script rule files at once: the addresses
    // their mmap dumps were made for must not overlap.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const std::string &f : {kOpts + ".rulesdump", kScript + "autorules.slistdump", kScript + "everywhere.sruledump",
                                 kScript + "contact-form.sruledump", kScript + "legacy-upload.sruledump"}) {
        std::string bytes = zt::read_file(out / f);
        ASSERT_GT(bytes.size(), 32u) << f;
        const auto *h = reinterpret_cast<const uint8_t *>(bytes.data());
        ASSERT_EQ(load_u32(h), 28u) << f;
        uint64_t start = load_u64(h + 8);
        ASSERT_NE(start, 0u) << f;
        for (const auto &other : ranges)
            EXPECT_TRUE(start + bytes.size() <= other.first || other.second <= start) << f << " overlaps another mmap dump";
        ranges.emplace_back(start, start + bytes.size());
    }
}

// The mmap dump holds the region already rebased for the address at which it was made; apart
// from that address, two runs give the same bytes.
void expect_same_mmap_dump(const std::string &rules, const std::string &m1, const std::string &m2)
{
    std::string a = zt::read_file(m1), b = zt::read_file(m2);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 32u);
    auto *pa = reinterpret_cast<uint8_t *>(a.data());
    auto *pb = reinterpret_cast<uint8_t *>(b.data());
    uint64_t base_a = load_u64(pa + 8) + 32, base_b = load_u64(pb + 8) + 32;
    // The relocation table of the plain dump lists the words that hold addresses.
    const auto *d = reinterpret_cast<const uint8_t *>(rules.data());
    uint64_t count = load_u64(d + 13);
    ASSERT_GE(rules.size(), 21 + 16 * count);
    for (uint64_t i = 0; i < count; i++) {
        uint64_t off = load_u64(d + 21 + 16 * i), target = load_u64(d + 29 + 16 * i);
        ASSERT_LE(32 + off + 8, a.size());
        EXPECT_EQ(load_u64(pa + 32 + off), base_a + target);
        EXPECT_EQ(load_u64(pb + 32 + off), base_b + target);
        store_u64(pa + 32 + off, 0);
        store_u64(pb + 32 + off, 0);
    }
    store_u64(pa + 8, 0);
    store_u64(pb + 8, 0);
    EXPECT_TRUE(a == b) << m1;
}

TEST(ZarnPack, SameSourceGivesTheSameFiles)
{
    zt::TempDir o1, o2;
    ASSERT_EQ(pack({kExample, o1.path()}).status, 0);
    ASSERT_EQ(pack({kExample, o2.path()}).status, 0);
    for (const std::string &f : {kOpts + ".rules", kScript + "autorules.slist", kScript + "everywhere.srule",
                                 kScript + "contact-form.srule", kScript + "legacy-upload.srule"})
        EXPECT_TRUE(zt::read_file(o1 / f) == zt::read_file(o2 / f)) << f;
    expect_same_mmap_dump(zt::read_file(o1 / (kOpts + ".rules")), o1 / (kOpts + ".rulesdump"),
                          o2 / (kOpts + ".rulesdump"));
    expect_same_mmap_dump(zt::read_file(o1 / (kScript + "everywhere.srule")), o1 / (kScript + "everywhere.sruledump"),
                          o2 / (kScript + "everywhere.sruledump"));
}

// Shared texts kept in an x- section and used through anchors give the same files as the
// texts written out at each place.
TEST(ZarnPack, ExtensionSectionsHoldAnchorsAndAreNotRead)
{
    const std::string anchored = "x-patterns:\n  upload: &upload '/uploads/'\n  unused: {anything: [1, 2]}\n"
                                 "functions: [{name: system, letter: x}]\n"
                                 "rules:\n  - {id: 1, message: m, subject: 'x', script: {regex: *upload}}\n"
                                 "groups: [{id: 1, name: g, rules: [1]}]\n";
    const std::string plain = "functions: [{name: system, letter: x}]\n"
                              "rules:\n  - {id: 1, message: m, subject: 'x', script: {regex: '/uploads/'}}\n"
                              "groups: [{id: 1, name: g, rules: [1]}]\n";
    zt::TempDir dir;
    zt::write_file(dir / "a.yaml", anchored);
    zt::write_file(dir / "p.yaml", plain);
    zt::RunResult ra = pack({"--no-mmap", dir / "a.yaml", dir / "a"});
    zt::RunResult rp = pack({"--no-mmap", dir / "p.yaml", dir / "p"});
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rp.status, 0) << rp.err;
    EXPECT_TRUE(zt::read_file(dir / ("a" + kOpts + ".rules")) == zt::read_file(dir / ("p" + kOpts + ".rules")));
}

TEST(ZarnPack, OptionsChooseKindsGenerationsAndDumps)
{
    zt::TempDir out;
    zt::write_file(out / "pack.yaml", kSmall);

    ASSERT_EQ(pack({"--only", "script-rules", out / "pack.yaml", out / "a"}).status, 0);
    EXPECT_TRUE(zt::file_exists(out / ("a" + kScript + "all.srule")));
    EXPECT_FALSE(zt::file_exists(out / ("a" + kOpts + ".rules")));

    ASSERT_EQ(pack({"--generation", "both", out / "pack.yaml", out / "b"}).status, 0);
    EXPECT_TRUE(zt::file_exists(out / ("b" + kOpts + ".rules")));
    EXPECT_TRUE(zt::file_exists(out / ("b" + kOpts + "sigs/PA_RULES_VERSION/.rules")));
    EXPECT_TRUE(zt::file_exists(out / ("b" + kOpts + "sigs/PA_RULES_VERSION/.rulesdump")));

    // Without mmap dumps, older ones are removed: the loader would prefer them.
    ASSERT_EQ(pack({"--no-mmap", out / "pack.yaml", out / "b"}).status, 0);
    EXPECT_TRUE(zt::file_exists(out / ("b" + kOpts + ".rules")));
    EXPECT_FALSE(zt::file_exists(out / ("b" + kOpts + ".rulesdump")));
    EXPECT_FALSE(zt::file_exists(out / ("b" + kScript + "all.sruledump")));
    EXPECT_FALSE(zt::file_exists(out / ("b" + kScript + "autorules.slistdump")));
    EXPECT_TRUE(zt::file_exists(out / ("b" + kScript + "autorules.slist")));
}

// Tests of the library build their fixtures in process, with the same result as zarn-pack.
TEST(WritePack, BuildsTheSameFilesInProcess)
{
    zt::TempDir out;
    zt::write_file(out / "pack.yaml", kSmall);
    packer::PackOptions opts;
    opts.outroot = out / "lib";
    packer::write_pack(YAML::Load(kSmall), opts);
    ASSERT_EQ(pack({out / "pack.yaml", out / "cli"}).status, 0);
    for (const std::string &f : {kOpts + ".rules", kScript + "autorules.slist", kScript + "all.srule"})
        EXPECT_TRUE(zt::read_file(out / ("lib" + f)) == zt::read_file(out / ("cli" + f))) << f;
    void *region = brp_restore_dump((out / ("lib" + kOpts + ".rules")).c_str(), (unsigned char)(ZARN_DUMP_SCRAMBLE_KEY));
    ASSERT_NE(region, nullptr);
    EXPECT_NE(brp_get_pointer_with_number(region, 0), nullptr);
    free(region);
}

TEST(ZarnPack, ErrorsNameThePlaceAndFail)
{
    struct Case {
        const char *name;
        std::string source;           // written to pack.yaml; "" leaves no file
        std::vector<std::string> opts;
        int status;
        std::string err;              // expected to occur in standard error
    } cases[] = {
        {"bad pattern", "rules:\n  - id: 1\n    message: m\n    subject: 'a(b'\n", {}, 1,
         "pack.yaml:4:14: pattern \"a(b\" does not compile"},
        {"yaml syntax", "rules: [\n  - {id: 1\n", {}, 1, "pack.yaml:2:3: illegal block entry"},
        {"group to unknown rule", "groups:\n  - {id: 1, rules: [9]}\n", {}, 1, "pack.yaml:2:21: group 1: no rule with id 9"},
        {"bad later section", "rules:\n  - {id: 1, message: m, subject: x}\nexclusions: ['a(']\n", {}, 1,
         "exclusions item 1: pattern 'a(' does not compile"},
        // Hyperscan and confirm patterns compile only when the database is built; that too
        // happens before the rules file is written.
        {"bad pd database pattern",
         "functions: [{name: eval, letter: e, flags: 0x20}]\nrules:\n  - {id: 1, message: m, subject: x}\n"
         "pd_database:\n  signature: 1\n  databases: {d: [{match: '(b', bit: 20}]}\n"
         "  records: {eval: {param0_database: d}}\n",
         {}, 1, "pattern '(b' of database 'd' does not compile"},
        {"two server whitelists", "rules: []\nwhitelists:\n  - {version: 4}\n  - {version: 3}\n", {}, 1,
         "pack.yaml:4:5: a second whitelist for the same file"},
        {"application with a slash", "rules: []\nwhitelists:\n  - {version: 4, application: ../x}\n", {}, 1,
         "pack.yaml:3:31: whitelist application \"../x\" must not contain"},
        {"unknown section", "rules: []\nrulez: []\n", {}, 1, "pack.yaml:2:1: pack source: unknown field \"rulez\""},
        // x- sections hold the author's anchors only; a bare "x-" or "x" is no such name.
        {"bare x- section", "rules: []\nx-: []\n", {}, 1, "pack.yaml:2:1: pack source: unknown field \"x-\""},
        {"not a mapping", "- a\n- b\n", {}, 1, "pack.yaml:1:1: the pack source must be a mapping"},
        {"missing source", "", {}, 1, "pack.yaml: cannot read the source"},
        {"kind without section", "rules: []\n", {"--only", "pd"}, 1, "the source has no section for pd"},
        {"unknown kind", "rules: []\n", {"--only", "tables"}, 2, "unknown kind \"tables\""},
        {"unknown option", "rules: []\n", {"--fast"}, 2, "unknown option --fast"},
        {"bad generation", "rules: []\n", {"--generation", "old"}, 2, "--generation must be"},
    };
    for (const Case &c : cases) {
        zt::TempDir dir;
        if (!c.source.empty())
            zt::write_file(dir / "pack.yaml", c.source);
        std::vector<std::string> args = c.opts;
        args.push_back(dir / "pack.yaml");
        args.push_back(dir / "out");
        zt::RunResult r = pack(args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(zt::file_exists(dir / ("out" + kOpts + ".rules"))) << c.name << ": nothing is written";
    }
    // An output root that cannot be created.
    zt::TempDir dir;
    zt::write_file(dir / "pack.yaml", kSmall);
    zt::write_file(dir / "file", "");
    zt::RunResult w = pack({dir / "pack.yaml", dir / "file/out"});
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.err.find("zarn-pack: cannot create " + dir / "file/out"), std::string::npos) << w.err;

    zt::RunResult r = pack({"only-one-argument"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: zarn-pack"), std::string::npos);
}

}  // namespace
