// The rules file: built from a source, read back through both dump readers and walked from
// its raw bytes.
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "core/rules/stored_pattern.h"
#include "rules/region_builder.h"
#include "rules/rules_file.h"
#include "rules/rules_source.h"
#include "rules_walk.h"
#include "test_support.h"

using rwt::RegionView;

namespace {

// Every field of the rule record and every part of the root, at least once.
const char kSource[] = R"(
signature: 0x1122334455667788
functions:
  - {name: fopen, letter: f, flags: 0x2001, param_flags: 2}
  - {name: eval, letter: e, marked: true}
  - {name: system, letter: x, param_flags: 4}
  - {name: exec, letter: x}
letters: {x: exec, q: quux}
marked_functions: [popen]
domains: [pastebin.com, transfer.sh]
targets: [/wp-config.php, /srv/protected]
param_patterns:
  - {pattern: '(?i)php://input'}
  - {pattern: 'curl\s', rce_log: true, text: fetcher}
rules:
  - id: 101
    message: eval of decoded text
    text: some text
    subject: 'e\|b\|'
    mark_mode: skip_fp
    args: {prefix: "http://"}
    arg0: {regex: '.*\.php$'}
    arg1: {prefix: w}
    param_suffix: .phtml
    script: {suffix: /upload.php}
    mail_check: true
    level: 3
    functions: [fopen, eval]
    action: 4
    file_check: dangerous_or_excluded
    param_set: [.php, .phar]
    flags: [param_target, request_init]
    false_positives:
      /cache/writer.php:
        - {subject: 'e\|', text: own}
  - id: 0x100000002
    message: prefix rule
    subject: {prefix: "m|"}
    script: {regex: '^/tmp/'}
    flags: 5
    mark_mode: 2
    file_check: 1
  - id: 103
    message: first character rule
    subject: {first: x}
groups:
  - {id: 7, name: injection, rules: [101, 0x100000002]}
  - {id: 8, name: all, always: true, rules: [103, 101]}
  - {id: 9, name: empty}
false_positives:
  /admin/tool.php:
    - {subject: 'x\|'}
    - {subject: 'f\|', text: second}
    - {empty_subject: true}
  "***":
    - {subject: 'z\|', text: any}
)";

// The same YAML tree is read twice: parse_functions() runs first, and its result is passed to
// parse_rule_set(), which can then check the names that rules refer to. A malformed source leaves
// by a packer::SourceError; ErrorsNameThePlace below depends on that exception getting through
// here.
packer::RuleSetDef parse(const std::string &source)
{
    YAML::Node root = YAML::Load(source);
    return packer::parse_rule_set(root, packer::parse_functions(root));
}

// Owns one restored region together with the function that gives it back, since the two readers
// release differently. Whoever sets region must set release too, because the destructor calls it
// for a non-null region. Pass it by pointer: a copy would release the region a second time. A
// failed load leaves region null and nothing is released.
struct Loaded {
    void *region = nullptr;
    void (*release)(void *) = nullptr;
    ~Loaded()
    {
        if (region)
            release(region);
    }
};

// The plain reader takes the scramble key as a single byte, and the buffer it returns is given
// back with free().
void load_plain(const std::string &path, Loaded *l)
{
    l->region = brp_restore_dump(path.c_str(), (unsigned char)(ZARN_DUMP_SCRAMBLE_KEY));
    l->release = free;
}

// The mmap reader fills in the release function itself through its second argument, so free() must
// not be assumed for this kind of region.
void load_mmap(const std::string &path, Loaded *l) { l->region = brp_restore_mmap_dump(path.c_str(), &l->release); }

