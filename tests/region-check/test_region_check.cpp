// The load-time pointer walk over rule regions: real packs written by the packer, restored by
// both dump readers, pass; each damage to one pointer, length or count, made in the restored
// region at a record found by walking the real records, is refused.
#include <gtest/gtest.h>
#include <pcre.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "core/foundation/map.h"
#include "core/foundation/rev_ordered_set.h"
#include "core/rules/region_check.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "shared-storage/dumper/dump_key.h"
#include "test_support.h"
#include "zarn/brp.h"

namespace {

// Every field of every record, at least once, and script rules beside them.
const char kFieldsSource[] = R"(
signature: 77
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
    message: every condition
    text: some text
    subject: 'e\|b\|'
    mark_mode: skip_fp
    args: {prefix: "http://"}
    arg0: {regex: '.*\.php$'}
    arg1: {prefix: w}
    param_suffix: .phtml
    script: {suffix: /upload.php}
    level: 3
    functions: [fopen, eval]
    action: 4
    param_set: [.php, .phar]
    flags: [param_target]
    false_positives:
      /cache/writer.php:
        - {subject: 'e\|', text: own}
        - {subject: 'b\|', text: own2}
  - id: 102
    message: prefix rule
    subject: {prefix: "m|"}
    script: {regex: '^/tmp/'}
    flags: 5
    file_check: 1
  - id: 103
    message: first character rule
    subject: {first: x}
    mail_check: true
    file_check: dangerous_or_excluded
    mark_mode: mark
    action: 1
  - id: 104
    message: request init
    flags: [request_init]
groups:
  - {id: 7, name: injection, rules: [101, 102]}
  - {id: 8, name: all, always: true, rules: [103, 101, 104]}
  - {id: 9, name: empty}
false_positives:
  /admin/tool.php:
    - {subject: 'x\|'}
    - {subject: 'f\|', text: second}
    - {empty_subject: true}
  "***":
    - {subject: 'z\|', text: any}
script_rules:
  index:
    "*": everywhere
    /var/www/a.php: only-a
    /var/www/none.php: null
  sets:
    everywhere:
      - {id: 1, message: first, subject: 'x\|'}
      - {id: 2, message: second, subject: {prefix: "e|"}, args: {regex: 'a.c'}}
      - id: 3
        message: third
        subject: 'q\|'
        false_positives:
          /var/www/b.php:
            - {subject: 'q\|', text: own}
    only-a:
      - {id: 4, message: fourth, subject: {first: m}, script: {suffix: a.php}}
)";

