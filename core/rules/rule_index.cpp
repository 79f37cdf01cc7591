// Building the walk index of a loaded rule set (see rule_index.h).
#include "core/rules/rule_index.h"

#include <pcre.h>
#include <stdlib.h>
#include <string.h>

#include "core/rules/rule_records.h"
#include "core/rules/stored_pattern.h"
#include "zarn/rules.h"

// Rule flags value of a request-init rule: never tested on calls.
#define RI_FLAG_RINIT 8
// A rule that can begin with more letters than this is listed under "any".
#define RI_MAX_LETTERS 16
#define RI_ANY 0xFFu

namespace {

rule_index *ri_current;
int ri_jit_wanted;

// The JIT code of a tagged pattern, or null when the JIT cannot compile it.
const void *ri_jit(const uint8_t *crx)
{
    const char *err = nullptr;
    pcre_extra *extra = pcre_study((const pcre *)compiled_regex_code(crx), PCRE_STUDY_JIT_COMPILE, &err);
    int jitted = 0;
    if (extra && pcre_fullinfo((const pcre *)compiled_regex_code(crx), extra, PCRE_INFO_JIT, &jitted) == 0 &&
        jitted == 1)
        return extra;
    if (extra)
        pcre_free_study(extra);
    return nullptr;
}

// Fills the rule's four JIT slots (each null when its pattern has no JIT code).
void ri_add_jit(const uint8_t *rule, uint32_t fast, const void **slots)
{
    if (fast & RULE_FAST_ARGS)
        slots[RULE_JIT_ARGS] = ri_jit(arg_matcher_regex(rule_args_matcher(rule)));
    if (fast & RULE_FAST_ARG0)
        slots[RULE_JIT_ARG0] = ri_jit(arg_matcher_regex(rule_arg0_matcher(rule)));
    if (fast & RULE_FAST_ARG1)
        slots[RULE_JIT_ARG1] = ri_jit(arg_matcher_regex(rule_arg1_matcher(rule)));
    if (fast & RULE_FAST_SCRIPT)
        slots[RULE_JIT_SCRIPT] = ri_jit(rule_script_regex(rule));
}

// The first and the required character of a tagged argument pattern, for the recognizer's
// pre-test (see rule_shape).
void ri_add_pre(const uint8_t *matcher, int k, rule_shape *shape)
{
    const pcre *code = (const pcre *)compiled_regex_code(arg_matcher_regex(matcher));
    int flags = 0, c = 0;
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_FIRSTCHARACTERFLAGS, &flags) == 0 && flags == 1 &&
        pcre_fullinfo(code, nullptr, PCRE_INFO_FIRSTCHARACTER, &c) == 0 && c >= 0 && c <= 255) {
        shape->pre_first[k] = (uint8_t)c;
        shape->pre_flags |= (uint8_t)(1u << (2 * k));
    }
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_REQUIREDCHARFLAGS, &flags) == 0 && flags == 1 &&
        pcre_fullinfo(code, nullptr, PCRE_INFO_REQUIREDCHAR, &c) == 0 && c >= 0 && c <= 255) {
        shape->pre_required[k] = (uint8_t)c;
        shape->pre_flags |= (uint8_t)(1u << (2 * k + 1));
    }
}

// A stored kind, mode or switch as the few values the recognizer tells apart.
uint8_t ri_one_two_or_zero(int32_t v)
{
    return v == 1 ? 1 : v == 2 ? 2 : 0;
}

// The letters a rule's subject can begin with.
struct ri_first {
    uint8_t count;  // RI_ANY: any letter
    uint8_t letters[RI_MAX_LETTERS];
};

void ri_first_add(ri_first *f, uint8_t c)
{
    if (f->count == RI_ANY)
        return;
    for (uint8_t i = 0; i < f->count; i++)
        if (f->letters[i] == c)
            return;
    if (f->count == RI_MAX_LETTERS) {
        f->count = RI_ANY;
        return;
    }
    f->letters[f->count++] = c;
}

bool ri_pattern_tagged(const uint8_t *crx)
{
    int32_t len = compiled_regex_code_len(crx);
    uint64_t tag = compiled_regex_start_tag(crx);
    if (len <= 0 || tag == 0)
        return false;
    const uint8_t *study = zarn_stored_extra_study(compiled_regex_extra(crx));
    return tag == zarn_pattern_start_tag(compiled_regex_code(crx), (size_t)len, study);
}