// The rules list from the root, in order; checks that it ends.
std::vector<const uint8_t *> rule_list(const RegionView &v, const uint8_t *first)
{
    // Follows the link at 0x1a8 from record to record; a null first gives an empty list. The 464
    // bytes checked are 0x1d0, the end of the last word at 0x1cc. The 1000-record cap turns a
    // cycle into a failure instead of a hang. The checks here are EXPECT_ and ADD_FAILURE because
    // gtest's ASSERT_ macros need a function returning void.
    std::vector<const uint8_t *> out;
    for (const uint8_t *r = first; r; r = v.ptr(r, 0x1a8)) {
        EXPECT_TRUE(v.inside(r, 464));
        out.push_back(r);
        if (out.size() > 1000) {
            ADD_FAILURE() << "rule list does not end";
            break;
        }
    }
    return out;
}

// Checks a loaded root against kSource by raw offsets, so a change to either the record layout or
// the source text has to be followed here. It returns void so that ASSERT_ can stop the walk
// before a null pointer is read.
void walk_root(const RegionView &v, const uint8_t *root)
{
    // 2392 is 0x958: the target set, the last part, starts at 0x940 and takes 24 bytes.
    ASSERT_TRUE(v.inside(root, 2392));
    EXPECT_EQ(load_u64(root + 0x938), 0x1122334455667788ull);
    // Reserved areas and the whitelist map are written as zeros.
    EXPECT_TRUE(v.zero(root + 0x048, 24));
    // This range and the next adjoin: 0x090 + 32 is 0x0b0, and 0x0b0 + 64 is 0x0f0, where the map
    // of marked functions starts. The 2048 bytes at 0x138 likewise run up to the signature at
    // 0x938.
    EXPECT_TRUE(v.zero(root + 0x090, 32));
    EXPECT_TRUE(v.zero(root + 0x0b0, 64));
    EXPECT_TRUE(v.zero(root + 0x138, 2048));

    // Dictionaries.
    const map *funcs = rwt::as_map(root + 0x008);
    // A function's value is a short string: its letter, one character for flags, one for
    // param_flags, then a NUL. The explicit length 4 in the comparison brings that NUL into the
    // check. eval sets neither kind of flags, so it reads "e00".
    const char *info = static_cast<const char *>(map_get_(funcs, "fopen"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info, 4), std::string("fd2\0", 4)) << "param_flags replaces the third byte";
    info = static_cast<const char *>(map_get_(funcs, "eval"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info, 4), std::string("e00\0", 4));
    info = static_cast<const char *>(map_get_(funcs, "system"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info, 3), "x04");
    // popen appears only under marked_functions, which must not make it a hooked function.
    EXPECT_EQ(map_get_(funcs, "popen"), nullptr);

    const map *domains = rwt::as_map(root + 0x028);
    EXPECT_NE(map_get_(domains, "pastebin.com"), nullptr);
    EXPECT_NE(map_get_(domains, "transfer.sh"), nullptr);
    EXPECT_EQ(map_get_(domains, "example.com"), nullptr);

    const map *letters = rwt::as_map(root + 0x070);
    auto letter = [&](const char *l) {
        const char *name = static_cast<const char *>(map_get_(letters, l));
        return name ? std::string(name) : std::string("<none>");
    };
    EXPECT_EQ(letter("f"), "fopen");
    EXPECT_EQ(letter("e"), "eval");
    EXPECT_EQ(letter("x"), "exec") << "letters: overrides the first function's name";
    // No function has the letter q, so an entry under letters: is enough to put a name in this
    // map.
    EXPECT_EQ(letter("q"), "quux");
    EXPECT_EQ(letter("z"), "<none>");

    const map *marked = rwt::as_map(root + 0x0f0);
    // Two sources meet in this map: eval comes from "marked: true" on its function, popen from the
    // marked_functions list. fopen has neither.
    EXPECT_NE(map_get_(marked, "eval"), nullptr);
    EXPECT_NE(map_get_(marked, "popen"), nullptr);
    EXPECT_EQ(map_get_(marked, "fopen"), nullptr);

    // Target set: suffix lookups.
    EXPECT_NE(rwt::suffix_find(root + 0x940, "/var/www/wp-config.php"), 0xFFFFFFFFu);
    // An entry that equals the whole path counts as a suffix as well. 0xFFFFFFFF is the "not
    // found" index.
    EXPECT_NE(rwt::suffix_find(root + 0x940, "/srv/protected"), 0xFFFFFFFFu);
    EXPECT_EQ(rwt::suffix_find(root + 0x940, "/var/www/index.php"), 0xFFFFFFFFu);

    // Parameter patterns.
    const uint8_t *pr = v.ptr(root, 0x000);
    ASSERT_NE(pr, nullptr);
    // Without a text field the pattern's own source serves as the text; the second pattern gives
    // one and reads back as "fetcher".
    EXPECT_EQ(v.text(pr, 0x00), "(?i)php://input");
    EXPECT_EQ(load_i32(pr + 0x2c), 0);
    EXPECT_TRUE(v.zero(pr + 0x10, 8) && v.zero(pr + 0x20, 8));
    {
        // param_regex keeps code_len at 0x28 and code/extra at 0x08/0x18.
        uint8_t crx[40] = {};
        // crx_exec() expects the length at 0x00, code at 0x08 and extra at 0x18, so the three are
        // gathered in that shape. The two copied words are addresses, which still lead into the
        // region when read from this stack buffer.
        store_u32(crx, load_u32(pr + 0x28));
        memcpy(crx + 0x08, pr + 0x08, 8);
        memcpy(crx + 0x18, pr + 0x18, 8);
        EXPECT_GT(rwt::crx_exec(v, crx, "PHP://input", rwt::kSubjectOpts), 0);
        EXPECT_LT(rwt::crx_exec(v, crx, "x php://input", rwt::kSubjectOpts), 0);
    }
    const uint8_t *pr2 = v.ptr(pr, 0x30);
    ASSERT_NE(pr2, nullptr);
    EXPECT_EQ(v.text(pr2, 0x00), "fetcher");
    EXPECT_EQ(load_i32(pr2 + 0x2c), 1);
    EXPECT_GT(load_i32(pr2 + 0x28), 0);
    EXPECT_EQ(v.ptr(pr2, 0x30), nullptr);

    // Rules.
    std::vector<const uint8_t *> rules = rule_list(v, v.ptr(root, 0x060));
    // The list keeps the order of the source. The group check further down relies on this when it
    // names rules by index 0, 1 and 2.
    ASSERT_EQ(rules.size(), 3u);
    const uint8_t *r = rules[0];
    EXPECT_EQ(load_u64(r + 0x000), 101u);
    EXPECT_EQ(v.text(r, 0x008), "eval of decoded text");
    EXPECT_EQ(v.text(r, 0x010), "some text");
    EXPECT_EQ(load_i32(r + 0x1c8), 0) << "match_mode regex";
    EXPECT_GT(rwt::crx_exec(v, r + 0x018, "e|b|f|", rwt::kSubjectOpts), 0);
    EXPECT_LT(rwt::crx_exec(v, r + 0x018, "f|e|b|", rwt::kSubjectOpts), 0) << "anchored at the newest call";
    const uint8_t *extra = v.ptr(r + 0x018, 0x18);
    ASSERT_NE(extra, nullptr) << "main patterns carry study data";
    // The flags must equal the study bit alone, so PCRE looks at no other field of the block. JIT
    // code and table addresses belong to the process that made them and would mean nothing after a
    // load, hence the zeros checked below.
    EXPECT_EQ(load_u64(extra + offsetof(pcre_extra, flags)), (uint64_t)PCRE_EXTRA_STUDY_DATA);
    EXPECT_TRUE(v.inside(v.ptr(extra, offsetof(pcre_extra, study_data)), 1));
    EXPECT_EQ(load_u64(extra + offsetof(pcre_extra, executable_jit)), 0u);
    EXPECT_EQ(load_u64(extra + offsetof(pcre_extra, tables)), 0u);
    // The name skip_fp is stored as 1; the second rule writes mark_mode as the number 2 and gets
    // 2.
    EXPECT_EQ(load_i32(r + 0x040), 1);
    EXPECT_EQ(load_i32(r + 0x048), 1) << "args kind prefix";
    EXPECT_EQ(load_i32(r + 0x04c), 7);
    EXPECT_EQ(v.text(r, 0x050), "http://");
    EXPECT_EQ(load_i32(r + 0x080), 2) << "arg0 kind regex";
    EXPECT_GT(rwt::crx_exec(v, r + 0x090, "/a/b.php", rwt::kParamOpts, false), 0);
    {
        // Argument patterns carry study data and, having no verb or callout, the start-up
        // tag made for exactly their code and study block.
        const uint8_t *arg_extra = v.ptr(r + 0x090, 0x18);
        ASSERT_NE(arg_extra, nullptr);
        EXPECT_EQ(load_u64(arg_extra + offsetof(pcre_extra, flags)), (uint64_t)PCRE_EXTRA_STUDY_DATA);
        const uint8_t *study = v.ptr(arg_extra, offsetof(pcre_extra, study_data));
        // This has to hold before the next check, which hands the study block to
        // zarn_pattern_start_tag().
        ASSERT_TRUE(v.inside(study, ZARN_PCRE_STUDY_SIZE));
        // The tag is computed again from the loaded code and study data, so the stored one has to
        // fit wherever the region was placed.
        EXPECT_EQ(load_u64(r + 0x090 + 0x10),
                  zarn_pattern_start_tag(v.ptr(r + 0x090, 0x08), (size_t)load_i32(r + 0x090), study));
    }
    EXPECT_EQ(load_i32(r + 0x0b8), 1);
    EXPECT_EQ(v.text(r, 0x0c0), "w");
    EXPECT_EQ(v.text(r, 0x0f0), ".phtml");
    EXPECT_EQ(load_u64(r + 0x0f8), 6u);
    // For the script condition kind 1 means a suffix, unlike the arguments, where it means a
    // prefix; 2 is a regex in both. "/upload.php" has 11 characters.
    EXPECT_EQ(load_i32(r + 0x100), 1);
    EXPECT_EQ(v.text(r, 0x108), "/upload.php");
    EXPECT_EQ(load_u64(r + 0x110), 11u);
    // A pattern whose code length is not positive is absent; the same test is used for subject
    // patterns below.
    EXPECT_LE(load_i32(r + 0x118), 0) << "no script pattern";
    EXPECT_EQ(load_i32(r + 0x140), 1);
    EXPECT_EQ(load_i32(r + 0x144), 3);
    const uint8_t *fm = v.ptr(r, 0x150);
    ASSERT_NE(fm, nullptr);
    EXPECT_NE(map_get_(rwt::as_map(fm), "fopen"), nullptr);
    EXPECT_NE(map_get_(rwt::as_map(fm), "eval"), nullptr);
    // system is hooked, but this rule does not list it: the map holds the rule's own functions,
    // not the whole dictionary.
    EXPECT_EQ(map_get_(rwt::as_map(fm), "system"), nullptr);
    EXPECT_EQ(load_i32(r + 0x158), 1);
    EXPECT_EQ(load_i32(r + 0x15c), 4);
    EXPECT_EQ(load_i32(r + 0x160), 2);
    EXPECT_EQ(load_i32(r + 0x164), 1);
    EXPECT_NE(rwt::suffix_find(r + 0x168, "/x/y.phar"), 0xFFFFFFFFu);
    EXPECT_EQ(rwt::suffix_find(r + 0x168, "/x/y.txt"), 0xFFFFFFFFu);
    // The rule's own false-positive table.
    EXPECT_EQ(load_i32(r + 0x180 + 0x20), 1);
    // The index found in the set also selects the slot in the array of list heads at 0x18, 8 bytes
    // per entry. With one script listed the index can only be 0.
    uint32_t i = rwt::suffix_find(r + 0x180, "/var/www/cache/writer.php");
    ASSERT_EQ(i, 0u);
    const uint8_t *lists = v.ptr(r + 0x180, 0x18);
    ASSERT_NE(lists, nullptr);
    const uint8_t *fp = v.ptr(lists, 8 * i);
    ASSERT_NE(fp, nullptr);
    // False-positive entries use the same record layout as rules: text at 0x010, subject pattern
    // at 0x018, next link at 0x1a8.
    EXPECT_EQ(v.text(fp, 0x010), "own");
    EXPECT_GT(rwt::crx_exec(v, fp + 0x018, "e|", rwt::kSubjectOpts), 0);
    EXPECT_EQ(v.ptr(fp, 0x1a8), nullptr);
    // Two named flags give 10, that is 8 + 2. The second rule writes the number 5, which is stored
    // as it is.
    EXPECT_EQ(load_i32(r + 0x1b0), 10);
    // Reserved words of the record stay zero.
    EXPECT_TRUE(v.zero(r + 0x044, 4) && v.zero(r + 0x104, 4) && v.zero(r + 0x148, 8) && v.zero(r + 0x1b5, 3) &&
                v.zero(r + 0x1cc, 4));

    r = rules[1];
    // Cut to 32 bits this id would read back as 2.
    EXPECT_EQ(load_u64(r + 0x000), 0x100000002ull) << "ids are 64-bit";
    EXPECT_EQ(load_i32(r + 0x1c8), 1);
    EXPECT_EQ(v.text(r, 0x1b8), "m|");
    EXPECT_EQ(load_u64(r + 0x1c0), 2u);
    EXPECT_LE(load_i32(r + 0x018), 0) << "no main pattern for a prefix rule";
    EXPECT_EQ(load_i32(r + 0x100), 2);
    EXPECT_GT(rwt::crx_exec(v, r + 0x118, "/tmp/x.php", rwt::kParamOpts, false), 0);
    EXPECT_EQ(load_i32(r + 0x1b0), 5);
    EXPECT_EQ(load_i32(r + 0x040), 2);
    EXPECT_EQ(load_i32(r + 0x160), 1);
    EXPECT_EQ(v.text(r, 0x010), "") << "the text is present and empty";
    // This rule lists no functions and no param_set: the map pointer is null and the words at
    // 0x158 and 0x164 are 0, where rule 101, which has both, holds 1.
    EXPECT_EQ(v.ptr(r, 0x150), nullptr);
    EXPECT_EQ(load_i32(r + 0x158), 0);
    EXPECT_EQ(load_i32(r + 0x164), 0);
    EXPECT_EQ(load_i32(r + 0x180 + 0x20), 0) << "no own table";

    r = rules[2];
    // The third way to match a subject: 0 is a regex, 1 a prefix, 2 a first character, kept in the
    // single byte at 0x1b4.
    EXPECT_EQ(load_i32(r + 0x1c8), 2);
    EXPECT_EQ(r[0x1b4], 'x');

    // Groups, their items pointing at the rules of the list.
    const uint8_t *g = v.ptr(root, 0x068);
    struct Want {
        uint32_t id;
        const char *name;
        int32_t always;
        // Positions in the rules list, in the order the group names them: group 8 lists [103,
        // 101], so it expects {2, 0}, not a sorted pair. Rule 101 is in two groups.
        std::vector<int> rules;
    } want[] = {{7, "injection", 0, {0, 1}}, {8, "all", 1, {2, 0}}, {9, "empty", 0, {}}};
    for (const Want &w : want) {
        ASSERT_NE(g, nullptr) << w.name;
        EXPECT_EQ(load_u32(g + 0x00), w.id);
        EXPECT_EQ(v.text(g, 0x08), w.name);
        EXPECT_EQ(load_i32(g + 0x14), w.always);
        EXPECT_TRUE(v.zero(g + 0x04, 4) && v.zero(g + 0x10, 4));
        std::vector<int> got;
        for (const uint8_t *item = v.ptr(g, 0x18); item; item = v.ptr(item, 0x08)) {
            const uint8_t *target = v.ptr(item, 0x00);
            // Comparing addresses proves that an item points at the record in the main list. An
            // item pointing at a copy of the rule would stay -1 and fail the comparison.
            int idx = -1;
            for (size_t k = 0; k < rules.size(); k++)
                if (rules[k] == target)
                    idx = (int)k;
            got.push_back(idx);
        }
        EXPECT_EQ(got, w.rules) << w.name;
        g = v.ptr(g, 0x20);
    }
    // The third group must end the chain; the loop alone would not notice a fourth.
    EXPECT_EQ(g, nullptr);

    // The global false-positive table: a script entry with three rules and "***".
    const uint8_t *t = root + 0x110;
    EXPECT_EQ(load_i32(t + 0x20), 2);
    EXPECT_TRUE(v.zero(t + 0x24, 4));
    uint32_t ia = rwt::suffix_find(t, "/var/www/admin/tool.php");
    // "***" is a key for any script and no path suffix, so it is looked up by its own text and
    // length.
    uint32_t is = zarn_rev_ordered_find(rwt::as_set(t), "***", 3);
    ASSERT_NE(ia, 0xFFFFFFFFu);
    ASSERT_NE(is, 0xFFFFFFFFu);
    lists = v.ptr(t, 0x18);
    ASSERT_NE(lists, nullptr);
    std::vector<const uint8_t *> fa = rule_list(v, v.ptr(lists, 8 * ia));
    ASSERT_EQ(fa.size(), 3u);
    EXPECT_GT(rwt::crx_exec(v, fa[0] + 0x018, "x|f|", rwt::kSubjectOpts), 0);
    EXPECT_EQ(v.text(fa[0], 0x010), "");
    EXPECT_EQ(v.text(fa[1], 0x010), "second");
    // An empty_subject rule is stored as the text "A" with no pattern. The parser refuses an
    // ordinary text beginning with "A" (the "fp text A" case below), so the two cannot be
    // confused.
    EXPECT_EQ(v.text(fa[2], 0x010), "A") << "an empty-subject rule";
    EXPECT_LE(load_i32(fa[2] + 0x018), 0);
    std::vector<const uint8_t *> fs = rule_list(v, v.ptr(lists, 8 * is));
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(v.text(fs[0], 0x010), "any");
    EXPECT_GT(rwt::crx_exec(v, fs[0] + 0x018, "z|", rwt::kSubjectOpts), 0);
}

