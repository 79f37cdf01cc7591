// Script rules: the index of per-script rule files and the per-key cache of loaded sets.
//
// The index (autorules.slistdump, else autorules.slist) maps a script path, or "*" for every
// script, to the base name of a rule file; NAME.sruledump, else NAME.srule, holds a region
// whose numbered pointer 0 is the first rule of the set. Rule files are loaded on a key's
// first lookup and kept, like the answer "no rules", until the next reset.
//
// Two memo slots (one for "*", one for every other key) remember the caller's name pointer
// of the last lookup and its answer, so that the check of a script that is run again and
// again costs one pointer comparison.
#include <stdlib.h>
#include <string.h>

#include "core/foundation/settings.h"
#include "core/rules/region_check.h"
#include "core/rules/rule_state.h"
#include "shared-storage/dumper/dump_key.h"
#include "zarn/brp.h"

void *script_index_region = nullptr;
void (*script_index_release)(void *region) = free;
map *script_index = nullptr;
map script_rules_cache;

namespace {

// The cache's and the memos' mark for a key without rules.
script_rule_set *const no_rules = (script_rule_set *)~(uintptr_t)0;

struct script_memo {
    const void *source;
    script_rule_set *answer;  // a set, no_rules, or null
};

script_memo memo_all;    // the key "*"
script_memo memo_other;  // every other key

script_rule_set *script_public_answer(script_rule_set *answer)
{
    return answer == no_rules ? nullptr : answer;
}

// Checks a freshly restored index region. Returns 0 with its map in *index (null when the
// region has no numbered pointer 0), or -1 when the map's pointers leave the region.
int script_index_of(void *region, map **index)
{
    uint8_t *root = (uint8_t *)brp_get_pointer_with_number(region, 0);
    *index = as_map(root);
    if (root && rules_check_script_index(region, root) != 0)
        return -1;
    return 0;
}

// Makes region the loaded index, releasing the index it replaces.
void script_install_index(void *region, void (*release)(void *), map *index)
{
    if (script_index_region && script_index_release && script_index_region != region)
        script_index_release(script_index_region);
    script_index_region = region;
    script_index_release = release;
    script_index = index;
}

// Builds dir + base + ext in a zero-filled path buffer; bounded appends keep it terminated.
void script_rule_path(const char *dir, const char *base, const char *ext, char path[ZARN_PATH_MAX])
{
    memset(path, 0, ZARN_PATH_MAX);
    uint64_t room = ZARN_PATH_MAX - 1;
    zarn_strnadd(path, dir, strlen(dir), ZARN_PATH_MAX - 1, &room);
    zarn_strnadd(path, base, strlen(base), ZARN_PATH_MAX - 1, &room);
    zarn_strnadd(path, ext, strlen(ext), ZARN_PATH_MAX - 1, &room);
}

// Wraps a restored rule file: the set, or null (the region is then released) when the region
// has no first rule, its rules leave the region, or memory ran out.
script_rule_set *script_wrap_set(void *region, void (*release)(void *))
{
    const uint8_t *first = (const uint8_t *)brp_get_pointer_with_number(region, 0);
    if (first && rules_check_rule_list(region, first) == 0) {
        script_rule_set *set = (script_rule_set *)malloc(sizeof *set);
        if (set) {
            set->first_rule = first;
            set->region = region;
            set->release = release;
            return set;
        }
    }
    release(region);
    return nullptr;
}

// Loads the rule set of a base name: the mmap dump first, then the plain dump.
script_rule_set *script_load_set(const char *base)
{
    char dir[ZARN_PATH_MAX];
    if (zarn_settings_path(ZARN_DIR_SCRIPT_RULES, dir) < 0)
        return nullptr;
    char path[ZARN_PATH_MAX];

    script_rule_path(dir, base, ZARN_SCRIPT_RULES_MMAP_EXT, path);
    void (*release)(void *) = nullptr;
    void *region = brp_restore_mmap_dump(path, &release);
    if (region) {
        script_rule_set *set = script_wrap_set(region, release);
        if (set)
            return set;
    }

    script_rule_path(dir, base, ZARN_SCRIPT_RULES_DUMP_EXT, path);
    region = brp_restore_dump(path, brp_dump_scramble_key);
    if (region)
        return script_wrap_set(region, free);
    return nullptr;
}

// Records the answer for key in the cache and the memo. A failed cache store only costs a
// later reload: the memo still holds the answer, and an uncached set is released with it.
script_rule_set *script_remember(script_memo *memo, const char *key, script_rule_set *answer)
{
    if (map_set_(&script_rules_cache, key, &answer, (int32_t)sizeof answer) != 0 && answer != no_rules) {
        if (answer->region && answer->release)
            answer->release(answer->region);
        free(answer);
        answer = no_rules;
    }
    memo->answer = answer;
    return script_public_answer(answer);
}

}  // namespace

