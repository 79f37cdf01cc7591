// The load-time walk over a rule region: every pointer that loading, matching and the
// listings follow, checked once against the region's bounds (contract in region_check.h).
#include "core/rules/region_check.h"

#include <pcre.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "core/foundation/loadstore.h"
#include "core/foundation/map.h"
#include "core/foundation/rev_ordered_set.h"
#include "core/rules/pattern_verify.h"
#include "core/rules/rule_records.h"
#include "zarn/brp.h"

// The pcre_extra flags whose fields hold no address, or one into the region (study data).
#define RC_EXTRA_TRAVELS \
    ((uint64_t)(PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION))

static_assert(sizeof(pcre_extra) == 64, "the stored pcre_extra is PCRE 8's 64-byte record");
static_assert(offsetof(pcre_extra, flags) == 0 && sizeof(((pcre_extra *)0)->flags) == 8, "pcre_extra.flags");
static_assert(offsetof(pcre_extra, study_data) == 8, "pcre_extra.study_data");

#define RC_ROOT_SIZE ((uint64_t)sizeof(struct global_copy_root))
#define RC_RULE_SIZE ((uint64_t)sizeof(struct rule))
#define RC_GROUP_SIZE ((uint64_t)sizeof(struct rule_group))
#define RC_ITEM_SIZE ((uint64_t)sizeof(struct rule_group_item))
#define RC_PARAM_REGEX_SIZE ((uint64_t)sizeof(struct param_regex))
#define RC_NODE_HEAD_SIZE ((uint64_t)MAP_NODE_OFF_KEY)
// The smallest map node: head, a key of at most 7 bytes and its NUL in one 8-byte unit.
#define RC_NODE_MIN_SIZE (RC_NODE_HEAD_SIZE + 8)

// Kinds of visited records; a record is known by its address and kind.
enum rc_kind {
    RC_RULE = 0,      // a rule of the rule list, a group item's rule or a script rule
    RC_FP_RULE = 1,   // a rule of a false-positive list
    RC_GROUP = 2,
    RC_ITEM = 3,
    RC_PARAM_REGEX = 4,
    RC_FUNC_MAP = 5,  // a rule's func_map, which several rules may share
    RC_KIND_COUNT = 6,
};

// Visit states: the record's own fields were checked; it is on the list being walked now; the
// list from it on is known to end.
enum {
    RC_CHECKED = 1,
    RC_ON_WALK = 2,
    RC_ENDS = 4,
};

// Open-addressed table of visited records. A slot holds (key << 3) | state, 0 when free;
// key is offset * RC_KIND_COUNT + kind + 1, so a record's key and state share one word.
struct rc_visits {
    uint64_t *slots;
    uint64_t capacity;  // a power of two
    uint64_t used;
};

struct rc_walk {
    const uint8_t *base;
    uint64_t size;
    struct rc_visits seen;
};

// ---- bounds ----

// n bytes at p lie inside the region.
static int rc_inside(const struct rc_walk *w, const void *p, uint64_t n)
{
    uintptr_t a = (uintptr_t)p, b = (uintptr_t)w->base;
    if (a < b)
        return 0;
    uint64_t off = (uint64_t)(a - b);
    return off <= w->size && n <= w->size - off;
}

// A NUL-terminated text starts at p and ends inside the region.
static int rc_text(const struct rc_walk *w, const void *p)
{
    if (!rc_inside(w, p, 1))
        return 0;
    uint64_t off = (uint64_t)((uintptr_t)p - (uintptr_t)w->base);
    return memchr(p, 0, (size_t)(w->size - off)) != NULL;
}

// A text beside a length field: nothing to check for a length of 0 (users test the length
// first); otherwise the text is present with len bytes inside.
static int rc_sized_text(const struct rc_walk *w, const void *p, uint64_t len)
{
    return len == 0 || (p != NULL && rc_inside(w, p, len));
}

// ---- visited records ----

static uint64_t rc_hash(uint64_t key, uint64_t capacity)
{
    return (key * 0x9E3779B97F4A7C15ull) >> 17 & (capacity - 1);
}