// The parameter picks the reader: false for the plain dump, true for the mmap one. Both must pass
// the same walk.
class RulesFile : public ::testing::TestWithParam<bool> {};

TEST_P(RulesFile, LoadsBackAndWalks)
{
    bool mmap = GetParam();
    zt::TempDir dir;
    // One call writes both dumps, and each run then reads just one of them back. l is declared
    // after dir, so the region is released before the directory object goes away.
    packer::write_rules_file(parse(kSource), dir / ".rules", dir / ".rulesdump");
    Loaded l;
    if (mmap)
        load_mmap(dir / ".rulesdump", &l);
    else
        load_plain(dir / ".rules", &l);
    ASSERT_NE(l.region, nullptr);
    RegionView v(l.region);
    ASSERT_GT(v.size, 0u);
    // Pointer number 0 of a region is the root record.
    const uint8_t *root = static_cast<const uint8_t *>(brp_get_pointer_with_number(l.region, 0));
    ASSERT_NE(root, nullptr);
    walk_root(v, root);
}

INSTANTIATE_TEST_SUITE_P(BothDumps, RulesFile, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "mmap" : "plain"; });

TEST(RulesFile, EmptyRuleSetHasAnAllZeroRoot)
{
    zt::TempDir dir;
    // With only a signature given, the other sections are absent rather than empty, and the parser
    // has to accept that.
    packer::write_rules_file(parse("signature: 5"), dir / ".rules", "");
    EXPECT_FALSE(zt::file_exists(dir / ".rulesdump"));
    Loaded l;
    load_plain(dir / ".rules", &l);
    ASSERT_NE(l.region, nullptr);
    RegionView v(l.region);
    const uint8_t *root = static_cast<const uint8_t *>(brp_get_pointer_with_number(l.region, 0));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(load_u64(root + 0x938), 5u);
    // The two ranges leave out just the 8 bytes of the signature at 0x938, so the empty maps,
    // lists and tables of the root are expected as plain zeros.
    EXPECT_TRUE(v.zero(root, 0x938));
    EXPECT_TRUE(v.zero(root + 0x940, 24));
}

