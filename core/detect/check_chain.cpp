// The check chain: the entry points that produce check results, and the small predicates
// and accessors around them.
//
// Two rule sources feed one result record. With a rules file the groups of the global copy
// are walked and the default recognizer decides rule by rule; with the pd database one call
// of rule matching decides over the hooked function's record. Either way the script rules
// come after the common rules, and every check ends with the same two stages: the internal
// relabelling (internal ids, or the thread's RCE logger mode) and the optional log result.
//
// Nothing here allocates or locks: results live in the caller's record, timers on the stack.
#include "zarn/detect.h"

#include "core/context/current_script.h"
#include "core/context/param_access.h"
#include "core/detect/check_keys.h"
#include "core/detect/recognizer.h"
#include "core/detect/rule_matching.h"
#include "core/rules/rule_index.h"

#include <ctype.h>
#include <string.h>
#include <sys/stat.h>

#include "core/foundation/loadstore.h"
#include "core/rules/group_select.h"
#include "core/rules/pd_format.h"
#include "core/rules/rule_records.h"
#include "zarn/context.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/params.h"
#include "zarn/rules.h"

// Rule ids: a band whose hits are marked class 1, and the internal ids above it.
#define CHAIN_BAND_FIRST 80000u
#define CHAIN_BAND_LAST 119999u
#define CHAIN_INTERNAL_ABOVE 119999

// Rule flags value of a request-init rule.
#define CHAIN_RULE_FLAG_RINIT 8
// A rule action that reads only (never class 2).
#define CHAIN_ACTION_READ 4
// file_check value that makes a hit class 2.
#define CHAIN_FILE_CHECK_CLASS2 2

// Counter ids of the pd checks.
#define CHAIN_COUNTER_PD_FUNC_BASE 400
#define CHAIN_COUNTER_PD_RINIT 301

static const char chain_common_name[] = "Common recognizer";
static const char chain_internal_name[] = "Internal recognizer";
static const char chain_log_name[] = "Log recognizer";

static int chain_in_band(uint64_t id)
{
    return id >= CHAIN_BAND_FIRST && id <= CHAIN_BAND_LAST;
}

static void chain_set_common_hit(check_result *result, uint64_t id, const char *message)
{
    result->verdict = 1;
    result->recognizer_code = ZARN_RECOGNIZER_COMMON;
    result->rule_id = (int32_t)(uint32_t)id;
    result->message = message;
    result->recognizer = chain_common_name;
}

// Records a hit of a rules-file rule (or a script rule).
static void chain_record_rule(check_result *result, const uint8_t *rule)
{
    uint64_t id = rule_id(rule);
    int32_t action = rule_action(rule);
    if (action == 1 || chain_in_band(id))
        result->rule_class = 1;
    if (action != CHAIN_ACTION_READ && rule_file_check(rule) == CHAIN_FILE_CHECK_CLASS2)
        result->rule_class = 2;
    chain_set_common_hit(result, id, rule_message(rule));
    result->action = action;
}

// Records a hit of a pd candidate entry (inside the mapped database, checked at load).
static void chain_record_candidate(check_result *result, const uint8_t *entry)
{
    uint32_t id = load_u32(entry + PD_CAND_ID);
    uint32_t action = load_u32(entry + PD_CAND_ACTION);
    uint64_t mask0 = load_u64(entry + PD_CAND_MASK);
    uint64_t message_off = load_u64(entry + PD_CAND_MESSAGE_OFF);
    if (action == 1 || chain_in_band(id))
        result->rule_class = 1;
    if (action != CHAIN_ACTION_READ && (mask0 & PD_BIT_DANGER_OR_EXCLUDED) != 0)
        result->rule_class = 2;
    const char *message = PD_OFF_VALID(message_off) ? (const char *)(pd_database_map + message_off) : nullptr;
    chain_set_common_hit(result, id, message);
    result->action = (int32_t)action;
}