// A file that can't be read is recorded as a failure, and the text returned is then empty.
std::string read_example()
{
    std::string text;
    EXPECT_TRUE(zt::read_file(std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml", &text));
    return text;
}

// A region restored from a file, with its release.
struct Loaded {
    // The region and the way to give it back travel together, because the two readers need
    // different releases. Copying is deleted so that one region is never released twice.
    void *region = nullptr;
    void (*release)(void *) = nullptr;
    Loaded() = default;
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    ~Loaded()
    {
        // A failed restore leaves the region null, and then there is nothing to release.
        if (region)
            release(region);
    }
    uint8_t *base() const { return static_cast<uint8_t *>(region); }
    uint64_t size() const { return brp_get_region_size(region); }
    // Pointer number 0 is the entry into the region: the root record of a rule set, the map of a
    // script index, or the first rule of a script rule file. It is read anew at each call, so a
    // damage that replaces it is seen by the check that follows.
    uint8_t *root() const { return static_cast<uint8_t *>(brp_get_pointer_with_number(region, 0)); }
    // One past the last byte. As a pointer value it is the nearest address above the region, and
    // base() - 1 is the nearest below; the damages use both.
    uint8_t *end() const { return base() + size(); }
};

// Failure is recorded with EXPECT because ASSERT can't be used in a function that returns a value.
// Callers therefore test the region for null themselves before they touch it.
std::unique_ptr<Loaded> restore(const std::string &path, bool mmap)
{
    auto l = std::make_unique<Loaded>();
    if (mmap) {
        l->region = brp_restore_mmap_dump(path.c_str(), &l->release);
    } else {
        // The plain reader's region is released with free(), while the mmap reader hands back its
        // own release function.
        l->region = brp_restore_dump(path.c_str(), (unsigned char)(ZARN_DUMP_SCRAMBLE_KEY));
        l->release = free;
    }
    EXPECT_NE(l->region, nullptr) << path;
    return l;
}

// A pack written under a temporary root.
struct Pack {
    zt::TempDir dir;
    // The files are written in the constructor, so the path methods below can be used at once on
    // any Pack.
    explicit Pack(const std::string &source)
    {
        packer::PackOptions options;
        options.outroot = dir.path();
        options.only = {"rules", "script-rules"};
        packer::write_pack(YAML::Load(source), options);
    }
    std::string rules(bool mmap) const
    {
        // The packer leaves both forms of each dump under the root; the flag chooses the path that
        // fits the reader given to restore().
        return dir.path() + (mmap ? ZARN_PATH_RULESDUMP_DEFAULT : ZARN_PATH_RULES_DEFAULT);
    }
    std::string script(const std::string &base, bool mmap) const
    {
        // The base name is the set's name in the source: "only-a" becomes only-a.srule, or
        // only-a.sruledump for the mmap form.
        return dir.path() + ZARN_DIR_SCRIPT_RULES + base + (mmap ? ".sruledump" : ".srule");
    }
    std::string index(bool mmap) const
    {
        return dir.path() + ZARN_DIR_SCRIPT_RULES + (mmap ? ZARN_SCRIPT_INDEX_MMAP : ZARN_SCRIPT_INDEX_DUMP);
    }
};

const Pack &fields_pack()
{
    // Built once per process and removed with it.
    static const Pack p(kFieldsSource);
    // Shared by many tests, so its files must stay as written. Tests that change a file on disk
    // build a Pack of their own.
    return p;
}

// ---- locating records by walking the real ones ----

uint8_t *rule_by_id(uint8_t *first, uint64_t id)
{
    // Follows the next pointers, so it must run before a damage breaks or closes the list.
    for (uint8_t *r = first; r; r = rule_next(r))
        if (rule_id(r) == id)
            return r;
    ADD_FAILURE() << "no rule " << id;
    return nullptr;
}

// Looks only along the rule set's main list; false-positive rules hang from their tables and are
// not found here.
uint8_t *rule_of(const Loaded &l, uint64_t id) { return rule_by_id(global_copy_root_rules(l.root()), id); }

// Needs a non-null first rule and a list that still ends. Callers use it to find the tail before
// they tie it back to the head.
uint8_t *last_rule(uint8_t *first)
{
    uint8_t *r = first;
    while (rule_next(r))
        r = rule_next(r);
    return r;
}

uint8_t *group_by_id(const Loaded &l, uint32_t id)
{
    for (uint8_t *g = global_copy_root_groups(l.root()); g; g = rule_group_next(g))
        if (rule_group_id(g) == id)
            return g;
    ADD_FAILURE() << "no group " << id;
    return nullptr;
}

// The first node of a map (the head of its first non-empty bucket).
uint8_t *first_node(uint8_t *m)
{
    // The bucket table is an array of 8-byte chain heads, null for an empty bucket. Which key
    // comes first depends on the hash, so callers may rely only on getting some node of the map.
    uint8_t *table = static_cast<uint8_t *>(load_ptr(m + MAP_OFF_BUCKET_TABLE));
    for (uint32_t b = 0; b < load_u32(m + MAP_OFF_BUCKET_COUNT); b++)
        if (uint8_t *n = static_cast<uint8_t *>(load_ptr(table + 8 * b)))
            return n;
    ADD_FAILURE() << "empty map";
    return nullptr;
}

// The first list of a table with a rule in it.
uint8_t *first_fp_rule(uint8_t *table)
{
    // A list slot may be null, so the scan goes on to the first slot that holds a rule.
    for (int32_t i = 0; i < fp_table_list_count(table); i++)
        if (uint8_t *r = fp_table_list(table, i))
            return r;
    ADD_FAILURE() << "no false-positive rule";
    return nullptr;
}

// A pointer to a text that runs to the region's end without a NUL.
const char *unterminated(const Loaded &l)
{
    // Overwrites the last byte of the region, then points at it: a text of one character whose
    // terminator would have to lie outside. The call changes the region itself, whatever the
    // caller does with the pointer.
    l.end()[-1] = 'x';
    return reinterpret_cast<const char *>(l.end() - 1);
}

// Field setters of the embedded containers.
void set_bucket_count(uint8_t *m, uint32_t n) { store_u32(m + MAP_OFF_BUCKET_COUNT, n); }
// These setters store what they are given, without keeping count, capacity and chains in step;
// that is what lets a case break one of them alone.
void set_node_count(uint8_t *m, uint32_t n) { store_u32(m + MAP_OFF_NODE_COUNT, n); }
void set_bucket_table(uint8_t *m, const void *p) { store_ptr(m + MAP_OFF_BUCKET_TABLE, p); }
void set_node_next(uint8_t *n, const void *p) { store_ptr(n + MAP_NODE_OFF_NEXT, p); }
void set_node_value(uint8_t *n, const void *p) { store_ptr(n + MAP_NODE_OFF_VALUE_AT, p); }
void set_count(uint8_t *s, uint32_t n) { store_u32(s + ROS_OFF_COUNT, n); }
uint32_t set_capacity_of(uint8_t *s) { return load_u32(s + ROS_OFF_CAPACITY); }
void set_entries(uint8_t *s, const void *p) { store_ptr(s + ROS_OFF_ENTRIES, p); }
uint8_t *entries_of(uint8_t *s) { return static_cast<uint8_t *>(load_ptr(s + ROS_OFF_ENTRIES)); }
// The extra block is laid out as PCRE's own pcre_extra, so its field offsets come from that
// struct.
void set_extra_flags(uint8_t *extra, uint64_t f) { store_u64(extra + offsetof(pcre_extra, flags), f); }
void set_study(uint8_t *extra, const void *p) { store_ptr(extra + offsetof(pcre_extra, study_data), p); }

// ---- passing packs ----

class Passes : public ::testing::TestWithParam<bool> {};

// The parameter chooses the reader: true restores the mmap form, false the plain one. Both must
// give a region that the check accepts with 0.
TEST_P(Passes, ExamplePack)
{
    Pack pack(read_example());
    auto l = restore(pack.rules(GetParam()), GetParam());
    ASSERT_NE(l->region, nullptr);
    ASSERT_NE(l->root(), nullptr);
    EXPECT_EQ(rules_check_global_copy(l->region, l->root()), 0);
}

// The same source yields three kinds of file, and each kind has its own check, because pointer
// number 0 leads to a different record in each.
TEST_P(Passes, EveryFieldAndScriptRules)
{
    const Pack &pack = fields_pack();
    {
        // The inner blocks release one region before the next file is restored.
        auto l = restore(pack.rules(GetParam()), GetParam());
        ASSERT_NE(l->region, nullptr);
        EXPECT_EQ(rules_check_global_copy(l->region, l->root()), 0);
    }
    {
        auto l = restore(pack.index(GetParam()), GetParam());
        ASSERT_NE(l->region, nullptr);
        EXPECT_EQ(rules_check_script_index(l->region, l->root()), 0);
    }
    // These are the two names under "sets" in the source; each is written to a file of its own.
    for (const char *set : {"everywhere", "only-a"}) {
        auto l = restore(pack.script(set, GetParam()), GetParam());
        ASSERT_NE(l->region, nullptr);
        EXPECT_EQ(rules_check_rule_list(l->region, l->root()), 0) << set;
    }
}

// Runs each test of the suite once per reader and puts "plain" or "mmap" into the test's name.
INSTANTIATE_TEST_SUITE_P(BothDumps, Passes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "mmap" : "plain"; });

TEST(RegionCheck, NothingToWalk)
{
    const Pack &pack = fields_pack();
    auto l = restore(pack.rules(false), false);
    ASSERT_NE(l->region, nullptr);
    // Without a region there are no bounds to compare a pointer with, so even a good root is
    // refused.
    EXPECT_EQ(rules_check_global_copy(nullptr, l->root()), -1);
    EXPECT_EQ(rules_check_global_copy(l->region, nullptr), -1) << "a rule set needs its root";
    // An index is a map record that has to exist, unlike a rule list, where null simply means no
    // rules.
    EXPECT_EQ(rules_check_script_index(l->region, nullptr), -1);
    EXPECT_EQ(rules_check_rule_list(l->region, nullptr), 0) << "an empty list leaves nothing to follow";
    // A region that is not initialised has no size to hold anything.
    std::vector<uint8_t> blank(4096, 0);
    // The same null list passed just above with a real region, so the refusal here comes from the
    // region alone.
    EXPECT_EQ(rules_check_rule_list(blank.data(), nullptr), -1);
    // A root that sticks out of the region.
    EXPECT_EQ(rules_check_global_copy(l->region, l->end() - 100), -1);
}

// ---- damages to the rule set ----

struct Damage {
    const char *name;
    // Changes the restored region in place; the name is what a failing case prints.
    std::function<void(const Loaded &)> apply;
};

// Each case damages a freshly restored region once.
class Damaged : public ::testing::TestWithParam<bool> {
protected:
    // Restores the file anew for each case, so that damages do not add up. The check is given as a
    // function because each kind of file has its own.
    void expect_refused(const std::vector<Damage> &cases, const std::string &file,
                        const std::function<int(const Loaded &)> &check)
    {
        for (const Damage &d : cases) {
            SCOPED_TRACE(d.name);
            auto l = restore(file, GetParam());
            ASSERT_NE(l->region, nullptr);
            // Proves that the refusal below comes from the damage and not from the file. It also
            // shows that no earlier case reached the file on disk through a mapping.
            ASSERT_EQ(check(*l), 0) << "the undamaged region passes";
            d.apply(*l);
            EXPECT_EQ(check(*l), -1) << d.name;
        }
    }
    // The counterpart for changes that the check has to tolerate, because the fields concerned are
    // not used under the record's settings or the new value is still valid.
    void expect_accepted(const std::vector<Damage> &cases, const std::string &file,
                         const std::function<int(const Loaded &)> &check)
    {
        for (const Damage &d : cases) {
            SCOPED_TRACE(d.name);
            auto l = restore(file, GetParam());
            ASSERT_NE(l->region, nullptr);
            d.apply(*l);
            EXPECT_EQ(check(*l), 0) << d.name;
        }
    }
};

// Asks for the root at the moment of the check, after the damage was applied.
int check_root(const Loaded &l) { return rules_check_global_copy(l.region, l.root()); }

TEST_P(Damaged, RuleSetRecordsAndTexts)
{
    // Each pointer is tried at the nearest address outside, end() or base() - 1, and, where a
    // record or text has a length, at a place where its start is inside but its end is not. For
    // example, a text at end() - 1 with a length of 2 or more runs over by at least one byte.
    const std::vector<Damage> cases = {
        {"root rules past the end", [](const Loaded &l) { global_copy_root_set_rules(l.root(), l.end()); }},
        {"root rules before the region", [](const Loaded &l) { global_copy_root_set_rules(l.root(), l.base() - 1); }},
        {"rule record sticking out", [](const Loaded &l) { global_copy_root_set_rules(l.root(), l.end() - 400); }},
        {"root groups past the end", [](const Loaded &l) { global_copy_root_set_groups(l.root(), l.end()); }},
        {"root param_regexes past the end",
         [](const Loaded &l) { global_copy_root_set_param_regexes(l.root(), l.end()); }},
        {"rule message before the region", [](const Loaded &l) { rule_set_message(rule_of(l, 101), l.base() - 1); }},
        {"rule message unterminated", [](const Loaded &l) { rule_set_message(rule_of(l, 103), unterminated(l)); }},
        {"rule next past the end", [](const Loaded &l) { rule_set_next(rule_of(l, 101), l.end()); }},
        {"rule list cyclic",
         [](const Loaded &l) {
             // Ties the tail back to the head. Every pointer in such a ring is inside the region,
             // so bounds alone do not find it; the walk itself has to notice and end with a
             // refusal.
             uint8_t *first = global_copy_root_rules(l.root());
             rule_set_next(last_rule(first), first);
         }},
        {"rule list loops on one rule", [](const Loaded &l) { rule_set_next(rule_of(l, 102), rule_of(l, 102)); }},
        {"args text runs off the end",
         [](const Loaded &l) { arg_matcher_set_text(rule_args_matcher(rule_of(l, 101)), l.end() - 3); }},
        {"args text_len negative",
         [](const Loaded &l) { arg_matcher_set_text_len(rule_args_matcher(rule_of(l, 101)), -1); }},
        {"arg1 text past the end",
         [](const Loaded &l) { arg_matcher_set_text(rule_arg1_matcher(rule_of(l, 101)), l.end()); }},
        {"param_suffix runs off the end", [](const Loaded &l) { rule_set_param_suffix(rule_of(l, 101), l.end() - 2); }},
        {"param_suffix_len beyond the region",
         [](const Loaded &l) { rule_set_param_suffix_len(rule_of(l, 101), l.size()); }},
        {"script_suffix before the region",
         [](const Loaded &l) { rule_set_script_suffix(rule_of(l, 101), l.base() - 1); }},
        {"prefix runs off the end", [](const Loaded &l) { rule_set_prefix(rule_of(l, 102), l.end() - 1); }},
        {"prefix_len beyond the region", [](const Loaded &l) { rule_set_prefix_len(rule_of(l, 102), ~0ull); }},
        {"func_map past the end", [](const Loaded &l) { rule_set_func_map(rule_of(l, 101), l.end()); }},
        {"shared func_map damaged",
         [](const Loaded &l) {
             // Rules may share a map, so the damage has to be found although two rules lead to it.
             // Rule 102 needs use_func_map as well, since the map of a rule without it is not
             // followed.
             rule_set_func_map(rule_of(l, 102), rule_func_map(rule_of(l, 101)));
             rule_set_use_func_map(rule_of(l, 102), 1);
             // 5 is not a power of two, which the check requires of a bucket count.
             set_bucket_count(rule_func_map(rule_of(l, 101)), 5);
         }},
        {"func_map bucket count not a power of two",
         [](const Loaded &l) { set_bucket_count(rule_func_map(rule_of(l, 101)), 3); }},
        {"func_map key unterminated",
         [](const Loaded &l) {
             // The key's text is stored inside the node, so no pointer can be bent to spoil it;
             // the node itself has to be moved to the region's end.
             uint8_t *n = first_node(rule_func_map(rule_of(l, 101)));
             // A node whose key is the last byte of the region.
             uint8_t *moved = l.end() - MAP_NODE_OFF_KEY - 1;
             // With this start the key falls on end() - 1. Only the bytes before the key are
             // copied, and the key's single byte is then written by unterminated().
             memcpy(moved, n, MAP_NODE_OFF_KEY);
             unterminated(l);
             uint8_t *m = rule_func_map(rule_of(l, 101));
             uint8_t *table = static_cast<uint8_t *>(load_ptr(m + MAP_OFF_BUCKET_TABLE));
             // Puts the moved node in place of the old one as head of its bucket. Without this the
             // walk would still meet the intact node.
             for (uint32_t b = 0; b < load_u32(m + MAP_OFF_BUCKET_COUNT); b++)
                 if (load_ptr(table + 8 * b) == n)
                     store_ptr(table + 8 * b, moved);
         }},
        {"param_set count above capacity",
         [](const Loaded &l) {
             // One above the capacity is the smallest wrong count: a set with room for 8 entries
             // would claim 9. The entries and the capacity stay as they were, so only the relation
             // between the two numbers is broken.
             uint8_t *s = rule_param_set(rule_of(l, 101));
             set_count(s, set_capacity_of(s) + 1);
         }},
        {"param_set entries past the end", [](const Loaded &l) { set_entries(rule_param_set(rule_of(l, 101)), l.end()); }},
        {"param_set entry unterminated",
         [](const Loaded &l) { store_ptr(entries_of(rule_param_set(rule_of(l, 101))), unterminated(l)); }},
        {"group name unterminated", [](const Loaded &l) { rule_group_set_name(group_by_id(l, 8), unterminated(l)); }},
        {"group items past the end", [](const Loaded &l) { rule_group_set_items(group_by_id(l, 7), l.end()); }},
        {"group list cyclic", [](const Loaded &l) { rule_group_set_next(group_by_id(l, 9), group_by_id(l, 7)); }},
        {"item rule past the end",
         [](const Loaded &l) { rule_group_item_set_rule(rule_group_items(group_by_id(l, 8)), l.end()); }},
        {"item rule null",
         [](const Loaded &l) { rule_group_item_set_rule(rule_group_items(group_by_id(l, 7)), nullptr); }},
        {"item rule sticking out",
         [](const Loaded &l) { rule_group_item_set_rule(rule_group_items(group_by_id(l, 7)), l.end() - 463); }},
        {"item list cyclic",
         [](const Loaded &l) {
             // Group 8 lists three rules, so the ring runs through several items and is not just
             // one item pointing at itself.
             uint8_t *first = rule_group_items(group_by_id(l, 8));
             uint8_t *i = first;
             while (rule_group_item_next(i))
                 i = rule_group_item_next(i);
             rule_group_item_set_next(i, first);
         }},
        {"param_regex list cyclic",
         [](const Loaded &l) {
             // The source gives two parameter patterns; the second is linked back to the first.
             // With a single pattern there would be no second record to write to.
             uint8_t *first = global_copy_root_param_regexes(l.root());
             param_regex_set_next(param_regex_next(first), first);
         }},
        {"target_set count above capacity",
         [](const Loaded &l) {
             // The same rule as for param_set, here for the set in the root record. The last case
             // of this table damages the slot 8 bytes on, the second entry, to show that the check
             // goes past the first.
             uint8_t *s = global_copy_root_target_set(l.root());
             set_count(s, set_capacity_of(s) + 1);
         }},
        {"target_set entries before the region",
         [](const Loaded &l) { set_entries(global_copy_root_target_set(l.root()), l.base() - 1); }},
        {"target_set entry past the end",
         [](const Loaded &l) { store_ptr(entries_of(global_copy_root_target_set(l.root())) + 8, l.end()); }},
    };
    expect_refused(cases, fields_pack().rules(GetParam()), check_root);
}

TEST_P(Damaged, Dictionaries)
{
    // A table at end() - 8 has room for just one chain head, so that case needs a map with more
    // than one bucket. Values differ by map: letter_dict values are texts and must be present and
    // end inside the region, while func_dict values need a fixed number of bytes.
    const std::vector<Damage> cases = {
        {"func_dict bucket table past the end",
         [](const Loaded &l) { set_bucket_table(global_copy_root_func_dict(l.root()), l.end()); }},
        {"func_dict bucket table runs off the end",
         [](const Loaded &l) { set_bucket_table(global_copy_root_func_dict(l.root()), l.end() - 8); }},
        {"func_dict bucket count not a power of two",
         [](const Loaded &l) { set_bucket_count(global_copy_root_func_dict(l.root()), 6); }},
        {"func_dict node count above the chains",
         [](const Loaded &l) {
             // The stored count must equal the number of nodes found in the chains. If the chains
             // hold 4 nodes, the map now claims 5.
             uint8_t *m = global_copy_root_func_dict(l.root());
             set_node_count(m, load_u32(m + MAP_OFF_NODE_COUNT) + 1);
         }},
        {"func_dict node count below the chains",
         [](const Loaded &l) {
             // The other side of the same rule: 4 nodes in the chains against a stored count of 3.
             // More nodes than the count says are refused too, which also sets a bound to the
             // walk.
             uint8_t *m = global_copy_root_func_dict(l.root());
             set_node_count(m, load_u32(m + MAP_OFF_NODE_COUNT) - 1);
         }},
        {"func_dict chain cyclic",
         [](const Loaded &l) {
             // The shortest possible ring, one node that follows itself. Its address is valid, so
             // the refusal can't come from the bounds.
             uint8_t *n = first_node(global_copy_root_func_dict(l.root()));
             set_node_next(n, n);
         }},
        {"func_dict node past the end",
         [](const Loaded &l) { set_node_next(first_node(global_copy_root_func_dict(l.root())), l.end() - 8); }},
        {"func_dict value shorter than the info bytes",
         [](const Loaded &l) { set_node_value(first_node(global_copy_root_func_dict(l.root())), l.end() - 2); }},
        {"letter_dict value unterminated",
         [](const Loaded &l) { set_node_value(first_node(global_copy_root_letter_dict(l.root())), unterminated(l)); }},
        {"letter_dict value null",
         [](const Loaded &l) { set_node_value(first_node(global_copy_root_letter_dict(l.root())), nullptr); }},
        {"domain_dict node before the region",
         [](const Loaded &l) { set_node_next(first_node(global_copy_root_domain_dict(l.root())), l.base() - 1); }},
        {"func_mark_dict bucket table before the region",
         [](const Loaded &l) { set_bucket_table(global_copy_root_func_mark_dict(l.root()), l.base() - 1); }},
        {"nodes without buckets",
         [](const Loaded &l) {
             // The node count and the table stay, so the map claims entries that no bucket can
             // hold.
             uint8_t *m = global_copy_root_domain_dict(l.root());
             set_bucket_count(m, 0);
         }},
    };
    expect_refused(cases, fields_pack().rules(GetParam()), check_root);
}

TEST_P(Damaged, FalsePositiveTables)
{
    // A false-positive table joins a set of script names to an array of list heads. The root's
    // table has two keys in the source, so a list_count of 1 leaves the second without a list, and
    // an array at end() - 8 has room for only one of two heads.
    const std::vector<Damage> cases = {
        {"root lists past the end",
         [](const Loaded &l) { fp_table_set_lists(global_copy_root_fp_table(l.root()), l.end()); }},
        {"root lists run off the end",
         [](const Loaded &l) { fp_table_set_lists(global_copy_root_fp_table(l.root()), l.end() - 8); }},
        {"root list_count negative",
         [](const Loaded &l) { fp_table_set_list_count(global_copy_root_fp_table(l.root()), -1); }},
        {"root list_count below the set's count",
         [](const Loaded &l) { fp_table_set_list_count(global_copy_root_fp_table(l.root()), 1); }},
        {"root set count above capacity",
         [](const Loaded &l) {
             // The set inside the table is held to the same limit as the sets outside one.
             uint8_t *s = fp_table_set(global_copy_root_fp_table(l.root()));
             set_count(s, set_capacity_of(s) + 1);
         }},
        {"root list head past the end",
         [](const Loaded &l) { store_ptr(fp_table_lists(global_copy_root_fp_table(l.root())), l.end()); }},
        {"root fp rule text unterminated",
         [](const Loaded &l) { rule_set_text(first_fp_rule(global_copy_root_fp_table(l.root())), unterminated(l)); }},
        {"root fp rule code past the end",
         [](const Loaded &l) {
             // The regex of a false-positive rule is followed like that of an ordinary rule, so
             // its code pointer has to be inside as well.
             compiled_regex_set_code(rule_main_regex(first_fp_rule(global_copy_root_fp_table(l.root()))), l.end());
         }},
        {"root fp list cyclic",
         [](const Loaded &l) {
             // Works for a list of one rule too: last_rule() then returns the first, which becomes
             // its own successor.
             uint8_t *first = first_fp_rule(global_copy_root_fp_table(l.root()));
             rule_set_next(last_rule(first), first);
         }},
        {"rule's own lists past the end",
         [](const Loaded &l) { fp_table_set_lists(rule_fp_table(rule_of(l, 101)), l.end()); }},
        {"rule's own list_count negative",
         [](const Loaded &l) { fp_table_set_list_count(rule_fp_table(rule_of(l, 101)), -5); }},
        {"rule's own set entries past the end",
         [](const Loaded &l) { set_entries(fp_table_set(rule_fp_table(rule_of(l, 101))), l.end()); }},
        {"rule's own fp list cyclic",
         [](const Loaded &l) {
             // The table here belongs to rule 101 itself, not to the root, so the walk has to go
             // down from each rule into its own lists.
             uint8_t *first = first_fp_rule(rule_fp_table(rule_of(l, 101)));
             rule_set_next(last_rule(first), first);
         }},
    };
    expect_refused(cases, fields_pack().rules(GetParam()), check_root);
}

TEST_P(Damaged, CompiledPatterns)
{
    // Rule 101 is used because its main pattern has an extra block with study data. The cases
    // below write through that block, so it must not be null.
    auto main_regex = [](const Loaded &l) { return rule_main_regex(rule_of(l, 101)); };
    auto main_extra = [](const Loaded &l) { return compiled_regex_extra(rule_main_regex(rule_of(l, 101))); };
    // In the extra block the cases set flags that bring in further pointers or JIT code, and each
    // is refused; the match limits are tried among the accepted changes. The study block is 44
    // bytes long, so one placed at end() - 43 misses the region by one byte.
    const std::vector<Damage> cases = {
        {"code past the end", [=](const Loaded &l) { compiled_regex_set_code(main_regex(l), l.end()); }},
        {"code before the region", [=](const Loaded &l) { compiled_regex_set_code(main_regex(l), l.base() - 1); }},
        {"code runs off the end",
         [=](const Loaded &l) {
             // Only the position is wrong here. With a length of 100 the code moves to end() - 99,
             // and its first 99 bytes are copied up to the very end, so the header stays intact
             // while the hundredth byte is outside. memmove() is used because the old and new
             // places may overlap.
             uint8_t *crx = main_regex(l);
             int32_t len = compiled_regex_code_len(crx);
             uint8_t *moved = l.end() - len + 1;
             memmove(moved, compiled_regex_code(crx), (size_t)len - 1);
             compiled_regex_set_code(crx, moved);
         }},
        {"code null", [=](const Loaded &l) { compiled_regex_set_code(main_regex(l), nullptr); }},
        {"code_len below the recorded size",
         [=](const Loaded &l) {
             // The compiled pattern records its own size in its header, and PCRE goes by that. A
             // code_len one byte smaller would mean that part of the pattern lies beyond the
             // length that was checked.
             uint8_t *crx = main_regex(l);
             compiled_regex_set_code_len(crx, compiled_regex_code_len(crx) - 1);
         }},
        {"code_len below the header", [=](const Loaded &l) { compiled_regex_set_code_len(main_regex(l), 16); }},
        {"other byte order with a recorded size above code_len",
         [=](const Loaded &l) {
             // Only the first word is turned round, which marks the pattern as written in the
             // other byte order. The size after it is then read swapped: 80, or 0x00000050,
             // becomes 0x50000000, far above code_len.
             uint8_t *code = compiled_regex_code(main_regex(l));
             store_u32(code, __builtin_bswap32(load_u32(code)));  // the size left unswapped reads huge
         }},
        {"code without the magic", [=](const Loaded &l) { compiled_regex_code(main_regex(l))[0] ^= 0x5a; }},
        {"code naming tables",
         [=](const Loaded &l) { store_ptr(compiled_regex_code(main_regex(l)) + 48, l.base()); }},
        {"extra past the end", [=](const Loaded &l) { compiled_regex_set_extra(main_regex(l), l.end()); }},
        {"extra runs off the end", [=](const Loaded &l) { compiled_regex_set_extra(main_regex(l), l.end() - 32); }},
        {"extra with JIT code",
         [=](const Loaded &l) { set_extra_flags(main_extra(l), PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_EXECUTABLE_JIT); }},
        {"extra with callout data",
         [=](const Loaded &l) { set_extra_flags(main_extra(l), PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_CALLOUT_DATA); }},
        {"extra with tables", [=](const Loaded &l) { set_extra_flags(main_extra(l), PCRE_EXTRA_TABLES); }},
        {"extra with mark", [=](const Loaded &l) { set_extra_flags(main_extra(l), PCRE_EXTRA_MARK); }},
        {"study data past the end", [=](const Loaded &l) { set_study(main_extra(l), l.end()); }},
        {"study data runs off the end", [=](const Loaded &l) { set_study(main_extra(l), l.end() - 43); }},
        {"study data null", [=](const Loaded &l) { set_study(main_extra(l), nullptr); }},
        {"arg0 regex code past the end",
         [](const Loaded &l) { compiled_regex_set_code(arg_matcher_regex(rule_arg0_matcher(rule_of(l, 101))), l.end()); }},
        {"script regex code before the region",
         [](const Loaded &l) { compiled_regex_set_code(rule_script_regex(rule_of(l, 102)), l.base() - 1); }},
        {"param_regex code past the end",
         [](const Loaded &l) { param_regex_set_code(global_copy_root_param_regexes(l.root()), l.end()); }},
        {"param_regex extra with JIT code",
         [](const Loaded &l) {
             // Parameter patterns are records of their own kind with their own extra pointer, so
             // the flag rule is tried on them separately.
             set_extra_flags(param_regex_extra(global_copy_root_param_regexes(l.root())), PCRE_EXTRA_EXECUTABLE_JIT);
         }},
        {"param_regex code_len below the recorded size",
         [](const Loaded &l) {
             uint8_t *p = global_copy_root_param_regexes(l.root());
             param_regex_set_code_len(p, param_regex_code_len(p) - 1);
         }},
    };
    expect_refused(cases, fields_pack().rules(GetParam()), check_root);
}

// Fields that no user follows under the record's own settings may be null or stale.
TEST_P(Damaged, UnusedFieldsAreNotFollowed)
{
    // Each case leaves a bad or unusual value that the record's own mode, flag or count makes
    // harmless to the walk. If a user of the rules begins to read one of these fields, the case
    // belongs among the refused damages instead.
    const std::vector<Damage> cases = {
        {"prefix of a regex rule", [](const Loaded &l) { rule_set_prefix(rule_of(l, 101), l.end()); }},
        {"script_regex with script_mode 1",
         [](const Loaded &l) { compiled_regex_set_code(rule_script_regex(rule_of(l, 101)), l.end()); }},
        {"script_suffix with script_mode 2", [](const Loaded &l) { rule_set_script_suffix(rule_of(l, 102), l.end()); }},
        {"func_map with use_func_map 0",
         [](const Loaded &l) {
             // With the flag off the map pointer is out of use. The same pointer with the flag on
             // is one of the refused damages.
             rule_set_use_func_map(rule_of(l, 101), 0);
             rule_set_func_map(rule_of(l, 101), l.end());
         }},
        {"param_set with use_param_set 0",
         [](const Loaded &l) {
             // Clears the switch before spoiling the entries; the set's count and capacity keep
             // their values.
             rule_set_use_param_set(rule_of(l, 101), 0);
             set_entries(rule_param_set(rule_of(l, 101)), l.end());
         }},
        {"matcher text of kind 0", [](const Loaded &l) { arg_matcher_set_text(rule_args_matcher(rule_of(l, 103)), l.end()); }},
        {"matcher regex of kind 1",
         [](const Loaded &l) { compiled_regex_set_code(arg_matcher_regex(rule_args_matcher(rule_of(l, 101))), l.end()); }},
        {"own table with list_count 0",
         [](const Loaded &l) {
             // A count of 0 means that there is no list to read, so the array's address no longer
             // matters.
             fp_table_set_list_count(rule_fp_table(rule_of(l, 101)), 0);
             fp_table_set_lists(rule_fp_table(rule_of(l, 101)), l.end());
         }},
        {"name of a group not marked always", [](const Loaded &l) { rule_group_set_name(group_by_id(l, 7), l.end()); }},
        {"text of a rule of the rule list", [](const Loaded &l) { rule_set_text(rule_of(l, 101), l.end()); }},
        {"message of a false-positive rule",
         [](const Loaded &l) { rule_set_message(first_fp_rule(global_copy_root_fp_table(l.root())), l.end()); }},
        {"text of a parameter pattern",
         [](const Loaded &l) { param_regex_set_text(global_copy_root_param_regexes(l.root()), l.end()); }},
        {"pattern with code_len 0",
         [](const Loaded &l) {
             // A length of 0 stands for "no pattern", and the code pointer is then left alone. Any
             // other length makes the pointer count.
             compiled_regex_set_code_len(rule_main_regex(rule_of(l, 103)), 0);
             compiled_regex_set_code(rule_main_regex(rule_of(l, 103)), l.end());
         }},
        {"null message", [](const Loaded &l) { rule_set_message(rule_of(l, 103), nullptr); }},
        {"pattern in the other byte order",
         [](const Loaded &l) {
             // As a host of the other order writes it: every header field and the study
             // block's fields turned round.
             const uint8_t *crx = rule_main_regex(rule_of(l, 101));
             uint8_t *code = compiled_regex_code(crx);
             // Bytes 0 to 23 are turned round as six 32-bit fields and bytes 24 to 47 as twelve
             // 16-bit fields. What follows the first 48 bytes is left as it is. Unlike the refused
             // case that swaps the first word alone, the size now reads correctly once swapped.
             for (int off = 0; off < 24; off += 4)
                 store_u32(code + off, __builtin_bswap32(load_u32(code + off)));
             for (int off = 24; off < 48; off += 2)
                 store_u16(code + off, __builtin_bswap16(load_u16(code + off)));
             uint8_t *extra = compiled_regex_extra(crx);
             // The flags are the first field of pcre_extra, so they are read at offset 0. Without
             // the study flag the study pointer has no meaning and is not followed.
             if (extra && (load_u64(extra) & PCRE_EXTRA_STUDY_DATA)) {
                 uint8_t *study = (uint8_t *)load_ptr(extra + offsetof(pcre_extra, study_data));
                 // The study block's 32-bit fields are at 0, 4 and 40. The 32 bytes from 8 to 39
                 // are a bitmap of single bytes, which has no byte order to change.
                 for (int off : {0, 4, 40})
                     store_u32(study + off, __builtin_bswap32(load_u32(study + off)));
             }
         }},
        {"a false-positive rule that is also on the rule list",
         [](const Loaded &l) {
             uint8_t *table = global_copy_root_fp_table(l.root());
             // Replaces every filled list head by rule 103, which the main list also holds.
             // Reaching a rule by both ways is allowed and must not be taken for a cycle.
             for (int32_t i = 0; i < fp_table_list_count(table); i++)
                 if (fp_table_list(table, i))
                     store_ptr(fp_table_lists(table) + 8 * i, rule_of(l, 103));
         }},
        {"null extra", [](const Loaded &l) { compiled_regex_set_extra(rule_main_regex(rule_of(l, 101)), nullptr); }},
        {"extra with match limits",
         [](const Loaded &l) {
             // The two limit flags announce plain numbers inside the block, so unlike the refused
             // flags they add no pointer to follow.
             set_extra_flags(compiled_regex_extra(rule_main_regex(rule_of(l, 101))),
                             PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION);
         }},
        {"stored whitelist map",
         [](const Loaded &l) { memset(global_copy_root_rules_whitelist(l.root()), 0xee, ZARN_MAP_RECORD_SIZE); }},
        {"values of a keys-only map",
         [](const Loaded &l) { set_node_value(first_node(global_copy_root_domain_dict(l.root())), l.end()); }},
        {"a rule listed twice in groups",
         [](const Loaded &l) {
             // Group 7 lists rules 101 and 102; the second item now names 101 again. A repeated
             // rule is not a cycle, since the items themselves still form a list that ends.
             uint8_t *item = rule_group_items(group_by_id(l, 7));
             rule_group_item_set_rule(rule_group_item_next(item), rule_group_item_rule(item));
         }},
        {"rules sharing one func_map",
         [](const Loaded &l) {
             // The sharing alone is fine. The refused counterpart makes the same two changes and
             // then spoils the shared map.
             rule_set_func_map(rule_of(l, 102), rule_func_map(rule_of(l, 101)));
             rule_set_use_func_map(rule_of(l, 102), 1);
         }},
        {"groups sharing their items",
         [](const Loaded &l) { rule_group_set_items(group_by_id(l, 9), rule_group_items(group_by_id(l, 8))); }},
    };
    expect_accepted(cases, fields_pack().rules(GetParam()), check_root);
}

TEST_P(Damaged, ScriptIndex)
{
    auto check = [](const Loaded &l) { return rules_check_script_index(l.region, l.root()); };
    // The node of the "*" key, whose value names a rule file.
    auto star = [](const Loaded &l) {
        // Tries the first node, then searches every chain of the table. It has to run on an intact
        // map, so a case that needs the node asks for it before it stores the damage.
        for (uint8_t *n = first_node(l.root()); n;) {
            if (strcmp(reinterpret_cast<const char *>(n + MAP_NODE_OFF_KEY), "*") == 0)
                return n;
            // The key may sit in another bucket: search the whole table.
            uint8_t *table = static_cast<uint8_t *>(load_ptr(l.root() + MAP_OFF_BUCKET_TABLE));
            for (uint32_t b = 0; b < load_u32(l.root() + MAP_OFF_BUCKET_COUNT); b++)
                for (uint8_t *m = static_cast<uint8_t *>(load_ptr(table + 8 * b)); m;
                     m = static_cast<uint8_t *>(load_ptr(m + MAP_NODE_OFF_NEXT)))
                    if (strcmp(reinterpret_cast<const char *>(m + MAP_NODE_OFF_KEY), "*") == 0)
                        return m;
            break;
        }
        ADD_FAILURE() << "no * key";
        return static_cast<uint8_t *>(nullptr);
    };
    // The node's value is not the name itself but the place of a pointer to it. Storing to the
    // returned address therefore changes which name the key leads to.
    auto value = [=](const Loaded &l) { return static_cast<uint8_t *>(load_ptr(star(l) + MAP_NODE_OFF_VALUE_AT)); };
    const std::vector<Damage> cases = {
        {"index record sticking out", [](const Loaded &l) { brp_set_pointer_to_number(l.region, 0, l.end() - 16); }},
        {"bucket table past the end", [](const Loaded &l) { set_bucket_table(l.root(), l.end()); }},
        {"bucket count not a power of two",
         [](const Loaded &l) { set_bucket_count(l.root(), load_u32(l.root() + MAP_OFF_BUCKET_COUNT) + 1); }},
        {"chain cyclic", [=](const Loaded &l) { set_node_next(star(l), star(l)); }},
        {"base name past the end", [=](const Loaded &l) { store_ptr(value(l), l.end()); }},
        {"base name before the region", [=](const Loaded &l) { store_ptr(value(l), l.base() - 1); }},
        {"base name unterminated", [=](const Loaded &l) { store_ptr(value(l), unterminated(l)); }},
        {"value shorter than a pointer", [=](const Loaded &l) { set_node_value(star(l), l.end() - 4); }},
    };
    expect_refused(cases, fields_pack().index(GetParam()), check);
}

TEST_P(Damaged, ScriptRuleFile)
{
    // In a script rule file the root is the first rule itself, so there is no root record with
    // dictionaries or groups to check.
    auto check = [](const Loaded &l) { return rules_check_rule_list(l.region, l.root()); };
    const std::vector<Damage> cases = {
        {"first rule past the end", [](const Loaded &l) { brp_set_pointer_to_number(l.region, 0, l.end()); }},
        {"list cyclic", [](const Loaded &l) { rule_set_next(last_rule(l.root()), l.root()); }},
        {"message unterminated", [](const Loaded &l) { rule_set_message(rule_by_id(l.root(), 2), unterminated(l)); }},
        {"main code past the end",
         [](const Loaded &l) { compiled_regex_set_code(rule_main_regex(rule_by_id(l.root(), 1)), l.end()); }},
        {"args regex extra with JIT code",
         [](const Loaded &l) {
             // Rule 2 is the one with an args regex, and rule 1 supplies the extra block that is
             // borrowed for it.
             uint8_t *crx = arg_matcher_regex(rule_args_matcher(rule_by_id(l.root(), 2)));
             // Args patterns are stored without study data; give this one a JIT-flagged extra
             // made from the main pattern's.
             uint8_t *extra = compiled_regex_extra(rule_main_regex(rule_by_id(l.root(), 1)));
             // The flags are changed before the block is attached, so the args pattern never has a
             // valid extra in between.
             set_extra_flags(extra, PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_EXECUTABLE_JIT);
             compiled_regex_set_extra(crx, extra);
         }},
        {"prefix runs off the end", [](const Loaded &l) { rule_set_prefix(rule_by_id(l.root(), 2), l.end() - 1); }},
        {"own lists past the end", [](const Loaded &l) { fp_table_set_lists(rule_fp_table(rule_by_id(l.root(), 3)), l.end()); }},
        {"own fp rule code before the region",
         [](const Loaded &l) {
             // Goes three levels down: from rule 3 to its own table, to the first false-positive
             // rule in it, and to that rule's main pattern.
             compiled_regex_set_code(rule_main_regex(first_fp_rule(rule_fp_table(rule_by_id(l.root(), 3)))), l.base() - 1);
         }},
    };
    expect_refused(cases, fields_pack().script("everywhere", GetParam()), check);
}

INSTANTIATE_TEST_SUITE_P(BothDumps, Damaged, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "mmap" : "plain"; });