// What a subject pattern can begin with. Only a tagged pattern is asked: PCRE works out the
// first character and the start bitmap for its start-up optimisation, and these answer for
// every match only where that optimisation cannot change a result.
void ri_pattern_first(const uint8_t *crx, ri_first *f)
{
    const pcre *code = (const pcre *)compiled_regex_code(crx);
    pcre_extra extra;
    const pcre_extra *use = nullptr;
    const uint8_t *stored = compiled_regex_extra(crx);
    if (stored) {
        memcpy(&extra, stored, sizeof extra);
        use = &extra;
    }
    int first_flags = 0;
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_FIRSTCHARACTERFLAGS, &first_flags) == 0 && first_flags == 1) {
        int c = 0;
        if (pcre_fullinfo(code, nullptr, PCRE_INFO_FIRSTCHARACTER, &c) == 0 && c >= 0 && c <= 255) {
            // PCRE does not say whether a first character is caseless; with the default
            // tables only ASCII letters have another case.
            ri_first_add(f, (uint8_t)c);
            if (c >= 'a' && c <= 'z')
                ri_first_add(f, (uint8_t)(c - 'a' + 'A'));
            if (c >= 'A' && c <= 'Z')
                ri_first_add(f, (uint8_t)(c - 'A' + 'a'));
            return;
        }
    }
    const unsigned char *table = nullptr;
    if (first_flags == 0 && use && pcre_fullinfo(code, use, PCRE_INFO_FIRSTTABLE, &table) == 0 && table) {
        for (int c = 0; c < 256; c++)
            if (table[c / 8] & (1u << (c % 8)))
                ri_first_add(f, (uint8_t)c);
        return;
    }
    f->count = RI_ANY;
}

// Can the rule fire on a call at all? The recognizer fails such rules at once.
bool ri_rule_testable(const uint8_t *rule)
{
    if (!rule || (rule_flags(rule) & RI_FLAG_RINIT) != 0)
        return false;
    int32_t mode = rule_match_mode(rule);
    if (mode == 0)
        return compiled_regex_code_len(rule_main_regex(rule)) > 0;
    if (mode == 1)
        return rule_prefix(rule) && rule_prefix_len(rule) > 0;
    return true;
}

void ri_rule_first(const uint8_t *rule, uint32_t fast, ri_first *f)
{
    f->count = 0;
    int32_t mode = rule_match_mode(rule);
    if (mode == 0) {
        if (fast & RULE_FAST_MAIN)
            ri_pattern_first(rule_main_regex(rule), f);
        else
            f->count = RI_ANY;
    } else if (mode == 1) {
        ri_first_add(f, (uint8_t)rule_prefix(rule)[0]);
    } else {
        ri_first_add(f, rule_first_char(rule));
    }
}

// ---- Pattern classes: one per distinct pattern ----

struct ri_classes {
    const uint8_t **slots;  // a compiled_regex of the class, or null
    uint32_t *fast;         // the fast bit it was classed with
    uint32_t *ids;
    uint32_t mask;
    uint32_t count;
};

bool ri_classes_alloc(ri_classes *c, uint64_t slots)
{
    c->slots = (const uint8_t **)calloc(slots, sizeof(uint8_t *));
    c->fast = (uint32_t *)calloc(slots, sizeof(uint32_t));
    c->ids = (uint32_t *)calloc(slots, sizeof(uint32_t));
    c->mask = (uint32_t)(slots - 1);
    c->count = 0;
    return c->slots && c->fast && c->ids;
}

void ri_classes_free(ri_classes *c)
{
    free(c->slots);
    free(c->fast);
    free(c->ids);
}

uint64_t ri_pattern_hash(const uint8_t *crx, uint32_t fast)
{
    const uint8_t *study = zarn_stored_extra_study(compiled_regex_extra(crx));
    return zarn_pattern_start_tag(compiled_regex_code(crx), (size_t)compiled_regex_code_len(crx), study) ^ fast;
}