// The two closing stages of every check: internal relabelling, then the log result.
//
// Only a rule's own id makes a hit internal (logged, never acted on). The RCE log mode is
// set by a parameter pattern, that is by text the request itself supplies: were it to relabel
// every later hit, one request could turn off its own blocking (a download command in one
// call, then eval(base64_decode(...))). A hit that would block still blocks.
static void chain_finish(check_result *result, int log)
{
    if (result->rule_id > CHAIN_INTERNAL_ABOVE) {
        result->recognizer_code = ZARN_RECOGNIZER_INTERNAL;
        result->recognizer = chain_internal_name;
    }
    if (log != 0 && result->verdict == 0) {
        result->verdict = 1;
        result->recognizer_code = ZARN_RECOGNIZER_LOG;
        result->rule_id = 0;
        result->recognizer = chain_log_name;
    }
}

static int chain_group_taken(const uint8_t *group, int key)
{
    return zarn_group_taken_by_key(rule_group_id(group), rule_group_always(group) != 0 ? 1u : 0u, key);
}

static const uint8_t *chain_first_group(void)
{
    if (global_copy == nullptr)
        return nullptr;
    return global_copy_root_groups(global_copy);
}

// One timed test of a rule by the default recognizer.
static int32_t chain_rule_test(const uint8_t *rule, char *subject, uint64_t subject_len, const char *func_name,
                               recognizer_call *call)
{
    uint64_t start = 0;
    zarn_counter_saver_savetimer(&start);
    rule_shape shape;
    rule_shape_of(rule, 0, &shape);
    int32_t hit = recognizer_rule_match(rule, &shape, subject, subject_len, func_name, call, -1);
    zarn_counter_saver_add_rule((uint32_t)rule_id(rule), start);
    return hit;
}

// The rules of a taken group in order, every one tested and timed: the walk while counting
// is on (so that every rule the group lists appears in the counters) or when no index exists.
static const uint8_t *chain_walk_group(const uint8_t *group, char *subject, uint64_t subject_len,
                                       const char *func_name, int level, recognizer_call *call)
{
    for (const uint8_t *item = rule_group_items(group); item != nullptr; item = rule_group_item_next(item)) {
        const uint8_t *rule = rule_group_item_rule(item);
        if (rule == nullptr || level > rule_level(rule) || (rule_flags(rule) & CHAIN_RULE_FLAG_RINIT) != 0)
            continue;
        if (chain_rule_test(rule, subject, subject_len, func_name, call) != 0)
            return rule;
    }
    return nullptr;
}

// The first entry number in list[0 .. count) above after.
static const uint32_t *chain_after(const uint32_t *list, const uint32_t *end, uint32_t after)
{
    while (list < end) {
        const uint32_t *mid = list + (end - list) / 2;
        if (*mid <= after)
            list = mid + 1;
        else
            end = mid;
    }
    return list;
}

// The same walk over the group's index: only the rules that can begin with the subject's
// first letter, in group order, with each distinct subject pattern run once per subject.
// A rule that marks the call upper-cases that letter; the walk then goes on, from the next
// rule, over the rules of the new letter, and forgets the subject tests made so far.
static const uint8_t *chain_walk_indexed(rule_index *index, const rule_index_group *ig, char *subject,
                                         uint64_t subject_len, const char *func_name, int level,
                                         recognizer_call *call, uint32_t *stamp)
{
    if (subject == nullptr)
        return nullptr;  // no rule's subject test passes without a subject
    uint8_t letter = (uint8_t)subject[0];
    const uint32_t *any = ig->any, *any_end = ig->any + ig->any_count;
    const uint32_t *lt = ig->letter_entries + ig->letter_start[letter];
    const uint32_t *lt_end = ig->letter_entries + ig->letter_start[letter + 1];
    while (any < any_end || lt < lt_end) {
        uint32_t i = (lt == lt_end || (any < any_end && *any < *lt)) ? *any++ : *lt++;
        const rule_index_entry *en = &ig->entries[i];
        if (level > en->level)
            continue;
        int fits = -1;
        if (en->subject_class != RULE_INDEX_NO_CLASS) {
            if (index->class_stamp[en->subject_class] != *stamp) {
                index->class_result[en->subject_class] =
                    (uint8_t)recognizer_subject_fits(en->rule, &en->shape, subject, subject_len);
                index->class_stamp[en->subject_class] = *stamp;
            }
            fits = index->class_result[en->subject_class];
        }
        if (recognizer_rule_match(en->rule, &en->shape, subject, subject_len, func_name, call, fits) != 0)
            return en->rule;
        if ((uint8_t)subject[0] != letter) {
            letter = (uint8_t)subject[0];
            *stamp = rule_index_next_stamp(index);
            any = chain_after(ig->any, any_end, i);
            lt = ig->letter_entries + ig->letter_start[letter];
            lt_end = ig->letter_entries + ig->letter_start[letter + 1];
            lt = chain_after(lt, lt_end, i);
        }
    }
    return nullptr;
}