static int rc_visits_grow(struct rc_visits *v)
{
    uint64_t cap = v->capacity ? v->capacity * 2 : 256;
    if (cap > ((uint64_t)1 << 40))
        return -1;
    uint64_t *slots = (uint64_t *)calloc((size_t)cap, sizeof *slots);
    if (!slots)
        return -1;
    for (uint64_t i = 0; i < v->capacity; i++) {
        if (!v->slots[i])
            continue;
        uint64_t j = rc_hash(v->slots[i] >> 3, cap);
        while (slots[j])
            j = (j + 1) & (cap - 1);
        slots[j] = v->slots[i];
    }
    free(v->slots);
    v->slots = slots;
    v->capacity = cap;
    return 0;
}

// The slot of the record at p of the given kind, added (state 0) when new; null when the
// table cannot grow. The address stays valid until the next call.
static uint64_t *rc_visit(struct rc_walk *w, const uint8_t *p, enum rc_kind kind)
{
    struct rc_visits *v = &w->seen;
    uint64_t key = (uint64_t)(p - w->base) * RC_KIND_COUNT + (uint64_t)kind + 1;
    if (v->capacity == 0 || (v->used + 1) * 2 > v->capacity)
        if (rc_visits_grow(v) != 0)
            return NULL;
    uint64_t j = rc_hash(key, v->capacity);
    while (v->slots[j] && v->slots[j] >> 3 != key)
        j = (j + 1) & (v->capacity - 1);
    if (!v->slots[j]) {
        v->slots[j] = key << 3;
        v->used++;
    }
    return &v->slots[j];
}

// ---- containers ----

enum rc_map_values {
    RC_KEYS_ONLY,     // presence is what counts; values are not read
    RC_FUNC_INFO,     // at least the 3 info bytes
    RC_NAME_TEXT,     // a NUL-terminated text
    RC_BASE_NAME_PTR, // 8 bytes: null or the address of a NUL-terminated text
};

static int rc_map(const struct rc_walk *w, const uint8_t *m, enum rc_map_values values)
{
    if (!rc_inside(w, m, MAP_SIZE))
        return -1;
    const uint8_t *table = (const uint8_t *)load_ptr(m + MAP_OFF_BUCKET_TABLE);
    uint64_t buckets = load_u32(m + MAP_OFF_BUCKET_COUNT);
    uint64_t nodes = load_u32(m + MAP_OFF_NODE_COUNT);
    if (buckets & (buckets - 1))
        return -1;
    if (buckets == 0)
        return nodes == 0 ? 0 : -1;  // lookups and iterations stop at the bucket count
    if (!table || !rc_inside(w, table, buckets * 8))
        return -1;
    // Nodes are separate allocations: a count the region cannot hold is damage, and it bounds
    // the walk below, so a chain that loops runs over the count and is refused.
    if (nodes > w->size / RC_NODE_MIN_SIZE)
        return -1;
    uint64_t seen = 0;
    for (uint64_t b = 0; b < buckets; b++) {
        for (const uint8_t *n = (const uint8_t *)load_ptr(table + b * 8); n;
             n = (const uint8_t *)load_ptr(n + MAP_NODE_OFF_NEXT)) {
            if (++seen > nodes)
                return -1;
            if (!rc_inside(w, n, RC_NODE_HEAD_SIZE) || !rc_text(w, n + MAP_NODE_OFF_KEY))
                return -1;
            const uint8_t *value = (const uint8_t *)load_ptr(n + MAP_NODE_OFF_VALUE_AT);
            switch (values) {
            case RC_KEYS_ONLY:
                break;
            case RC_FUNC_INFO:
                if (!rc_inside(w, value, 3))
                    return -1;
                break;
            case RC_NAME_TEXT:
                if (!rc_text(w, value))
                    return -1;
                break;
            case RC_BASE_NAME_PTR: {
                if (!rc_inside(w, value, 8))
                    return -1;
                const void *name = load_ptr(value);
                if (name && !rc_text(w, name))
                    return -1;
                break;
            }
            }
        }
    }
    return seen == nodes ? 0 : -1;
}