bool ri_same_pattern(const uint8_t *ca, uint32_t fast_a, const uint8_t *cb, uint32_t fast_b)
{
    int32_t len = compiled_regex_code_len(ca);
    if (len != compiled_regex_code_len(cb) || fast_a != fast_b)
        return false;
    if (memcmp(compiled_regex_code(ca), compiled_regex_code(cb), (size_t)len) != 0)
        return false;
    // The study data counts: it is used beside a tag, and a rule without a tag runs its
    // pattern with its stored extra too.
    const uint8_t *ea = compiled_regex_extra(ca), *eb = compiled_regex_extra(cb);
    if (!ea || !eb)
        return ea == eb;
    if (memcmp(ea, eb, sizeof(pcre_extra)) == 0)
        return true;
    pcre_extra xa, xb;
    memcpy(&xa, ea, sizeof xa);
    memcpy(&xb, eb, sizeof xb);
    const uint8_t *sa = zarn_stored_extra_study(ea), *sb = zarn_stored_extra_study(eb);
    xa.study_data = xb.study_data = nullptr;
    if (memcmp(&xa, &xb, sizeof xa) != 0 || !sa || !sb)
        return false;
    return memcmp(sa, sb, ZARN_PCRE_STUDY_SIZE) == 0;
}

// The class of a pattern run with the options that fast (a RULE_FAST_* bit, or 0) stands
// for: the same bytes with the same options share one.
uint32_t ri_class_of(ri_classes *c, const uint8_t *crx, uint32_t fast)
{
    uint32_t at = (uint32_t)ri_pattern_hash(crx, fast) & c->mask;
    while (c->slots[at]) {
        if (c->slots[at] == crx || ri_same_pattern(c->slots[at], c->fast[at], crx, fast))
            return c->ids[at];
        at = (at + 1) & c->mask;
    }
    c->slots[at] = crx;
    c->fast[at] = fast;
    c->ids[at] = c->count;
    return c->count++;
}

// The answer classes of a rule's tagged argument and script patterns. Tagged patterns all
// run with the same options (RULE_FAST_ARGS stands for them), wherever the rule uses them.
void ri_add_memo_classes(const uint8_t *rule, ri_classes *c, rule_shape *shape)
{
    if (shape->fast & RULE_FAST_ARGS)
        shape->memo_class[RULE_JIT_ARGS] = ri_class_of(c, arg_matcher_regex(rule_args_matcher(rule)), RULE_FAST_ARGS);
    if (shape->fast & RULE_FAST_ARG0)
        shape->memo_class[RULE_JIT_ARG0] = ri_class_of(c, arg_matcher_regex(rule_arg0_matcher(rule)), RULE_FAST_ARGS);
    if (shape->fast & RULE_FAST_ARG1)
        shape->memo_class[RULE_JIT_ARG1] = ri_class_of(c, arg_matcher_regex(rule_arg1_matcher(rule)), RULE_FAST_ARGS);
    if (shape->fast & RULE_FAST_SCRIPT)
        shape->memo_class[RULE_JIT_SCRIPT] = ri_class_of(c, rule_script_regex(rule), RULE_FAST_ARGS);
}

void ri_release(rule_index *index)
{
    if (!index)
        return;
    for (uint64_t i = 0; index->jit_block && i < 4 * index->entry_total; i++)
        if (index->jit_block[i])
            pcre_free_study((pcre_extra *)index->jit_block[i]);
    free(index->jit_block);
    free(index->groups);
    free(index->class_stamp);
    free(index->class_result);
    free(index->entry_block);
    free(index->number_block);
    for (int p = 0; p < RULE_MEMO_PARTS; p++)
        free(index->memo_part[p]);
    for (int b = 0; b < RULE_MEMO_BLOCKS; b++)
        free(index->memo_block[b]);
    free(index);
}

}  // namespace

void rule_shape_of(const uint8_t *rule, uint32_t fast, rule_shape *shape)
{
    shape->id_low = (uint32_t)rule_id(rule);
    shape->flags = rule_flags(rule);
    int32_t mode = rule_match_mode(rule);
    shape->match_mode = mode == 0 ? 0 : mode == 1 ? 1 : 2;
    shape->file_check = ri_one_two_or_zero(rule_file_check(rule));
    shape->mail_check = rule_mail_check(rule) == 1 ? 1 : 0;
    shape->script_mode = ri_one_two_or_zero(rule_script_mode(rule));
    int32_t mark = rule_mark_mode(rule);
    shape->mark_mode = mark == 0 ? 0 : mark == 1 ? 1 : 2;
    shape->use_param_set = rule_use_param_set(rule) != 0 ? 1 : 0;
    shape->use_func_map = rule_use_func_map(rule) != 0 ? 1 : 0;
    shape->args_kind = ri_one_two_or_zero(arg_matcher_kind(rule_args_matcher(rule)));
    shape->arg0_kind = ri_one_two_or_zero(arg_matcher_kind(rule_arg0_matcher(rule)));
    shape->arg1_kind = ri_one_two_or_zero(arg_matcher_kind(rule_arg1_matcher(rule)));
    shape->main_present = compiled_regex_code_len(rule_main_regex(rule)) > 0 ? 1 : 0;
    shape->param_suffix = rule_param_suffix(rule) && rule_param_suffix_len(rule) > 0 ? 1 : 0;
    shape->own_fp = fp_table_list_count(rule_fp_table(rule)) > 0 ? 1 : 0;
    shape->fast = (uint8_t)fast;
    shape->jit = nullptr;
    shape->pre_flags = 0;
    for (int k = 0; k < 3; k++)
        shape->pre_first[k] = shape->pre_required[k] = 0;
    for (int k = 0; k < 4; k++)
        shape->memo_class[k] = RULE_INDEX_NO_CLASS;
}