// ---- a relocation entry lost from the file ----

// The dump file's header and relocation table (see the dump writer): tag, image size, CRC,
// entry count, then 16-byte entries (offset of the address word, its target).
constexpr size_t kHeader = 21;

// Removes from the dump file at path the relocation entry of the address word at offset word;
// false when there is none. The checksum covers only the image, so the file still reads.
bool drop_relocation(const std::string &path, uint64_t word)
{
    std::string f = zt::read_file(path);
    // The entry count takes the last 8 bytes of the header: 13 + 8 = 21, where the table begins.
    // The file must be a complete dump, as no length is tested before the read.
    uint64_t count = load_u64(reinterpret_cast<const uint8_t *>(f.data()) + 13);
    for (uint64_t i = 0; i < count; i++) {
        size_t at = kHeader + 16 * i;
        // The first 8 bytes of an entry are the offset of the word it relocates. A word that was
        // null when the dump was written may have no entry, and then the function ends with false.
        if (load_u64(reinterpret_cast<const uint8_t *>(f.data()) + at) != word)
            continue;
        f.erase(at, 16);
        // The count has to shrink together with the table. With 10 entries the file loses 16 bytes
        // and now says 9; with the old count the reader would look for an entry that is gone.
        store_u64(reinterpret_cast<uint8_t *>(f.data()) + 13, count - 1);
        zt::write_file(path, f);
        return true;
    }
    return false;
}

