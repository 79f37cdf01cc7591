// Script rules: the index of per-script rule files and the per-key cache of loaded sets.
//
// The index (autorules.slistdump, else autorules.slist) maps a script path, or "*" for every
// script, to the base name of a rule file; NAME.sruledump, else NAME.srule, holds a region
// whose numbered pointer 0 is the first rule of the set. Rule files are loaded on a key's
// first lookup and kept, like the answer "no rules", until the next reset.
//
// Several keys commonly name one rule file. A file is loaded once and the set is shared by
// every key that names it: an mmap dump sits at the address it records, so a second mapping of
// the same file cannot succeed while the first is kept. The sets are owned by the table of
// loaded files (base name -> set); the per-key cache only points at them.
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

// The loaded rule files by base name; owns every set the per-key cache points at.
map script_rule_files;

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

void script_release_set(script_rule_set *set)
{
    if (set->region && set->release)
        set->release(set->region);
    free(set);
}

// The set of a base name: the one already loaded for another key, or a new load recorded in
// the table of loaded files. Returns no_rules when the file cannot be loaded, or when it
// cannot be recorded (an unrecorded set would have no owner to release it).
script_rule_set *script_shared_set(const char *base)
{
    const uint8_t *loaded = (const uint8_t *)map_get_(&script_rule_files, base);
    if (loaded) {
        script_rule_set *set = (script_rule_set *)load_ptr(loaded);
        if (set)
            return set;
    }
    script_rule_set *set = script_load_set(base);
    if (!set)
        return no_rules;
    if (map_set_(&script_rule_files, base, &set, (int32_t)sizeof set) != 0) {
        script_release_set(set);
        return no_rules;
    }
    return set;
}

// Records the answer for key in the cache and the memo. A failed cache store only costs a
// later lookup: the memo still holds the answer, and the set stays owned by the file table.
script_rule_set *script_remember(script_memo *memo, const char *key, script_rule_set *answer)
{
    (void)map_set_(&script_rules_cache, key, &answer, (int32_t)sizeof answer);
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
    if (base)
        answer = script_shared_set(base);
    return script_remember(memo, key, answer);
}

ZARN_API void zarn_reset_script_rules(void)
{
    // Each set is released once, through the file table that owns it; the per-key cache only
    // points at sets.
    map_iter it = map_iter_();
    while (map_next_(&script_rule_files, &it)) {
        const uint8_t *value = (const uint8_t *)map_value_(&it);
        script_rule_set *set = value ? (script_rule_set *)load_ptr(value) : nullptr;
        if (set && set != no_rules)
            script_release_set(set);
    }
    map_deinit_(&script_rule_files);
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