// The twin builds differ exactly in addresses into their own region: every differing byte
// belongs to a word that, in both copies, points to the same offset inside the copy.
TEST(RulesFile, TwinsDifferOnlyInAddressesIntoThemselves)
{
    packer::RuleSetDef def = parse(kSource);
    // Both regions are filled from the same parsed def, so a difference between them cannot come
    // from the parsing.
    packer::RegionTwins t = packer::build_region_twins([&](packer::Region &r) { packer::build_rule_set(r, def); });
    ASSERT_EQ(t.a.size(), t.b.size());
    // With equal bases the addresses would be equal too and the loop below would have nothing to
    // check.
    ASSERT_NE(t.base_a, t.base_b);
    uint64_t size = t.a.size();
    const uint8_t *a = reinterpret_cast<const uint8_t *>(t.a.data());
    const uint8_t *b = reinterpret_cast<const uint8_t *>(t.b.data());
    size_t words = 0;
    for (uint64_t p = 0; p < size;) {
        if (a[p] == b[p]) {
            p++;
            continue;
        }
        bool found = false;
        // The first differing byte need not be the first of its word. With bases 0x10000 and
        // 0x20000, offset 0x40 is stored little-endian as 40 00 01 and 40 00 02, so the bytes part
        // at the third one and the word starts at e = 2. e <= p keeps w from going below zero, and
        // the size check keeps the 8-byte loads inside the buffers.
        for (uint64_t e = 0; e <= 6 && e <= p && !found; e++) {
            uint64_t w = p - e;
            if (w + 8 > size)
                continue;
            uint64_t va = load_u64(a + w), vb = load_u64(b + w);
            if (va >= t.base_a && va < t.base_a + size && vb >= t.base_b && vb < t.base_b + size &&
                va - t.base_a == vb - t.base_b) {
                found = true;
                // Continue behind the whole word, as its later bytes may differ as well.
                p = w + 8;
                words++;
            }
        }
        // p moves only when a word was found, so stopping here also keeps the outer loop from
        // repeating the same byte forever.
        ASSERT_TRUE(found) << "byte " << p << " differs but is no address into the region";
    }
    // Guards against passing on a region with hardly any addresses in it.
    EXPECT_GT(words, 50u);
}