ZARN_API int zarn_pd_database_check_rinit(check_result *result, int level, int key, char *subject,
                                          uint64_t subject_len)
{
    if (pd_database_map == nullptr)
        return 0;
    uint64_t record_off = load_u64(pd_database_map + PD_HDR_RINIT_RECORD_OFF);
    if (!PD_OFF_VALID(record_off))
        return 1;
    uint64_t start = 0;
    zarn_counter_saver_savetimer(&start);
    const uint8_t *entry = match_rules(pd_database_map + record_off, subject, subject_len, level, key, nullptr);
    zarn_counter_saver_add_rule(CHAIN_COUNTER_PD_RINIT, start);
    if (entry != nullptr)
        chain_record_candidate(result, entry);
    return 1;
}

// Does a request-init rule fire for the running script?
static int chain_rinit_rule_fires(const uint8_t *rule, const char *script_name)
{
    if (zarn_precheck_script_ext(rule) == 0)
        return 0;
    if (zarn_target_detection_by_map_reverse(script_name, global_target_set) != 0)
        return 0;
    if (rule_mark_mode(rule) == 1)
        return 1;
    const uint8_t *table = rule_fp_table(rule);
    if (fp_table_list_count(table) <= 0)
        table = global_fp_table;
    if (table == nullptr)
        return 1;
    return zarn_check_fp_inner("", 0, 0, table) == 0;
}

// ---- Checks under a list of group keys ------------------------------------------------
//
// Each answers what asking the single-key check under every key in turn, until one gives a
// verdict, would answer, but does the work that does not depend on the key once: the pd
// scans, and the rules of groups an earlier key already took. Only a hit can end the list;
// the log result (log non-zero) comes after every key missed.

static const int32_t chain_default_key = 0;

static void chain_keys_or_default(const int32_t **keys, int32_t *count)
{
    if (*keys == nullptr || *count <= 0) {
        *keys = &chain_default_key;
        *count = 1;
    }
}

// Some key before keys[i] takes the group.
static int chain_taken_before(const uint8_t *group, const int32_t *keys, int32_t i)
{
    for (int32_t j = 0; j < i; ++j)
        if (chain_group_taken(group, keys[j]))
            return 1;
    return 0;
}

// The subject's first letter is still first (rule tests change nothing else of it).
static int chain_subject_unchanged(const char *subject, uint64_t subject_len, char first)
{
    return subject == nullptr || subject_len == 0 || subject[0] == first;
}