uint32_t rule_index_fast_bits(const uint8_t *rule)
{
    uint32_t fast = 0;
    if (rule_match_mode(rule) == 0 && ri_pattern_tagged(rule_main_regex(rule)))
        fast |= RULE_FAST_MAIN;
    if (arg_matcher_kind(rule_args_matcher(rule)) == 2 && ri_pattern_tagged(arg_matcher_regex(rule_args_matcher(rule))))
        fast |= RULE_FAST_ARGS;
    if (arg_matcher_kind(rule_arg0_matcher(rule)) == 2 && ri_pattern_tagged(arg_matcher_regex(rule_arg0_matcher(rule))))
        fast |= RULE_FAST_ARG0;
    if (arg_matcher_kind(rule_arg1_matcher(rule)) == 2 && ri_pattern_tagged(arg_matcher_regex(rule_arg1_matcher(rule))))
        fast |= RULE_FAST_ARG1;
    if (rule_script_mode(rule) == 2 && ri_pattern_tagged(rule_script_regex(rule)))
        fast |= RULE_FAST_SCRIPT;
    return fast;
}

int rule_index_build(const uint8_t *root)
{
    rule_index_free();
    if (!root)
        return 0;
    rule_index *index = (rule_index *)calloc(1, sizeof *index);
    if (!index)
        return -1;
    index->root = root;

    // Pass 1: count groups and the items that can be tested on calls.
    uint64_t groups = 0, items = 0;
    for (const uint8_t *g = global_copy_root_groups(root); g; g = rule_group_next(g)) {
        groups++;
        if (rule_group_always(g) == 0)
            index->keyed_group_count++;
        for (const uint8_t *it = rule_group_items(g); it; it = rule_group_item_next(it))
            if (ri_rule_testable(rule_group_item_rule(it)))
                items++;
    }
    if (groups > UINT32_MAX / 2 || items > UINT32_MAX / (2 * RI_MAX_LETTERS)) {
        ri_release(index);
        return -1;
    }
    uint64_t class_slots = 16;
    while (class_slots < 2 * items)
        class_slots *= 2;
    index->groups = (rule_index_group *)calloc(groups ? groups : 1, sizeof(rule_index_group));
    rule_index_entry *entries = (rule_index_entry *)calloc(items ? items : 1, sizeof(rule_index_entry));
    ri_first *firsts = (ri_first *)calloc(items ? items : 1, sizeof(ri_first));
    ri_classes classes, memo_classes;
    bool classes_ok = ri_classes_alloc(&classes, class_slots);
    // Up to four patterns a rule.
    bool memo_ok = ri_classes_alloc(&memo_classes, 4 * class_slots);
    index->entry_block = entries;
    index->entry_total = items;
    if (ri_jit_wanted)
        index->jit_block = (const void **)calloc(items ? 4 * items : 1, sizeof(void *));
    if (!index->groups || !entries || !firsts || !classes_ok || !memo_ok || (ri_jit_wanted && !index->jit_block)) {
        free(firsts);
        ri_classes_free(&classes);
        ri_classes_free(&memo_classes);
        ri_release(index);
        return -1;
    }

    // Pass 2: the entries, their letters and subject classes; the size of the number lists.
    uint64_t numbers = 0, e = 0;
    uint32_t gi = 0;
    for (const uint8_t *g = global_copy_root_groups(root); g; g = rule_group_next(g), gi++) {
        rule_index_group *ig = &index->groups[gi];
        ig->group = g;
        ig->entries = entries + e;
        uint64_t any = 0, lettered = 0;
        for (const uint8_t *it = rule_group_items(g); it; it = rule_group_item_next(it)) {
            const uint8_t *rule = rule_group_item_rule(it);
            if (!ri_rule_testable(rule))
                continue;
            rule_index_entry *en = &entries[e];
            en->rule = rule;
            en->level = rule_level(rule);
            rule_shape_of(rule, rule_index_fast_bits(rule), &en->shape);
            if (en->shape.fast & RULE_FAST_ARGS)
                ri_add_pre(rule_args_matcher(rule), RULE_PRE_ARGS, &en->shape);
            if (en->shape.fast & RULE_FAST_ARG0)
                ri_add_pre(rule_arg0_matcher(rule), RULE_PRE_ARG0, &en->shape);
            if (en->shape.fast & RULE_FAST_ARG1)
                ri_add_pre(rule_arg1_matcher(rule), RULE_PRE_ARG1, &en->shape);
            if (index->jit_block) {
                ri_add_jit(rule, en->shape.fast, index->jit_block + 4 * e);
                en->shape.jit = index->jit_block + 4 * e;
            }
            ri_add_memo_classes(rule, &memo_classes, &en->shape);
            en->subject_class = rule_match_mode(rule) == 0
                                    ? ri_class_of(&classes, rule_main_regex(rule), en->shape.fast & RULE_FAST_MAIN)
                                    : RULE_INDEX_NO_CLASS;
            ri_rule_first(rule, en->shape.fast, &firsts[e]);
            if (firsts[e].count == RI_ANY)
                any++;
            else
                lettered += firsts[e].count;
            e++;
            ig->entry_count++;
        }
        numbers += any + 257 + lettered;
    }
    index->group_count = gi;
    index->class_count = classes.count;
    index->memo_class_count = memo_classes.count;
    ri_classes_free(&classes);
    ri_classes_free(&memo_classes);

    uint32_t *block = (uint32_t *)calloc(numbers ? numbers : 1, sizeof(uint32_t));
    index->class_stamp = (uint32_t *)calloc(classes.count ? classes.count : 1, sizeof(uint32_t));
    index->class_result = (uint8_t *)calloc(classes.count ? classes.count : 1, 1);
    index->number_block = block;
    // Without a memo every pattern runs each time, as it would anyway.
    if (index->memo_class_count > 0) {
        index->memo_on = 1;
        for (int p = 0; p < RULE_MEMO_PARTS; p++)
            if (!(index->memo_part[p] = (rule_memo_slot *)calloc(RULE_MEMO_PART_SLOTS, sizeof(rule_memo_slot))))
                index->memo_on = 0;
        for (int b = 0; b < RULE_MEMO_BLOCKS; b++)
            if (!(index->memo_block[b] = (char *)malloc(RULE_MEMO_BLOCK)))
                index->memo_on = 0;
    }
    if (!block || !index->class_stamp || !index->class_result) {
        free(firsts);
        ri_release(index);
        return -1;
    }

    // Pass 3: per group the "any" list, then the letter lists, each in entry order.
    uint32_t *at = block;
    for (uint32_t g = 0; g < index->group_count; g++) {
        rule_index_group *ig = &index->groups[g];
        const ri_first *gf = firsts + (ig->entries - entries);
        uint32_t *any = at;
        for (uint32_t i = 0; i < ig->entry_count; i++)
            if (gf[i].count == RI_ANY)
                *at++ = i;
        ig->any = any;
        ig->any_count = (uint32_t)(at - any);
        uint32_t *start = at;
        at += 257;
        uint32_t counts[256] = {0};
        for (uint32_t i = 0; i < ig->entry_count; i++)
            if (gf[i].count != RI_ANY)
                for (uint8_t k = 0; k < gf[i].count; k++)
                    counts[gf[i].letters[k]]++;
        uint32_t sum = 0;
        for (int c = 0; c < 256; c++) {
            start[c] = sum;
            sum += counts[c];
        }
        start[256] = sum;
        uint32_t *lists = at;
        uint32_t fill[256];
        memcpy(fill, start, sizeof fill);
        for (uint32_t i = 0; i < ig->entry_count; i++)
            if (gf[i].count != RI_ANY)
                for (uint8_t k = 0; k < gf[i].count; k++)
                    lists[fill[gf[i].letters[k]]++] = i;
        at += sum;
        ig->letter_start = start;
        ig->letter_entries = lists;
    }
    free(firsts);
    ri_current = index;
    return 0;
}