// The source is parsed and built anew for each file, so anything that varies between builds, such
// as an address left in the file, would show up as a difference.
TEST(RulesFile, SameSourceGivesIdenticalFiles)
{
    zt::TempDir d1, d2;
    packer::write_rules_file(parse(kSource), d1 / ".rules", "");
    packer::write_rules_file(parse(kSource), d2 / ".rules", "");
    std::string f1 = zt::read_file(d1 / ".rules"), f2 = zt::read_file(d2 / ".rules");
    // Two empty or stunted files would be equal too, so a minimum size is asked for first.
    EXPECT_GT(f1.size(), 1000u);
    // EXPECT_TRUE on the comparison keeps a failure from printing the binary contents, as
    // EXPECT_EQ would.
    EXPECT_TRUE(f1 == f2);
}

// Misplaced or malformed rule fields are refused with their place in the source.
TEST(RuleSetSource, ErrorsNameThePlace)
{
    struct Case {
        const char *name;
        const char *source;
        // Begins with line and column, both counted from 1: in "bad pattern" 2:34 is the opening
        // quote of the pattern. A missing field is reported at the brace of its rule (2:5), an
        // unknown one at its key (2:37).
        const char *message;
    } cases[] = {
        {"bad pattern", "rules:\n  - {id: 1, message: m, subject: 'a('}", "2:34: pattern \"a(\" does not compile"},
        {"no subject", "rules:\n  - {id: 1, message: m}", "2:5: rule 1: \"subject\" is missing"},
        {"no id", "rules:\n  - {message: m, subject: x}", "2:5: rule: \"id\" is missing"},
        {"duplicate id", "rules:\n  - {id: 1, message: m, subject: x}\n  - {id: 1, message: n, subject: y}",
         "3:10: rule 1 is defined twice (first at line 2)"},
        {"unknown field", "rules:\n  - {id: 1, message: m, subject: x, levle: 2}", "2:37: rule: unknown field \"levle\""},
        {"host condition", "rules:\n  - {id: 1, message: m, subject: x, host_conditions: [{kind: off_host_url, bit: 20}]}",
         "2:54: rule: 'host_conditions' cannot be said in the rules file; it is a condition of a pd_database record"},
        {"two subjects", "rules:\n  - {id: 1, message: m, subject: {regex: x, prefix: y}}",
         "2:34: rule 1 subject: give exactly one of"},
        {"long first", "rules:\n  - {id: 1, message: m, subject: {first: xy}}", "2:42: rule 1: subject first must be one"},
        {"unknown flag", "rules:\n  - {id: 1, message: m, subject: x, flags: [target]}",
         "2:45: rule 1 flags: unknown flag \"target\""},
        {"group to unknown rule", "groups:\n  - {id: 1, rules: [5]}", "2:21: group 1: no rule with id 5"},
        {"fp text A", "false_positives:\n  /a.php:\n    - {subject: x, text: Abc}",
         "3:26: false-positive rule: a text beginning with \"A\""},
        {"fp in fp", "false_positives:\n  /a.php:\n    - {subject: x, false_positives: {}}", "3:20: false-positive rule: unknown field \"false_positives\""},
        {"empty_subject for any script", "false_positives:\n  \"***\":\n    - {empty_subject: true}",
         "3:7: false-positive rule: an empty_subject rule under \"***\" is never tried"},
        {"fp rule field never read", "false_positives:\n  /a.php:\n    - {subject: x, level: 2}",
         "3:20: false-positive rule: unknown field \"level\""},
        {"empty_subject with a pattern", "false_positives:\n  /a.php:\n    - {subject: x, empty_subject: true}",
         "3:7: false-positive rule: an empty_subject rule is not matched by its subject pattern"},
        {"fp twice", "false_positives:\n  /a.php: []\n  /a.php: []", "3:3: false_positives: script path \"/a.php\" is listed twice"},
        {"empty_subject outside fp", "rules:\n  - {id: 1, message: m, subject: x, empty_subject: true}",
         "2:52: rule 1: empty_subject belongs to false-positive rules"},
        {"target twice", "targets: [/a, /a]", "1:10: targets: \"/a\" is listed twice"},
        {"bad level", "rules:\n  - {id: 1, message: m, subject: x, level: 1.5}", "2:44: rule 1 level must be a number"},
        {"letters not one char", "letters: {ab: x}", "1:11: letters: \"ab\" is not one character"},
        {"letters separator", "letters: {\"|\": x}", "1:11: letters: the letter must be one character other than \"|\""},
        {"letters separator among others", "letters:\n  a: x\n  \"|\": y", "3:3: letters: the letter must be one character other than \"|\""},
        {"param pattern", "param_patterns:\n  - {pattern: '[a'}", "2:15: pattern \"[a\" does not compile"},
        {"signature", "signature: -3", "1:12: signature must be a number"},
        {"function not hooked", "functions: [{name: fopen, letter: f}]\nrules:\n  - {id: 1, message: m, subject: x, functions: [fpoen]}",
         "3:48: rule 1: function \"fpoen\" is not in functions:"},
    };
    for (const Case &c : cases) {
        try {
            parse(c.source);
            // Not fatal, so the remaining cases still run and one pass shows each source that was
            // wrongly accepted.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const packer::SourceError &e) {
            // rfind() with position 0 succeeds only at the start, so this is a prefix test: a case
            // may give just the beginning of a long message, but the place must be exact. Another
            // type of exception is not caught and would end the loop.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

}  // namespace