TEST(DamagedFile, LostRelocationLeavesTheBuildersAddress)
{
    // The address words to lose, found in a good copy as offsets from the region's base.
    struct Case {
        const char *name;
        // Gives the address of the pointer word itself, not of what it points to, because
        // relocation entries are listed by the word's place.
        std::function<const uint8_t *(const Loaded &)> word;
    } cases[] = {
        {"root rules", [](const Loaded &l) { return l.root() + ZARN_OFF(global_copy_root, rules); }},
        {"rule message", [](const Loaded &l) { return rule_of(l, 103) + ZARN_OFF(rule, message); }},
        {"main pattern code",
         [](const Loaded &l) { return rule_main_regex(rule_of(l, 101)) + ZARN_OFF(compiled_regex, code); }},
        {"study data",
         [](const Loaded &l) {
             return compiled_regex_extra(rule_main_regex(rule_of(l, 101))) + offsetof(pcre_extra, study_data);
         }},
        {"func_dict bucket table",
         [](const Loaded &l) { return global_copy_root_func_dict(l.root()) + MAP_OFF_BUCKET_TABLE; }},
        {"group item rule",
         [](const Loaded &l) { return rule_group_items(group_by_id(l, 8)) + ZARN_OFF(rule_group_item, rule); }},
        {"target set entries",
         [](const Loaded &l) { return global_copy_root_target_set(l.root()) + ROS_OFF_ENTRIES; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A pack for each case, because the case rewrites the file on disk.
        Pack pack(kFieldsSource);
        uint64_t word;
        {
            auto good = restore(pack.rules(false), false);
            ASSERT_NE(good->region, nullptr);
            // Relocation entries hold offsets, so the address found in this copy is turned into a
            // distance from its base. The good region is released at the end of the block, before
            // the file is changed.
            word = (uint64_t)(c.word(*good) - good->base());
        }
        // Also proves that the offset was right: if no entry matched, the file would be unchanged
        // and the checks below would test nothing.
        ASSERT_TRUE(drop_relocation(pack.rules(false), word));
        auto plain = restore(pack.rules(false), false);
        ASSERT_NE(plain->region, nullptr) << "the checksum does not see the table";
        // The reader corrects only the words listed in the table. This one keeps the address it
        // had where the region was built, which does not belong to the new region.
        EXPECT_EQ(rules_check_global_copy(plain->region, plain->root()), -1);
        // The mmap dump converted from the damaged file keeps the stale address too.
        ASSERT_EQ(brp_create_mmap_dump(pack.rules(false).c_str(), pack.rules(true).c_str()), 0);
        // The conversion has just replaced the mmap file that the packer wrote, so this restores
        // the damaged content through the second reader.
        auto mapped = restore(pack.rules(true), true);
        ASSERT_NE(mapped->region, nullptr);
        EXPECT_EQ(rules_check_global_copy(mapped->region, mapped->root()), -1);
    }
}

TEST(DamagedFile, ScriptFilesWithALostRelocation)
{
    Pack pack(kFieldsSource);
    // Both offsets are taken from intact files first; after the entries are dropped the same words
    // could no longer be trusted to lead anywhere.
    uint64_t index_word, rule_word;
    {
        auto idx = restore(pack.index(false), false);
        ASSERT_NE(idx->region, nullptr);
        index_word = (uint64_t)(idx->root() + MAP_OFF_BUCKET_TABLE - idx->base());
        auto set = restore(pack.script("everywhere", false), false);
        ASSERT_NE(set->region, nullptr);
        // The first of the three rules in "everywhere" has a successor, so its next word is a real
        // pointer with a relocation entry. In a list of one rule it would be null.
        rule_word = (uint64_t)(set->root() + ZARN_OFF(rule, next) - set->base());
    }
    ASSERT_TRUE(drop_relocation(pack.index(false), index_word));
    ASSERT_TRUE(drop_relocation(pack.script("everywhere", false), rule_word));
    auto idx = restore(pack.index(false), false);
    ASSERT_NE(idx->region, nullptr);
    // The index's root is the map itself, so the word lost here is the map's pointer to its bucket
    // table.
    EXPECT_EQ(rules_check_script_index(idx->region, idx->root()), -1);
    auto set = restore(pack.script("everywhere", false), false);
    ASSERT_NE(set->region, nullptr);
    EXPECT_EQ(rules_check_rule_list(set->region, set->root()), -1);
}

// The study block size the check requires is the one PCRE reports.
TEST(RegionCheck, StudyBlockSizeIsPcres)
{
    const char *err = nullptr;
    int off = 0;
    pcre *re = pcre_compile("a+b", 0, &err, &off, nullptr);
    ASSERT_NE(re, nullptr);
    // Option 0 asks for ordinary study data without JIT. pcre_study() may return null without an
    // error when it finds nothing useful, so the pattern has to be one that gives a result.
    pcre_extra *extra = pcre_study(re, 0, &err);
    ASSERT_NE(extra, nullptr);
    size_t study = 0, size = 0;
    EXPECT_EQ(pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &study), 0);
    // The damage "study data runs off the end" uses end() - 43, which is one byte short only as
    // long as this size is 44.
    EXPECT_EQ(study, 44u);
    EXPECT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
    EXPECT_GE(size, 64u) << "the compiled header the check reads";
    EXPECT_EQ(load_u32(reinterpret_cast<const uint8_t *>(re)), 0x50435245u);
    // The second 32-bit word of a compiled pattern is its size. The code_len damages rest on this,
    // as the check compares the two.
    EXPECT_EQ(load_u32(reinterpret_cast<const uint8_t *>(re) + 4), (uint32_t)size);
    // The study data goes back through its own function, which also covers what PCRE attached to
    // it, and not through a plain free.
    pcre_free_study(extra);
    pcre_free(re);
}

// ---- the fuzzer's seeds ----

// The seed files of fuzz/rules/fuzz_rules_file.cpp: a mode byte (bit 0: fit the checksum to a
// damaged image; bits 1-2: 0 rules file, 1 script rule file, 2 script index), then a dump file.
std::string seed_dir() { return std::string(ZARN_SOURCE_DIR) + "/fuzz/rules/corpus/rules_file"; }

void write_seeds(const std::string &out)
{
    // The first part of each pair becomes the prefix of the seed's file name, so seeds from
    // different sources do not overwrite each other.
    std::vector<std::pair<std::string, std::string>> sources = {
        {"example", std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml"}};
    for (const char *n : {"fields", "script", "small"})
        sources.push_back({n, std::string(ZARN_SOURCE_DIR) + "/fuzz/rules/corpus/pack_source/" + n + ".yaml"});
    zt::make_dirs(out);
    for (const auto &src : sources) {
        YAML::Node root = YAML::LoadFile(src.second);
        zt::TempDir dir;
        packer::PackOptions options;
        options.outroot = dir.path();
        // Seeds hold only the plain form, the one that the test below restores.
        options.mmap = false;
        options.only = {"rules"};
        // A source without script rules yields just the rules file.
        if (root["script_rules"])
            options.only.insert("script-rules");
        packer::write_pack(root, options);
        // Writes one seed: the mode byte first, then the dump unchanged. The name is made of the
        // source and the kind, as in "fields-rules".
        auto emit = [&](const std::string &name, char mode, const std::string &file) {
            zt::write_file(out + "/" + src.first + "-" + name, std::string(1, mode) + zt::read_file(file));
        };
        // Mode 1 sets bit 0 and leaves the kind at 0, a rules file.
        emit("rules", 1, dir.path() + ZARN_PATH_RULES_DEFAULT);
        std::string scripts = dir.path() + ZARN_DIR_SCRIPT_RULES;
        for (const std::string &f : zt::list_dir(scripts)) {
            // 5 is binary 101: bit 0 set and kind 2, the script index.
            if (f == ZARN_SCRIPT_INDEX_DUMP)
                emit("index", 5, scripts + f);
            else if (f.size() > 6 && f.compare(f.size() - 6, 6, ".srule") == 0)
                emit("set-" + f.substr(0, f.size() - 6), 3, scripts + f);
        }
    }
}

// Every committed seed is a real region that the check accepts, so the fuzzer starts from
// inputs that reach the walk over used records. ZARN_WRITE_FUZZ_SEEDS=<folder> writes them
// anew first (from the repository root: fuzz/rules/corpus/rules_file).
TEST(FuzzSeeds, CommittedSeedsPassTheCheck)
{
    // Writes to the folder named in the variable, while the test goes on to read seed_dir(). Only
    // when both are the same folder does it check what it has just written.
    if (const char *out = getenv("ZARN_WRITE_FUZZ_SEEDS"))
        write_seeds(out);
    std::vector<std::string> seeds = zt::list_dir(seed_dir());
    // An empty folder would let the loop run zero times and the test pass without a single seed.
    ASSERT_FALSE(seeds.empty());
    zt::TempDir dir;
    for (const std::string &name : seeds) {
        SCOPED_TRACE(name);
        // Only the files directly in the folder are written from packs; found/ holds inputs the
        // fuzzer's merge kept, which need not be valid regions.
        if (!std::filesystem::is_regular_file(seed_dir() + "/" + name))
            continue;
        std::string bytes = zt::read_file(seed_dir() + "/" + name);
        // There must be something behind the mode byte, otherwise no dump is left to restore.
        ASSERT_GT(bytes.size(), 1u);
        // The reader expects a bare dump, so the mode byte is cut off. The same path is written
        // again for each seed.
        zt::write_file(dir / "dump", bytes.substr(1));
        auto l = restore(dir / "dump", false);
        ASSERT_NE(l->region, nullptr);
        // Drops bit 0 and keeps the next two: 1 gives 0, 3 gives 1 and 5 gives 2. The value 3
        // would also go to the index check through the default branch.
        switch ((bytes[0] >> 1) & 3) {
        case 0:
            EXPECT_EQ(rules_check_global_copy(l->region, l->root()), 0);
            break;
        case 1:
            EXPECT_EQ(rules_check_rule_list(l->region, l->root()), 0);
            break;
        default:
            EXPECT_EQ(rules_check_script_index(l->region, l->root()), 0);
            break;
        }
    }
}

}  // namespace