int chain_pd_check_keys(check_result *result, const uint8_t *record, char *subject, uint64_t subject_len, int log,
                        int level, const int32_t *keys, int32_t key_count)
{
    chain_keys_or_default(&keys, &key_count);
    memset(result, 0, sizeof *result);
    if (pd_database_map == nullptr || record == nullptr) {
        chain_finish(result, log);
        return -1;
    }
    uint64_t start = 0;
    zarn_counter_saver_savetimer(&start);
    const uint32_t counter = (uint32_t)(CHAIN_COUNTER_PD_FUNC_BASE + (int8_t)record[PD_REC_LETTER]);
    pd_match_bits scanned;
    pd_match_scan(record, subject, subject_len, level, &scanned);
    // Key by key, the script rules come between one key's miss and the next key's choice.
    // They do not depend on the key, so they are asked once for the first key that misses;
    // only when they change the subject (an upper-cased first letter) do the later keys need
    // the scans again, and then the script rules again.
    for (int32_t from = 0; from < key_count;) {
        const uint8_t *entry = nullptr;
        int32_t k = pd_match_choose_keys(&scanned, level, keys + from, key_count - from, &entry);
        if (k == 0) {
            zarn_counter_saver_add_rule(counter, start);
            if ((load_u64(entry + PD_CAND_MASK) & PD_BITS_MARK_LETTER) != 0)
                zarn_queue_buffer_uppercase_last();
            chain_record_candidate(result, entry);
            chain_finish(result, log);
            return from;
        }
        const char first = subject != nullptr && subject_len > 0 ? subject[0] : '\0';
        if ((scanned.bits[0] & PD_BIT_ACTIVE) != 0) {
            uint64_t name_off = load_u64(record + PD_REC_NAME_OFF);
            const char *name = PD_OFF_VALID(name_off) ? (const char *)(pd_database_map + name_off) : nullptr;
            const uint8_t *script_rule = zarn_script_default_recognizer(name, subject, subject_len);
            if (script_rule != nullptr) {
                zarn_counter_saver_add_rule(counter, start);
                chain_record_rule(result, script_rule);
                chain_finish(result, log);
                return from;
            }
        }
        if (!chain_subject_unchanged(subject, subject_len, first)) {
            if (++from < key_count)
                pd_match_scan(record, subject, subject_len, level, &scanned);
            continue;
        }
        if (k > 0) {
            zarn_counter_saver_add_rule(counter, start);
            if ((load_u64(entry + PD_CAND_MASK) & PD_BITS_MARK_LETTER) != 0)
                zarn_queue_buffer_uppercase_last();
            chain_record_candidate(result, entry);
            chain_finish(result, log);
            return from + k;
        }
        break;
    }
    zarn_counter_saver_add_rule(counter, start);
    chain_finish(result, log);
    return -1;
}

int chain_check_keys(check_result *result, int log, const char *func_name, char *subject, uint64_t subject_len,
                     int level, const int32_t *keys, int32_t key_count)
{
    chain_keys_or_default(&keys, &key_count);
    memset(result, 0, sizeof *result);
    // A rule's answer depends on the call and on the subject, which a rule test may change
    // (an upper-cased first letter). While the subject is as it was when the walk began, the
    // groups an earlier key took and the script rules answer as they did, and are skipped.
    const char first = subject != nullptr && subject_len > 0 ? subject[0] : '\0';
    // The facts of the call (danger marks, exclude list, targets) hold for every key.
    recognizer_call call;
    recognizer_call_init(&call);
    // Counting times every rule a group lists, so it walks them all.
    rule_index *index = zarn_counter_saver_is_active() ? nullptr : rule_index_for(global_copy);
    uint32_t stamp = index ? rule_index_next_stamp(index) : 0;
    // The same patterns over the same texts answer as they did, in this call and in later ones.
    call.memo = index;
    for (int32_t k = 0; k < key_count; ++k) {
        // While the subject is as it was, a later key finds nothing to do when every group
        // is marked always (the first key took them all), and so do the keys after it.
        if (k > 0 && index && index->keyed_group_count == 0 && chain_subject_unchanged(subject, subject_len, first))
            break;
        uint32_t gi = 0;
        for (const uint8_t *group = chain_first_group(); group != nullptr; group = rule_group_next(group), gi++) {
            if (!chain_group_taken(group, keys[k]))
                continue;
            if (k > 0 && chain_subject_unchanged(subject, subject_len, first) && chain_taken_before(group, keys, k))
                continue;
            const uint8_t *hit;
            if (index && gi < index->group_count && index->groups[gi].group == group)
                hit = chain_walk_indexed(index, &index->groups[gi], subject, subject_len, func_name, level, &call,
                                         &stamp);
            else
                hit = chain_walk_group(group, subject, subject_len, func_name, level, &call);
            if (hit != nullptr) {
                chain_record_rule(result, hit);
                chain_finish(result, log);
                return k;
            }
        }
        if (k > 0 && chain_subject_unchanged(subject, subject_len, first))
            continue;
        const uint8_t *script_rule = zarn_script_default_recognizer(func_name, subject, subject_len);
        if (script_rule != nullptr) {
            chain_record_rule(result, script_rule);
            chain_finish(result, log);
            return k;
        }
    }
    chain_finish(result, log);
    return -1;
}