// A set whose first count entries are searched.
static int rc_set(const struct rc_walk *w, const uint8_t *s)
{
    if (!rc_inside(w, s, ROS_SIZE))
        return -1;
    uint64_t count = load_u32(s + ROS_OFF_COUNT);
    if (count > load_u32(s + ROS_OFF_CAPACITY))
        return -1;
    if (count == 0)
        return 0;
    const uint8_t *entries = (const uint8_t *)load_ptr(s + ROS_OFF_ENTRIES);
    if (!entries || !rc_inside(w, entries, count * 8))
        return -1;
    for (uint64_t i = 0; i < count; i++)
        if (!rc_text(w, load_ptr(entries + i * 8)))
            return -1;
    return 0;
}

// ---- compiled patterns ----

static int rc_extra(const struct rc_walk *w, const uint8_t *extra)
{
    if (!extra)
        return 0;
    if (!rc_inside(w, extra, sizeof(pcre_extra)))
        return -1;
    uint64_t flags = load_u64(extra + offsetof(pcre_extra, flags));
    // JIT code, callout data, tables and the mark slot are addresses of another process.
    if (flags & ~RC_EXTRA_TRAVELS)
        return -1;
    if (flags & PCRE_EXTRA_STUDY_DATA) {
        const void *study = load_ptr(extra + offsetof(pcre_extra, study_data));
        if (!study || !rc_inside(w, study, PATTERN_STUDY_SIZE))
            return -1;
    }
    return 0;
}

// A compiled pattern of code_len bytes at code, with its extra (null allowed): the extra
// first, then the whole pattern walked, with the study data the extra names.
static int rc_pattern(const struct rc_walk *w, int32_t code_len, const uint8_t *code, const uint8_t *extra)
{
    if (code_len <= 0)
        return 0;  // never executed nor fixed up
    if (!code || !rc_inside(w, code, (uint64_t)code_len))
        return -1;
    if (rc_extra(w, extra) != 0)
        return -1;
    const uint8_t *study = nullptr;
    if (extra && (load_u64(extra + offsetof(pcre_extra, flags)) & PCRE_EXTRA_STUDY_DATA))
        study = (const uint8_t *)load_ptr(extra + offsetof(pcre_extra, study_data));
    return pattern_verify(code, (uint64_t)code_len, study, study ? PATTERN_STUDY_SIZE : 0) == 0 ? 0 : -1;
}

static int rc_compiled_regex(const struct rc_walk *w, const uint8_t *crx)
{
    return rc_pattern(w, compiled_regex_code_len(crx), compiled_regex_code(crx), compiled_regex_extra(crx));
}

static int rc_matcher(const struct rc_walk *w, const uint8_t *m)
{
    switch (arg_matcher_kind(m)) {
    case 1: {
        int32_t len = arg_matcher_text_len(m);
        if (len < 0)
            return -1;
        return rc_sized_text(w, arg_matcher_text(m), (uint64_t)len) ? 0 : -1;
    }
    case 2:
        return rc_compiled_regex(w, arg_matcher_regex(m));
    default:
        return 0;
    }
}

// A rule's func_map, checked once however many rules share it.
static int rc_func_map(struct rc_walk *w, const uint8_t *m)
{
    if (!rc_inside(w, m, MAP_SIZE))
        return -1;
    uint64_t *state = rc_visit(w, m, RC_FUNC_MAP);
    if (!state)
        return -1;
    if (*state & RC_CHECKED)
        return 0;
    if (rc_map(w, m, RC_KEYS_ONLY) != 0)
        return -1;
    state = rc_visit(w, m, RC_FUNC_MAP);
    if (!state)
        return -1;
    *state |= RC_CHECKED;
    return 0;
}

// ---- lists ----

static int rc_fp_table(struct rc_walk *w, const uint8_t *t, int in_use);