void rule_index_free(void)
{
    ri_release(ri_current);
    ri_current = nullptr;
}

ZARN_API void zarn_set_rules_jit(int on)
{
    ri_jit_wanted = on != 0;
}

ZARN_API int zarn_get_rules_jit(void)
{
    return ri_jit_wanted;
}

rule_index *rule_index_for(const uint8_t *root)
{
    return ri_current && root && ri_current->root == root ? ri_current : nullptr;
}

uint64_t rule_memo_hash(const char *text, uint32_t len)
{
    // FNV-1a, eight bytes a step, then a final mix so that the low bits (the set) depend on
    // every byte.
    uint64_t h = 0xcbf29ce484222325ull ^ len;
    uint32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, text + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (; i < len; i++)
        h = (h ^ (uint8_t)text[i]) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

namespace {

bool ri_memo_usable(const rule_index *index, uint32_t memo_class, const char *text, uint32_t len)
{
    return index && index->memo_on && memo_class < index->memo_class_count && memo_class < RULE_MEMO_CLASSES && text &&
           len <= RULE_MEMO_TEXT;
}

// The slot of the text, or with add an empty slot taken for it (null when the memo has no
// room left; the caller empties it).
// Where the store keeps the text at offset at (a text never crosses a block).
const char *ri_memo_text(const rule_index *index, uint32_t at)
{
    return index->memo_block[at / RULE_MEMO_BLOCK] + at % RULE_MEMO_BLOCK;
}

// The store offset for a new text of len bytes, or UINT32_MAX when the store is full.
uint32_t ri_memo_room(const rule_index *index, uint32_t len)
{
    uint32_t at = index->memo_text_used;
    if (at % RULE_MEMO_BLOCK + len > RULE_MEMO_BLOCK)
        at += RULE_MEMO_BLOCK - at % RULE_MEMO_BLOCK;
    return at / RULE_MEMO_BLOCK < RULE_MEMO_BLOCKS ? at : UINT32_MAX;
}

rule_memo_slot *ri_memo_find(rule_index *index, uint64_t hash, const char *text, uint32_t len, bool add)
{
    const uint32_t mask = RULE_MEMO_SLOTS - 1;
    for (uint32_t at = (uint32_t)hash & mask;; at = (at + 1) & mask) {
        rule_memo_slot *s = &index->memo_part[at / RULE_MEMO_PART_SLOTS][at % RULE_MEMO_PART_SLOTS];
        if (s->len == 0) {
            uint32_t room = add ? ri_memo_room(index, len) : UINT32_MAX;
            if (room == UINT32_MAX || index->memo_slots_used >= RULE_MEMO_SLOTS / 4 * 3)
                return nullptr;
            memcpy(index->memo_block[room / RULE_MEMO_BLOCK] + room % RULE_MEMO_BLOCK, text, len);
            s->hash = hash;
            s->known = s->answer = 0;
            s->text = room;
            s->len = len + 1;
            index->memo_text_used = room + len;
            index->memo_slots_used++;
            return s;
        }
        if (s->hash == hash && s->len == len + 1 && memcmp(ri_memo_text(index, s->text), text, len) == 0)
            return s;
    }
}

}  // namespace

int rule_memo_get(rule_index *index, uint32_t memo_class, uint64_t hash, const char *text, uint32_t len)
{
    if (!ri_memo_usable(index, memo_class, text, len))
        return -1;
    const rule_memo_slot *s = ri_memo_find(index, hash, text, len, false);
    if (!s || ((s->known >> memo_class) & 1u) == 0)
        return -1;
    return (int)((s->answer >> memo_class) & 1u);
}

void rule_memo_put(rule_index *index, uint32_t memo_class, uint64_t hash, const char *text, uint32_t len, int result)
{
    if (!ri_memo_usable(index, memo_class, text, len))
        return;
    rule_memo_slot *s = ri_memo_find(index, hash, text, len, true);
    if (!s) {
        for (int p = 0; p < RULE_MEMO_PARTS; p++)
            memset(index->memo_part[p], 0, RULE_MEMO_PART_SLOTS * sizeof(rule_memo_slot));
        index->memo_slots_used = index->memo_text_used = 0;
        s = ri_memo_find(index, hash, text, len, true);
    }
    s->known |= 1ull << memo_class;
    if (result)
        s->answer |= 1ull << memo_class;
}

uint32_t rule_index_next_stamp(rule_index *index)
{
    if (++index->stamp == 0) {
        memset(index->class_stamp, 0, (size_t)(index->class_count ? index->class_count : 1) * sizeof(uint32_t));
        index->stamp = 1;
    }
    return index->stamp;
}