int chain_rinit_keys(check_result *result, int log, int level, const int32_t *keys, int32_t key_count,
                     const char *script_name)
{
    chain_keys_or_default(&keys, &key_count);
    memset(result, 0, sizeof *result);
    if (pd_database_map != nullptr) {
        uint64_t record_off = load_u64(pd_database_map + PD_HDR_RINIT_RECORD_OFF);
        if (!PD_OFF_VALID(record_off)) {
            chain_finish(result, log);
            return -1;
        }
        uint64_t start = 0;
        zarn_counter_saver_savetimer(&start);
        char empty[1] = {0};
        pd_match_bits scanned;
        pd_match_scan(pd_database_map + record_off, empty, 0, level, &scanned);
        const uint8_t *entry = nullptr;
        int32_t k = pd_match_choose_keys(&scanned, level, keys, key_count, &entry);
        zarn_counter_saver_add_rule(CHAIN_COUNTER_PD_RINIT, start);
        if (entry != nullptr)
            chain_record_candidate(result, entry);
        chain_finish(result, log);
        return k;
    }
    // Request-start rules read no subject, so a group an earlier key took answers as it did.
    for (int32_t k = 0; k < key_count; ++k) {
        for (const uint8_t *group = chain_first_group(); group != nullptr; group = rule_group_next(group)) {
            if (!chain_group_taken(group, keys[k]) || chain_taken_before(group, keys, k))
                continue;
            for (const uint8_t *item = rule_group_items(group); item != nullptr; item = rule_group_item_next(item)) {
                const uint8_t *rule = rule_group_item_rule(item);
                if (rule == nullptr || (rule_flags(rule) & CHAIN_RULE_FLAG_RINIT) == 0 || level > rule_level(rule))
                    continue;
                uint64_t start = 0;
                zarn_counter_saver_savetimer(&start);
                int fires = chain_rinit_rule_fires(rule, script_name);
                zarn_counter_saver_add_rule((uint32_t)rule_id(rule), start);
                if (fires) {
                    chain_record_rule(result, rule);
                    chain_finish(result, log);
                    return k;
                }
            }
        }
    }
    chain_finish(result, log);
    return -1;
}

// ---- The single-key checks: a list of one key ---------------------------------------

ZARN_API void zarn_check_chain(uint64_t, check_result *result, int log, const char *func_name, char *subject,
                               uint64_t subject_len, int level, int key)
{
    const int32_t keys[1] = {key};
    chain_check_keys(result, log, func_name, subject, subject_len, level, keys, 1);
}

ZARN_API void zarn_pd_database_check(check_result *result, const uint8_t *record, char *subject, uint64_t subject_len,
                                     int log, int level, int key)
{
    const int32_t keys[1] = {key};
    chain_pd_check_keys(result, record, subject, subject_len, log, level, keys, 1);
}

ZARN_API void zarn_check_chain_rinit(check_result *result, int log, int level, int key, const char *script_name)
{
    const int32_t keys[1] = {key};
    chain_rinit_keys(result, log, level, keys, 1, script_name);
}

ZARN_API const uint8_t *zarn_script_default_recognizer(const char *func_name, char *subject, uint64_t subject_len)
{
    const char *keys[2] = {cur_php_fname, "*"};
    recognizer_call call;
    recognizer_call_init(&call);
    for (int k = 0; k < 2; k++) {
        script_rule_set *set = zarn_get_script_rules(keys[k], cur_php_fname_source);
        if (set == nullptr)
            continue;
        for (const uint8_t *rule = set->first_rule; rule != nullptr; rule = rule_next(rule)) {
            if (chain_rule_test(rule, subject, subject_len, func_name, &call) != 0)
                return rule;
        }
    }
    return nullptr;
}

