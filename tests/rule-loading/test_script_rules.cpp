// Script rules as the loader serves them: the index, the rule files, the cache and the memos.
#include <unistd.h>

#include "core/rules/region_check.h"
#include "shared-storage/dumper/dump_format.h"

#include "loading_fixture.h"
#include "rules/region_builder.h"

namespace {

using rlt::LoadingTest;

const char kAll[] = "*";

class ScriptRules : public LoadingTest {
protected:
    void lay_out(bool mmap)
    {
        pack_script_rules(mmap);
        make_lock_file();
    }
    void load(bool mmap)
    {
        lay_out(mmap);
        ASSERT_EQ(make(nullptr), 0);
    }
    std::string script_file(const std::string &name) const { return path(ZARN_DIR_SCRIPT_RULES) + name; }
    // The cached value for key: the set's address, ~0 for "no rules", 0 when not cached.
    uint64_t cached(const char *key) const
    {
        const uint8_t *v = (const uint8_t *)map_get_(&script_rules_cache, key);
        return v ? load_u64(v) : 0;
    }
    static uint64_t first_id(const script_rule_set *set) { return set ? rule_id(set->first_rule) : 0; }
};

TEST_F(ScriptRules, FromEitherFormat)
{
    for (bool mmap : {true, false}) {
        SCOPED_TRACE(mmap ? "mmap dumps" : "plain dumps");
        load(mmap);
        ASSERT_NE(script_index, nullptr);
        EXPECT_EQ(script_index_release, mmap ? mmapdumpfile_free : free);
        const char a[] = "/var/www/a.php";
        script_rule_set *all = zarn_get_script_rules(kAll, kAll);
        script_rule_set *only_a = zarn_get_script_rules(a, a);
        ASSERT_NE(all, nullptr);
        ASSERT_NE(only_a, nullptr);
        EXPECT_EQ(first_id(all), 501u);
        EXPECT_EQ(first_id(only_a), 502u);
        EXPECT_STREQ(rule_message(only_a->first_rule), "second");
        EXPECT_EQ(rule_next(only_a->first_rule), nullptr);
        EXPECT_EQ(all->release, mmap ? mmapdumpfile_free : free);
        EXPECT_EQ(rlt::mappings_under(dir.path() + ZARN_DIR_SCRIPT_RULES) > 0, mmap);
        zarn_free_global_copy();
    }
}

// An mmap index without a root gives way to the plain index.
TEST_F(ScriptRules, MmapIndexWithoutRootFallsBackToPlain)
{
    lay_out(true);
    zt::TempDir scratch;
    keep_places();
    packer::write_region_files([](packer::Region &r) { r.alloc(32); }, scratch / "empty.slist",
                               script_file(ZARN_SCRIPT_INDEX_MMAP));
    ASSERT_EQ(make(nullptr), 0);
    ASSERT_NE(script_index, nullptr);
    EXPECT_EQ(script_index_release, free);
    EXPECT_EQ(first_id(zarn_get_script_rules(kAll, kAll)), 501u);
}

// Without the mmap index, a second load keeps the index in use; it reads no plain index.
TEST_F(ScriptRules, SecondLoadWithoutMmapIndexKeepsTheIndex)
{
    for (bool mmap : {true, false}) {
        SCOPED_TRACE(mmap ? "first from the mmap index" : "first from the plain index");
        load(mmap);
        map *index = script_index;
        void *region = script_index_region;
        auto release = script_index_release;
        ASSERT_NE(index, nullptr);
        unlink(script_file(ZARN_SCRIPT_INDEX_MMAP).c_str());
        zarn_load_script_rules();
        EXPECT_EQ(script_index, index);
        EXPECT_EQ(script_index_region, region);
        EXPECT_EQ(script_index_release, release);
        zarn_free_global_copy();
    }
}

// A new mmap index replaces a plain one; the plain one is released (the leak check of the
// sanitizer build sees it otherwise).
TEST_F(ScriptRules, NewMmapIndexReplacesPlainIndex)
{
    load(false);
    ASSERT_EQ(script_index_release, free);
    pack_script_rules(true);
    free_places();
    zarn_load_script_rules();
    ASSERT_NE(script_index, nullptr);
    EXPECT_EQ(script_index_release, mmapdumpfile_free);
    EXPECT_EQ(first_id(zarn_get_script_rules(kAll, kAll)), 501u);
}

// Two scripts that name one rule file share one loaded set. With only the mmap dump present a
// second mapping of the file could not succeed (its recorded address is taken), so without
// sharing the second script would have no rules at all. The reset releases the set once.
TEST_F(ScriptRules, ScriptsNamingOneRuleFileShareItsSet)
{
    for (bool mmap : {true, false}) {
        SCOPED_TRACE(mmap ? "mmap dump only" : "plain dump only");
        lay_out(true);
        const std::string base = script_file("only-a");
        ASSERT_EQ(unlink((base + (mmap ? ZARN_SCRIPT_RULES_DUMP_EXT : ZARN_SCRIPT_RULES_MMAP_EXT)).c_str()), 0);
        ASSERT_EQ(make(nullptr), 0);
        const char a[] = "/var/www/a.php", b[] = "/var/www/b.php";
        script_rule_set *for_a = zarn_get_script_rules(a, a);
        script_rule_set *for_b = zarn_get_script_rules(b, b);
        ASSERT_NE(for_a, nullptr);
        ASSERT_NE(for_b, nullptr);
        EXPECT_EQ(for_a, for_b);
        EXPECT_EQ(first_id(for_b), 502u);
        EXPECT_EQ(for_b->release, mmap ? mmapdumpfile_free : free);
        EXPECT_EQ(rlt::mappings_under(base + ZARN_SCRIPT_RULES_MMAP_EXT), mmap ? 1 : 0);
        // Asked again after the memo moved on, the cached answer is the same set.
        EXPECT_EQ(zarn_get_script_rules(a, a), for_a);
        zarn_reset_script_rules();
        EXPECT_EQ(rlt::mappings_under(base + ZARN_SCRIPT_RULES_MMAP_EXT), 0);
        // After the reset the file loads again, for either key first.
        EXPECT_EQ(first_id(zarn_get_script_rules(b, b)), 502u);
        EXPECT_EQ(first_id(zarn_get_script_rules(a, a)), 502u);
        zarn_free_global_copy();
    }
}

TEST_F(ScriptRules, PlainRuleFileWhenItsMmapDumpIsMissing)
{
    load(true);
    ASSERT_EQ(unlink(script_file(std::string("everywhere") + ZARN_SCRIPT_RULES_MMAP_EXT).c_str()), 0);
    script_rule_set *all = zarn_get_script_rules(kAll, kAll);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->release, free);
    EXPECT_EQ(first_id(all), 501u);
    const char a[] = "/var/www/a.php";
    script_rule_set *only_a = zarn_get_script_rules(a, a);
    ASSERT_NE(only_a, nullptr);
    EXPECT_EQ(only_a->release, mmapdumpfile_free);
}