ZARN_API void zarn_load_script_rules(void)
{
    char dir[ZARN_PATH_MAX], path[ZARN_PATH_MAX];
    if (zarn_settings_path(ZARN_DIR_SCRIPT_RULES, dir) < 0)
        return;

    script_rule_path(dir, ZARN_SCRIPT_INDEX_MMAP, "", path);
    void (*release)(void *) = nullptr;
    void *region = brp_restore_mmap_dump(path, &release);
    map *index = nullptr;
    if (region && script_index_of(region, &index) != 0) {
        // A damaged mmap index counts as none at all.
        release(region);
        region = nullptr;
    }
    if (region) {
        if (index) {
            script_install_index(region, release, index);
            return;
        }
        release(region);
    } else if (script_index) {
        // No mmap index this time: the index already loaded stays in use.
        return;
    }

    script_rule_path(dir, ZARN_SCRIPT_INDEX_DUMP, "", path);
    region = brp_restore_dump(path, brp_dump_scramble_key);
    if (!region)
        return;
    if (script_index_of(region, &index) != 0 || !index) {
        free(region);
        return;
    }
    script_install_index(region, free, index);
}

ZARN_API script_rule_set *zarn_get_script_rules(const char *key, const void *source)
{
    if (!script_index || !source || !key)
        return nullptr;
    script_memo *memo = (key[0] == '*' && key[1] == '\0') ? &memo_all : &memo_other;
    if (memo->source == source)
        return script_public_answer(memo->answer);
    memo->source = source;

    const uint8_t *cached = (const uint8_t *)map_get_(&script_rules_cache, key);
    if (cached) {
        script_rule_set *answer = (script_rule_set *)load_ptr(cached);
        if (answer) {
            memo->answer = answer;
            return script_public_answer(answer);
        }
    }

    script_rule_set *answer = no_rules;
    const uint8_t *entry = (const uint8_t *)map_get_(script_index, key);
    const char *base = entry ? (const char *)load_ptr(entry) : nullptr;
    if (base) {
        script_rule_set *set = script_load_set(base);
        if (set)
            answer = set;
    }
    return script_remember(memo, key, answer);
}

ZARN_API void zarn_reset_script_rules(void)
{
    map_iter it = map_iter_();
    while (map_next_(&script_rules_cache, &it)) {
        const uint8_t *value = (const uint8_t *)map_value_(&it);
        script_rule_set *set = value ? (script_rule_set *)load_ptr(value) : nullptr;
        if (!set || set == no_rules)
            continue;
        if (set->region && set->release)
            set->release(set->region);
        free(set);
    }
    map_deinit_(&script_rules_cache);
    memo_all.source = nullptr;
    memo_all.answer = nullptr;
    memo_other.source = nullptr;
    memo_other.answer = nullptr;
}

ZARN_API void zarn_free_queue(void)
{
    zarn_reset_script_rules();
}