// The fields of one record of the kind (the list link excluded), the record whole inside.
static int rc_record(struct rc_walk *w, const uint8_t *p, enum rc_kind kind)
{
    switch (kind) {
    case RC_RULE: {
        if (!rc_inside(w, p, RC_RULE_SIZE))
            return -1;
        const char *message = rule_message(p);
        if (message && !rc_text(w, message))
            return -1;
        if (rc_compiled_regex(w, rule_main_regex(p)) != 0)
            return -1;
        if (rc_matcher(w, rule_args_matcher(p)) != 0 || rc_matcher(w, rule_arg0_matcher(p)) != 0 ||
            rc_matcher(w, rule_arg1_matcher(p)) != 0)
            return -1;
        if (!rc_sized_text(w, rule_param_suffix(p), rule_param_suffix(p) ? rule_param_suffix_len(p) : 0))
            return -1;
        if (rule_script_mode(p) == 1 &&
            !rc_sized_text(w, rule_script_suffix(p), rule_script_suffix(p) ? rule_script_suffix_len(p) : 0))
            return -1;
        if (rule_script_mode(p) == 2 && rc_compiled_regex(w, rule_script_regex(p)) != 0)
            return -1;
        if (rule_match_mode(p) == 1 && !rc_sized_text(w, rule_prefix(p), rule_prefix(p) ? rule_prefix_len(p) : 0))
            return -1;
        if (rule_use_func_map(p) && rule_func_map(p) && rc_func_map(w, rule_func_map(p)) != 0)
            return -1;
        if (rule_use_param_set(p) && rc_set(w, rule_param_set(p)) != 0)
            return -1;
        const uint8_t *own = rule_fp_table(p);
        return rc_fp_table(w, own, fp_table_list_count(own) > 0);
    }
    case RC_FP_RULE: {
        if (!rc_inside(w, p, RC_RULE_SIZE))
            return -1;
        const char *text = rule_text(p);
        if (text && !rc_text(w, text))
            return -1;
        return rc_compiled_regex(w, rule_main_regex(p));
    }
    case RC_GROUP: {
        if (!rc_inside(w, p, RC_GROUP_SIZE))
            return -1;
        // Only the listing reads names, and only of groups marked always.
        const char *name = rule_group_name(p);
        if (rule_group_always(p) && name && !rc_text(w, name))
            return -1;
        return 0;
    }
    case RC_ITEM: {
        if (!rc_inside(w, p, RC_ITEM_SIZE))
            return -1;
        const uint8_t *r = rule_group_item_rule(p);
        if (!r)
            return -1;
        uint64_t *state = rc_visit(w, r, RC_RULE);
        if (!state)
            return -1;
        if (*state & RC_CHECKED)
            return 0;
        if (rc_record(w, r, RC_RULE) != 0)
            return -1;
        state = rc_visit(w, r, RC_RULE);  // the table may have grown meanwhile
        if (!state)
            return -1;
        *state |= RC_CHECKED;
        return 0;
    }
    case RC_PARAM_REGEX:
        if (!rc_inside(w, p, RC_PARAM_REGEX_SIZE))
            return -1;
        return rc_pattern(w, param_regex_code_len(p), param_regex_code(p), param_regex_extra(p));
    default:
        return -1;
    }
}

// The record after p on its list (p already checked whole inside).
static const uint8_t *rc_next(const uint8_t *p, enum rc_kind kind)
{
    switch (kind) {
    case RC_RULE:
    case RC_FP_RULE:
        return rule_next(p);
    case RC_GROUP:
        return rule_group_next(p);
    case RC_ITEM:
        return rule_group_item_next(p);
    case RC_PARAM_REGEX:
        return param_regex_next(p);
    default:
        return NULL;
    }
}