ZARN_API int zarn_result_action(const check_result *result, int action)
{
    // A pack marks a rule log-only to watch calls it must not stop (every mail() of a site,
    // say): its hits are said, and the call runs, whichever rule source holds it.
    if (result->recognizer_code == ZARN_RECOGNIZER_INTERNAL || result->action == ZARN_ACTION_LOG_ONLY)
        return 0;
    return action;
}

ZARN_API int32_t zarn_check_fp(const char *subject, int32_t subject_len, int32_t arg)
{
    if (global_fp_table == nullptr)
        return 0;
    return zarn_check_fp_inner(subject, subject_len, arg, global_fp_table);
}

ZARN_API int zarn_precheck_params_for_inclusion_rinit(const char *path)
{
    if (malware_directory == nullptr || path == nullptr || strstr(path, "index.php") != nullptr)
        return 0;
    return zarn_check_if_file_marked_as_danger(path, path, malware_directory_fd) != 0 ? 1 : 0;
}

ZARN_API int zarn_check_null_file_size(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return 1;
    char dir[ZARN_PATH_MAX];
    zarn_cur_script_dir(dir, 1);
    char resolved[4096];
    const char *target = path;
    if (zarn_translate_to_real_path(path, dir, resolved, (int)sizeof resolved) == 0)
        target = resolved;
    struct stat st;
    if (stat(target, &st) != 0)
        return 1;
    return st.st_size == 0 ? 1 : 0;
}

ZARN_API int zarn_check_open_read(const char *func_name, const void *, int action, int32_t rule_id)
{
    if (action != CHAIN_ACTION_READ || rule_id < (int32_t)CHAIN_BAND_FIRST || rule_id > (int32_t)CHAIN_BAND_LAST ||
        func_name == nullptr)
        return 0;
    if (strcmp(func_name, "file_get_contents") == 0)
        return 1;
    if (strcmp(func_name, "fopen") != 0)
        return 0;
    if (param_count < 2)
        return 0;
    int32_t mode_len = zarn_param_len(1);
    if (mode_len < 1 || mode_len > 2)
        return 0;
    const char *mode = zarn_param_value(1);
    if (tolower((unsigned char)mode[0]) != 'r')
        return 0;
    if (mode_len == 2 && mode[1] == '+')
        return 0;
    return 1;
}

ZARN_API int zarn_is_eval_in_func_list(void)
{
    if (global_func_dict == nullptr)
        return 1;
    return map_get_(global_func_dict, "eval") != nullptr ? 1 : 0;
}

ZARN_API int zarn_func_foreach(zarn_func_callback callback)
{
    if (zarn_pd_database_func_foreach(callback) == 1)
        return 1;
    if (global_func_dict == nullptr)
        return 0;
    map_iter it = map_iter_();
    for (const char *name = map_next_(global_func_dict, &it); name != nullptr; name = map_next_(global_func_dict, &it)) {
        int marked = global_func_mark_dict != nullptr && map_get_(global_func_mark_dict, name) != nullptr;
        callback(name, map_value_(&it), 1, marked, nullptr);
    }
    if (global_func_mark_dict != nullptr) {
        it = map_iter_();
        for (const char *name = map_next_(global_func_mark_dict, &it); name != nullptr;
             name = map_next_(global_func_mark_dict, &it)) {
            if (map_get_(global_func_dict, name) == nullptr)
                callback(name, nullptr, 0, 1, nullptr);
        }
    }
    return 0;
}

ZARN_API uint8_t *zarn_get_global_data(void)
{
    return global_copy;
}

ZARN_API uint32_t zarn_make_anyop_old(uint32_t a, uint32_t b)
{
    return (b << 24) | ((a & 0xFFu) << 16) | 1u;
}