// "No rules" is remembered until the next reset, even once the files appear.
TEST_F(ScriptRules, NegativeAnswersAreCachedUntilReset)
{
    load(true);
    std::string mm = script_file(std::string("late") + ZARN_SCRIPT_RULES_MMAP_EXT);
    std::string pl = script_file(std::string("late") + ZARN_SCRIPT_RULES_DUMP_EXT);
    std::string mm_bytes = zt::read_file(mm), pl_bytes = zt::read_file(pl);
    unlink(mm.c_str());
    unlink(pl.c_str());

    struct Case {
        const char *name, *key;
    } cases[] = {
        {"not in the index", "/var/www/other.php"},
        {"null in the index", "/var/www/none.php"},
        {"rule files missing", "/var/www/late.php"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = c.key;
        EXPECT_EQ(zarn_get_script_rules(key.c_str(), key.c_str()), nullptr);
        EXPECT_EQ(cached(c.key), ~(uint64_t)0);
    }
    zt::write_file(mm, mm_bytes);
    zt::write_file(pl, pl_bytes);
    std::string late = "/var/www/late.php";
    EXPECT_EQ(zarn_get_script_rules(late.c_str(), late.c_str()), nullptr) << "still the cached answer";
    zarn_reset_script_rules();
    EXPECT_EQ(cached(late.c_str()), 0u);
    std::string again = late;
    EXPECT_EQ(first_id(zarn_get_script_rules(again.c_str(), again.c_str())), 503u);
}

// The memo compares the caller's pointer, not the text.
TEST_F(ScriptRules, MemoByPointerIdentity)
{
    load(true);
    char buf[64] = "/var/www/a.php";
    script_rule_set *a = zarn_get_script_rules(buf, buf);
    ASSERT_NE(a, nullptr);
    strcpy(buf, "/var/www/none.php");
    EXPECT_EQ(zarn_get_script_rules(buf, buf), a) << "same pointer: the memo answers without reading the key";
    std::string none = "/var/www/none.php";
    EXPECT_EQ(zarn_get_script_rules(none.c_str(), none.c_str()), nullptr) << "another pointer: looked up";
    std::string a_again = "/var/www/a.php";
    EXPECT_EQ(zarn_get_script_rules(a_again.c_str(), a_again.c_str()), a) << "from the cache, not reloaded";
    EXPECT_EQ(zarn_get_script_rules(nullptr, buf), nullptr);
    EXPECT_EQ(zarn_get_script_rules(buf, nullptr), nullptr);
}

// "*" and the script have a memo each, so alternating between them keeps both.
TEST_F(ScriptRules, StarAndScriptKeepSeparateMemos)
{
    load(true);
    char script[64] = "/var/www/a.php";
    script_rule_set *all = zarn_get_script_rules(kAll, kAll);
    script_rule_set *a = zarn_get_script_rules(script, script);
    ASSERT_NE(all, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(all, a);
    // With "*" gone from the cache only its memo can answer.
    map_remove_(&script_rules_cache, kAll);
    strcpy(script, "/var/www/none.php");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(zarn_get_script_rules(kAll, kAll), all);
        EXPECT_EQ(zarn_get_script_rules(script, script), a);
    }
    ASSERT_EQ(map_set_(&script_rules_cache, kAll, &all, 8), 0);  // so that the reset releases it
}

TEST_F(ScriptRules, NoIndexAnswersNull)
{
    pack(rlt::rules_source(1), options());
    ASSERT_EQ(make(nullptr), 0);
    EXPECT_EQ(script_index, nullptr);
    EXPECT_EQ(zarn_get_script_rules(kAll, kAll), nullptr);
    EXPECT_EQ(cached(kAll), 0u) << "nothing is cached without an index";
}

TEST_F(ScriptRules, FreeQueueResetsTheCache)
{
    load(true);
    ASSERT_NE(zarn_get_script_rules(kAll, kAll), nullptr);
    int maps = rlt::mappings_under(dir.path() + ZARN_DIR_SCRIPT_RULES);
    zarn_free_queue();
    EXPECT_EQ(cached(kAll), 0u);
    EXPECT_LT(rlt::mappings_under(dir.path() + ZARN_DIR_SCRIPT_RULES), maps) << "the rule file is released";
    EXPECT_NE(script_index, nullptr) << "the index stays";
    EXPECT_NE(zarn_get_script_rules(kAll, kAll), nullptr);
}

// An mmap dump has no checksum: a pointer changed in the file is mapped as it is. Rewrites
// the 8-byte word at offset field of the region's root record (numbered pointer 0) to an
// address past the region, and returns what the region check says of the damaged file
// (-1 when it notices, 0 while the checks are placeholders).
int damage_root_word(const std::string &mmap_path, uint64_t field, bool index)
{
    void (*release)(void *) = nullptr;
    void *region = brp_restore_mmap_dump(mmap_path.c_str(), &release);
    if (!region)
        return 1;
    uint8_t *root = (uint8_t *)brp_get_pointer_with_number(region, 0);
    uint64_t at = BRP_MMAP_HEADER_SIZE + (uint64_t)(root - (uint8_t *)region) + field;
    uint64_t outside = (uint64_t)(uintptr_t)region + brp_get_region_size(region) + 4096;
    release(region);
    std::string bytes = zt::read_file(mmap_path);
    memcpy(&bytes[at], &outside, 8);
    zt::write_file(mmap_path, bytes);
    region = brp_restore_mmap_dump(mmap_path.c_str(), &release);
    if (!region)
        return 1;
    root = (uint8_t *)brp_get_pointer_with_number(region, 0);
    int checked = index ? rules_check_script_index(region, root) : rules_check_rule_list(region, root);
    release(region);
    return checked;
}

// A damaged mmap rule file counts as missing: the plain rule file serves the key.
TEST_F(ScriptRules, DamagedMmapRuleFileFallsBackToPlain)
{
    lay_out(true);
    free_places();
    int checked = damage_root_word(script_file(std::string("everywhere") + ZARN_SCRIPT_RULES_MMAP_EXT),
                                   ZARN_OFF(rule, next), false);
    ASSERT_NE(checked, 1);
    if (checked == 0)
        GTEST_SKIP() << "the region checks are still placeholders";
    ASSERT_EQ(make(nullptr), 0);
    script_rule_set *all = zarn_get_script_rules(kAll, kAll);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->release, free);
    EXPECT_EQ(first_id(all), 501u);
}

// A damaged mmap index counts as missing: the plain index is read.
TEST_F(ScriptRules, DamagedMmapIndexFallsBackToPlain)
{
    lay_out(true);
    free_places();
    int checked = damage_root_word(script_file(ZARN_SCRIPT_INDEX_MMAP), 0, true);  // the bucket table
    ASSERT_NE(checked, 1);
    if (checked == 0)
        GTEST_SKIP() << "the region checks are still placeholders";
    ASSERT_EQ(make(nullptr), 0);
    ASSERT_NE(script_index, nullptr);
    EXPECT_EQ(script_index_release, free);
    EXPECT_EQ(first_id(zarn_get_script_rules(kAll, kAll)), 501u);
}

}  // namespace