// Every record of the list from head, each checked once. A record already known to start an
// ending list ends the walk there (a shared tail); one met again on this walk is a cycle. A
// second pass marks this walk's records as ending.
static int rc_list(struct rc_walk *w, const uint8_t *head, enum rc_kind kind)
{
    for (const uint8_t *p = head; p; p = rc_next(p, kind)) {
        uint64_t *state = rc_visit(w, p, kind);
        if (!state)
            return -1;
        if (*state & RC_ENDS)
            break;
        if (*state & RC_ON_WALK)
            return -1;
        if (!(*state & RC_CHECKED)) {
            if (rc_record(w, p, kind) != 0)
                return -1;
            state = rc_visit(w, p, kind);  // the table may have grown meanwhile
            if (!state)
                return -1;
        }
        *state |= RC_CHECKED | RC_ON_WALK;
    }
    for (const uint8_t *p = head; p; p = rc_next(p, kind)) {
        uint64_t *state = rc_visit(w, p, kind);
        if (!state)
            return -1;
        if (*state & RC_ENDS)
            break;
        *state = (*state & ~(uint64_t)RC_ON_WALK) | RC_ENDS;
    }
    return 0;
}

static int rc_fp_table(struct rc_walk *w, const uint8_t *t, int in_use)
{
    int32_t lists_count = fp_table_list_count(t);
    if (lists_count < 0)
        return -1;
    if (!in_use)
        return 0;
    if (rc_set(w, fp_table_set(t)) != 0)
        return -1;
    if (load_u32(fp_table_set(t) + ROS_OFF_COUNT) > (uint32_t)lists_count)
        return -1;
    if (lists_count == 0)
        return 0;
    const uint8_t *lists = fp_table_lists(t);
    if (!lists || !rc_inside(w, lists, (uint64_t)lists_count * 8))
        return -1;
    for (int32_t i = 0; i < lists_count; i++)
        if (rc_list(w, fp_table_list(t, i), RC_FP_RULE) != 0)
            return -1;
    return 0;
}

// ---- entry points ----

static int rc_begin(struct rc_walk *w, const void *region)
{
    memset(w, 0, sizeof *w);
    if (!region)
        return -1;
    w->base = (const uint8_t *)region;
    w->size = brp_get_region_size((void *)region);
    return w->size ? 0 : -1;
}

static int rc_end(struct rc_walk *w, int result)
{
    free(w->seen.slots);
    return result;
}

static int rc_root(struct rc_walk *w, const uint8_t *root)
{
    if (!root || !rc_inside(w, root, RC_ROOT_SIZE))
        return -1;
    if (rc_list(w, global_copy_root_param_regexes(root), RC_PARAM_REGEX) != 0)
        return -1;
    if (rc_map(w, global_copy_root_func_dict(root), RC_FUNC_INFO) != 0 ||
        rc_map(w, global_copy_root_domain_dict(root), RC_KEYS_ONLY) != 0 ||
        rc_map(w, global_copy_root_letter_dict(root), RC_NAME_TEXT) != 0 ||
        rc_map(w, global_copy_root_func_mark_dict(root), RC_KEYS_ONLY) != 0)
        return -1;
    if (rc_list(w, global_copy_root_rules(root), RC_RULE) != 0)
        return -1;
    if (rc_list(w, global_copy_root_groups(root), RC_GROUP) != 0)
        return -1;
    // The items of every group, now that the groups are known to be whole and their list ends.
    for (const uint8_t *g = global_copy_root_groups(root); g; g = rule_group_next(g))
        if (rc_list(w, rule_group_items(g), RC_ITEM) != 0)
            return -1;
    if (rc_fp_table(w, global_copy_root_fp_table(root), 1) != 0)
        return -1;
    return rc_set(w, global_copy_root_target_set(root));
}

int rules_check_global_copy(const void *region, const uint8_t *root)
{
    struct rc_walk w;
    if (rc_begin(&w, region) != 0)
        return -1;
    return rc_end(&w, rc_root(&w, root));
}

int rules_check_rule_list(const void *region, const uint8_t *first_rule)
{
    struct rc_walk w;
    if (rc_begin(&w, region) != 0)
        return -1;
    return rc_end(&w, rc_list(&w, first_rule, RC_RULE));
}

int rules_check_script_index(const void *region, const uint8_t *index)
{
    struct rc_walk w;
    if (rc_begin(&w, region) != 0)
        return -1;
    if (!index)
        return -1;
    return rc_end(&w, rc_map(&w, index, RC_BASE_NAME_PTR));
}
