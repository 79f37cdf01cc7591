// The default recognizer over a rules file, target detection and the false-positive test.
//
// One rule (of the global copy or of a script rule set) is decided against the current call:
// the subject (the letter queue, newest call first), the captured parameters, the script
// name and the function name. The tests run cheapest first and the first failing one ends
// the call, so the whitelist and subject tests come before any pattern over a parameter, any
// path resolution and any danger-mark lookup. Everything the rule records point at was
// checked when the rule set was loaded; nothing here allocates or takes a lock.
#include "zarn/detect.h"

#include <ctype.h>
#include <pcre.h>
#include <string.h>

#include "core/context/current_script.h"
#include "core/context/param_access.h"
#include "core/detect/recognizer.h"
#include "core/rules/rule_index.h"
#include "core/rules/rule_records.h"
#include "core/rules/stored_pattern.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/foundation.h"
#include "zarn/params.h"
#include "zarn/rules.h"

namespace {

constexpr int REC_SUBJECT_OPTIONS = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int REC_PARAM_OPTIONS = PCRE_NO_START_OPTIMIZE;
// A pattern with a valid start-up tag runs with PCRE's start-up optimisations and its study
// data: the same answers, found sooner.
constexpr int REC_SUBJECT_FAST_OPTIONS = PCRE_ANCHORED;
constexpr int REC_PARAM_FAST_OPTIONS = 0;
constexpr int REC_PATH_MAX = 4096;
constexpr uint32_t REC_NONE = 0xFFFFFFFFu;

// Runs a stored compiled_regex over text. With use_extra the pattern's pcre_extra (which lies
// unaligned in the region) is handed to PCRE as an aligned copy; its study data still points
// into the region, as stored. An error counts as no match.
bool rec_regex_matches(const uint8_t *crx, bool use_extra, const char *text, int32_t len, int options)
{
    if (compiled_regex_code_len(crx) <= 0 || !text)
        return false;
    const uint8_t *stored = use_extra ? compiled_regex_extra(crx) : nullptr;
    return zarn_stored_pattern_matches(compiled_regex_code(crx), stored, text, len, options) != 0;
}

// A tagged pattern over text: with its JIT code when there is one; a JIT error (its stack
// or match limit reached) runs the pattern again without it, so the JIT never changes an
// answer.
bool rec_fast_matches(const uint8_t *crx, const void *jit, const char *text, int32_t len)
{
    if (jit && compiled_regex_code_len(crx) > 0 && text) {
        int ovector[30];
        int rc = pcre_exec((const pcre *)compiled_regex_code(crx), (const pcre_extra *)jit, text, len, 0,
                           REC_PARAM_FAST_OPTIONS, ovector, 30);
        if (rc >= 0)  // 0: a match with more capturing groups than the vector holds
            return true;
        if (rc == PCRE_ERROR_NOMATCH)
            return false;
    }
    return rec_regex_matches(crx, true, text, len, REC_PARAM_FAST_OPTIONS);
}

// Can the walk's memo answer for a tagged pattern of this class over the text?
bool rec_memo_usable(const recognizer_call *call, uint32_t memo_class, const char *text, uint64_t len)
{
    return call && call->memo && memo_class != RULE_INDEX_NO_CLASS && text && len <= RULE_MEMO_TEXT;
}

// The answer the walk's memo holds for the pattern class over a text of the call
// (parameter text_id, or the script name for RECOGNIZER_TEXT_SCRIPT): 0 or 1, or -1 when it
// holds none. *hash is the text's memo hash, for rec_memo_put.
int rec_memo_get(recognizer_call *call, uint32_t memo_class, int text_id, const char *text, uint64_t len,
                 uint64_t *hash)
{
    if (!rec_memo_usable(call, memo_class, text, len))
        return -1;
    if ((call->hashed & (1u << text_id)) == 0) {
        call->text_hash[text_id] = rule_memo_hash(text, (uint32_t)len);
        call->hashed |= 1u << text_id;
    }
    *hash = call->text_hash[text_id];
    return rule_memo_get(call->memo, memo_class, *hash, text, (uint32_t)len);
}

void rec_memo_put(recognizer_call *call, uint32_t memo_class, const char *text, uint64_t len, uint64_t hash, bool hit)
{
    if (rec_memo_usable(call, memo_class, text, len))
        rule_memo_put(call->memo, memo_class, hash, text, (uint32_t)len, hit ? 1 : 0);
}

// A tagged pattern over a text of the call: the memo's answer, else the pattern's run,
// then remembered.
bool rec_fast_memo(const uint8_t *crx, const void *jit, const char *text, int32_t len, recognizer_call *call,
                   uint32_t memo_class, int text_id)
{
    uint64_t hash = 0;
    int known = len < 0 ? -1 : rec_memo_get(call, memo_class, text_id, text, (uint64_t)len, &hash);
    if (known >= 0)
        return known == 1;
    bool hit = rec_fast_matches(crx, jit, text, len);
    if (len >= 0)
        rec_memo_put(call, memo_class, text, (uint64_t)len, hash, hit);
    return hit;
}

// Does text hold c, in either case when c is an ASCII letter?
bool rec_holds_char(const char *text, uint64_t len, uint8_t c)
{
    if (memchr(text, c, (size_t)len))
        return true;
    uint8_t other = (c >= 'a' && c <= 'z') ? (uint8_t)(c - 'a' + 'A') : (c >= 'A' && c <= 'Z') ? (uint8_t)(c - 'A' + 'a') : c;
    return other != c && memchr(text, other, (size_t)len) != nullptr;
}

// The pre-test of a tagged argument pattern (rule_shape's pre_* for matcher k): false when
// the parameter lacks a character every match holds. PCRE's start-up search would turn the
// parameter down too; this spares the call.
bool rec_pre_passes(const rule_shape *shape, int k, const char *value, uint64_t len)
{
    if (!shape || !value)
        return true;
    if ((shape->pre_flags & (1u << (2 * k))) && !rec_holds_char(value, len, shape->pre_first[k]))
        return false;
    if ((shape->pre_flags & (1u << (2 * k + 1))) && !rec_holds_char(value, len, shape->pre_required[k]))
        return false;
    return true;
}

// An argument pattern over one window of a parameter (the whole parameter when PCRE takes
// it in one go).
struct rec_arg_scan {
    const uint8_t *crx;
    const void *jit;
    bool fast;
};

int rec_arg_window(const char *window, uint64_t len, void *context)
{
    const rec_arg_scan *a = static_cast<const rec_arg_scan *>(context);
    if (a->fast)
        return rec_fast_matches(a->crx, a->jit, window, (int32_t)len) ? 1 : 0;
    return rec_regex_matches(a->crx, false, window, (int32_t)len, REC_PARAM_OPTIONS) ? 1 : 0;
}

// One parameter, over its whole value, against an argument condition of kind 1 (prefix
// text) or 2 (pattern, not anchored; run without its study data unless fast).
bool rec_param_satisfies(const uint8_t *matcher, int32_t kind, int32_t i, bool fast, const void *jit,
                         const rule_shape *pre_shape = nullptr, int pre_k = 0, recognizer_call *call = nullptr,
                         uint32_t memo_class = RULE_INDEX_NO_CLASS)
{
    uint64_t len;
    const char *value = zarn_param_scan(i, &len);
    if (kind == 1) {
        int32_t text_len = arg_matcher_text_len(matcher);
        const char *text = arg_matcher_text(matcher);
        if (text_len > 0 && len < (uint64_t)text_len)
            return false;
        if (text_len <= 0)
            return true;
        return text && memcmp(value, text, (size_t)text_len) == 0;
    }
    if (fast && !rec_pre_passes(pre_shape, pre_k, value, len))
        return false;
    // A tagged pattern's answer over the same bytes is the same, windows and all.
    uint64_t hash = 0;
    int known = fast ? rec_memo_get(call, memo_class, i, value, len, &hash) : -1;
    if (known >= 0)
        return known == 1;
    rec_arg_scan a = {arg_matcher_regex(matcher), jit, fast};
    bool hit = zarn_scan_windows(value, len, ZARN_SCAN_WINDOW, ZARN_SCAN_OVERLAP, rec_arg_window, &a) != 0;
    if (fast)
        rec_memo_put(call, memo_class, value, len, hash, hit);
    return hit;
}

// Some parameter names a file carrying a danger mark.
bool rec_dangerous_file_now()
{
    if (!malware_directory || cur_php_fname[0] == '\0' || param_count <= 0)
        return false;
    int32_t n = zarn_params_looked_at();
    for (int32_t i = 0; i < n; i++) {
        if (zarn_param_len(i) <= 0)
            continue;
        if (zarn_check_if_file_marked_as_danger(zarn_param_value(i), cur_php_fname, malware_directory_fd) != 0)
            return true;
    }
    return false;
}

bool rec_dangerous_file(recognizer_call *call)
{
    if (call->dangerous < 0)
        call->dangerous = rec_dangerous_file_now() ? 1 : 0;
    return call->dangerous == 1;
}

bool rec_excluded(recognizer_call *call)
{
    if (call->excluded < 0)
        call->excluded = zarn_check_exclude_list() == 1 ? 1 : 0;
    return call->excluded == 1;
}

bool rec_param_target(recognizer_call *call)
{
    if (call->param_target < 0)
        call->param_target = zarn_target_fpa_postivie_detection_by_map_reverse() == 1 ? 1 : 0;
    return call->param_target == 1;
}

bool rec_script_target(recognizer_call *call)
{
    if (call->script_target < 0)
        call->script_target = zarn_target_detection_by_map_reverse(cur_php_fname, global_target_set) == 1 ? 1 : 0;
    return call->script_target == 1;
}

const void *rec_jit(const rule_shape *shape, int which)
{
    return shape->jit ? shape->jit[which] : nullptr;
}

bool rec_func_map_holds(const uint8_t *rule, const rule_shape *shape, const char *func_name)
{
    if (shape->use_func_map == 0)
        return true;
    const uint8_t *m = rule_func_map(rule);
    return m && func_name && map_get_(as_map(m), func_name) != nullptr;
}

// Some parameter longer than four bytes ends with an entry of the rule's parameter set.
bool rec_param_set_holds(const uint8_t *rule)
{
    const rev_ordered_set *set = as_set(rule_param_set(rule));
    int32_t n = zarn_params_looked_at();
    for (int32_t i = 0; i < n; i++) {
        uint64_t len;
        const char *text = zarn_param_scan(i, &len);
        if (len <= 4)
            continue;
        // The set holds suffixes, each shorter than 2^32 bytes: the value's last bytes decide.
        if (len > UINT32_MAX) {
            text += len - UINT32_MAX;
            len = UINT32_MAX;
        }
        if (zarn_rev_ordered_find_partial(set, text, (uint32_t)len) != REC_NONE)
            return true;
    }
    return false;
}

// fopen with mode "r" or "rb" only reads: the write-target checks let it pass.
bool rec_read_mode_exempt(const char *func_name)
{
    if (!func_name || strncmp(func_name, "fopen", 5) != 0 || param_count < 2)
        return false;
    const char *mode = zarn_param_value(1);
    if (zarn_param_len(1) == 1)
        return mode[0] == 'r';
    return zarn_param_len(1) == 2 && mode[0] == 'r' && mode[1] == 'b';
}

bool rec_subject_fits(const uint8_t *rule, int32_t mode, const char *subject, uint64_t subject_len, uint32_t fast)
{
    if (!subject)
        return false;
    if (mode == 0)
        return rec_regex_matches(rule_main_regex(rule), true, subject, (int32_t)subject_len,
                                 (fast & RULE_FAST_MAIN) ? REC_SUBJECT_FAST_OPTIONS : REC_SUBJECT_OPTIONS);
    if (mode == 1) {
        const char *prefix = rule_prefix(rule);
        uint64_t prefix_len = rule_prefix_len(rule);
        return prefix && prefix_len > 0 && prefix_len <= subject_len && memcmp(subject, prefix, prefix_len) == 0;
    }
    return (uint8_t)subject[0] == rule_first_char(rule);
}

// file_check 1 and 2 decide the rule on danger marks (and for 2 the exclude list), the
// function map and the parameter set alone.
int32_t rec_file_check(const uint8_t *rule, const rule_shape *shape, const char *func_name, recognizer_call *call)
{
    if (!rec_func_map_holds(rule, shape, func_name))
        return 0;
    if (!rec_dangerous_file(call)) {
        if (shape->file_check == 1 || !rec_excluded(call))
            return 0;
    }
    if (shape->use_param_set == 0)
        return 1;
    return rec_param_set_holds(rule) ? 1 : 0;
}

bool rec_param_suffix_holds(const uint8_t *rule)
{
    const char *suffix = rule_param_suffix(rule);
    uint64_t suffix_len = rule_param_suffix_len(rule);
    if (!suffix || suffix_len == 0)
        return true;
    if (param_count <= 0)
        return false;
    int32_t n = zarn_params_looked_at();
    for (int32_t i = 0; i < n; i++) {
        uint64_t len;
        const char *text = zarn_param_scan(i, &len);
        if (len >= suffix_len && memcmp(text + (len - suffix_len), suffix, suffix_len) == 0)
            return true;
    }
    return false;
}

bool rec_args_hold(const uint8_t *rule, const rule_shape *shape, recognizer_call *call)
{
    int32_t kind = shape->args_kind;
    if (kind != 1 && kind != 2)
        return true;
    if (param_count <= 0)
        return false;
    const uint8_t *matcher = rule_args_matcher(rule);
    bool fast = (shape->fast & RULE_FAST_ARGS) != 0;
    uint32_t memo_class = shape->memo_class[RULE_JIT_ARGS];
    if (shape->flags > 0)
        return rec_param_satisfies(matcher, kind, 0, fast, rec_jit(shape, RULE_JIT_ARGS), shape, RULE_PRE_ARGS, call,
                                   memo_class);
    int32_t n = zarn_params_looked_at();
    for (int32_t i = 0; i < n; i++)
        if (rec_param_satisfies(matcher, kind, i, fast, rec_jit(shape, RULE_JIT_ARGS), shape, RULE_PRE_ARGS, call,
                                memo_class))
            return true;
    return false;
}

// The target checks that flags asks for; the first of the values 2, 1 and 4 that is set
// decides, and a value without any of them never passes.
bool rec_targets_pass(int32_t flags, const char *func_name, recognizer_call *call)
{
    if (flags & 2)
        return !rec_param_target(call);
    if (flags & 1) {
        if (rec_read_mode_exempt(func_name))
            return false;
        if (rec_param_target(call)) {
            if (cur_php_fname[0] == '\0')
                return false;
            if (rec_script_target(call))
                return false;
        }
        return true;
    }
    if (flags & 4)
        return !rec_read_mode_exempt(func_name) && !rec_param_target(call);
    return false;
}

// The part of the target checks that needs no path resolution: a flags value they always
// turn down, or the read-only fopen that the write-target checks let pass. True: the checks
// turn the call down, whatever the parameters name.
bool rec_targets_fail_early(int32_t flags, const char *func_name)
{
    if (flags & 2)
        return false;
    if (flags & (1 | 4))
        return rec_read_mode_exempt(func_name);
    return true;
}

// One false-positive rule against the subject: 1 match, 0 no match. With only_patterns the
// rules without a pattern and the empty-subject rules are passed over.
bool rec_fp_rule_matches(const uint8_t *r, const char *subject, int32_t len, bool only_patterns)
{
    const char *text = rule_text(r);
    if (!text)
        return false;
    if (text[0] == 'A') {
        if (only_patterns)
            return false;
        return subject && len == 0;
    }
    return rec_regex_matches(rule_main_regex(r), true, subject, len, REC_SUBJECT_OPTIONS);
}

bool rec_fp_list_matches(const uint8_t *first, const char *subject, int32_t len, bool only_patterns)
{
    for (const uint8_t *r = first; r; r = rule_next(r))
        if (rec_fp_rule_matches(r, subject, len, only_patterns))
            return true;
    return false;
}

// The list of a table's set entry, or null.
const uint8_t *rec_fp_list(const uint8_t *table, uint32_t entry)
{
    if (entry == REC_NONE || !fp_table_lists(table) || entry >= (uint32_t)fp_table_list_count(table))
        return nullptr;
    return fp_table_list(table, (int32_t)entry);
}

int32_t rec_param_fop(const uint8_t *matcher, int32_t kind, int32_t index, bool fast, const void *jit,
                      const rule_shape *pre_shape = nullptr, int pre_k = 0, recognizer_call *call = nullptr,
                      uint32_t memo_class = RULE_INDEX_NO_CLASS)
{
    if (kind != 1 && kind != 2)
        return 1;
    if (index < 0 || index >= param_count || index >= ZARN_PARAMS_MAX)
        return 0;
    return rec_param_satisfies(matcher, kind, index, fast, jit, pre_shape, pre_k, call, memo_class) ? 1 : 0;
}

int32_t rec_script_ext(const uint8_t *rule, int32_t mode, bool fast, const void *jit, recognizer_call *call = nullptr,
                       uint32_t memo_class = RULE_INDEX_NO_CLASS)
{
    if (mode == 1) {
        const char *suffix = rule_script_suffix(rule);
        uint64_t suffix_len = rule_script_suffix_len(rule);
        if (cur_php_fname[0] == '\0' || !suffix || suffix_len == 0 || suffix_len > cur_php_fname_len)
            return 0;
        return memcmp(cur_php_fname + (cur_php_fname_len - suffix_len), suffix, suffix_len) == 0 ? 1 : 0;
    }
    if (mode == 2 && fast)
        return rec_fast_memo(rule_script_regex(rule), jit, cur_php_fname, (int32_t)strlen(cur_php_fname), call,
                             memo_class, RECOGNIZER_TEXT_SCRIPT)
                   ? 1
                   : 0;
    if (mode == 2)
        return rec_regex_matches(rule_script_regex(rule), false, cur_php_fname, (int32_t)strlen(cur_php_fname),
                                 REC_PARAM_OPTIONS)
                   ? 1
                   : 0;
    return 1;
}

}  // namespace

int recognizer_subject_fits(const uint8_t *rule, const rule_shape *shape, const char *subject, uint64_t subject_len)
{
    return rec_subject_fits(rule, shape->match_mode, subject, subject_len, shape->fast) ? 1 : 0;
}

int32_t recognizer_rule_match(const uint8_t *rule, const rule_shape *shape, char *subject, uint64_t subject_len,
                              const char *func_name, recognizer_call *call, int subject_fits)
{
    if (!shape->main_present && shape->match_mode == 0)
        return 0;
    // The whitelist and the subject test have no effect besides their answer, so the walk
    // may have tested the subject first.
    if (subject_fits == 0)
        return 0;
    if (zarn_is_file_white_listed(shape->id_low))
        return 0;
    if (subject_fits < 0 && !rec_subject_fits(rule, shape->match_mode, subject, subject_len, shape->fast))
        return 0;
    if (shape->file_check == 1 || shape->file_check == 2)
        return rec_file_check(rule, shape, func_name, call);
    if (shape->mail_check == 1)
        return zarn_check_mail_heuristic(func_name);
    // The remaining tests only answer (the call's facts they work out hold for every rule),
    // so the cheap ones go before any pattern: the function map, and the target checks'
    // answer for a read-only fopen.
    if (!rec_func_map_holds(rule, shape, func_name))
        return 0;
    if (shape->flags > 0 && rec_targets_fail_early(shape->flags, func_name))
        return 0;
    if (rec_script_ext(rule, shape->script_mode, (shape->fast & RULE_FAST_SCRIPT) != 0, rec_jit(shape, RULE_JIT_SCRIPT),
                       call, shape->memo_class[RULE_JIT_SCRIPT]) != 1)
        return 0;
    if (shape->param_suffix && !rec_param_suffix_holds(rule))
        return 0;
    if (!rec_args_hold(rule, shape, call))
        return 0;
    if (rec_param_fop(rule_arg0_matcher(rule), shape->arg0_kind, 0, (shape->fast & RULE_FAST_ARG0) != 0,
                      rec_jit(shape, RULE_JIT_ARG0), shape, RULE_PRE_ARG0, call, shape->memo_class[RULE_JIT_ARG0]) != 1 ||
        rec_param_fop(rule_arg1_matcher(rule), shape->arg1_kind, 1, (shape->fast & RULE_FAST_ARG1) != 0,
                      rec_jit(shape, RULE_JIT_ARG1), shape, RULE_PRE_ARG1, call, shape->memo_class[RULE_JIT_ARG1]) != 1)
        return 0;
    if (shape->use_param_set != 0 && !rec_param_set_holds(rule))
        return 0;
    if (shape->flags > 0 && !rec_targets_pass(shape->flags, func_name, call))
        return 0;

    if (shape->use_param_set != 0 || shape->mark_mode != 0)
        subject[0] = (char)toupper((unsigned char)subject[0]);
    if (shape->mark_mode == 1)
        return 1;

    const uint8_t *table = shape->own_fp ? rule_fp_table(rule) : global_fp_table;
    if (!table)
        return 1;
    return zarn_check_fp_inner(subject, (int32_t)subject_len, 0, table) == 1 ? 0 : 1;
}

ZARN_API int32_t zarn_default_recognizer_rule_match(const uint8_t *rule, char *subject, uint64_t subject_len,
                                                    const char *func_name)
{
    if (!rule)
        return 0;
    recognizer_call call;
    recognizer_call_init(&call);
    rule_shape shape;
    rule_shape_of(rule, 0, &shape);
    return recognizer_rule_match(rule, &shape, subject, subject_len, func_name, &call, -1);
}

ZARN_API int32_t zarn_precheck_param_fop(const uint8_t *matcher, int32_t index)
{
    if (!matcher)
        return 1;
    return rec_param_fop(matcher, arg_matcher_kind(matcher), index, false, nullptr);
}

ZARN_API int32_t zarn_precheck_script_ext(const uint8_t *rule)
{
    return rec_script_ext(rule, rule_script_mode(rule), false, nullptr);
}

ZARN_API int32_t zarn_target_detection_by_map_reverse(const char *path, const rev_ordered_set *set)
{
    if (!path || !set)
        return 0;
    char base[ZARN_PATH_MAX];
    zarn_cur_script_dir(base, 0);

    char resolved[REC_PATH_MAX];
    const char *use = path;
    if (zarn_translate_to_real_path(path, base, resolved, REC_PATH_MAX) == 0)
        use = resolved;
    size_t len = strlen(use);
    if (zarn_rev_ordered_find_partial(set, use, (uint32_t)len) != REC_NONE)
        return 1;
    const char *dir_end = strrchr(use, '/');
    if (!dir_end)
        return 0;
    return zarn_rev_ordered_find_partial(set, use, (uint32_t)(dir_end - use)) != REC_NONE ? 1 : 0;
}

ZARN_API int32_t zarn_target_fpa_postivie_detection_by_map_reverse(void)
{
    if (!global_target_set)
        return 0;
    int32_t n = zarn_params_looked_at();
    for (int32_t i = 0; i < n; i++) {
        if (zarn_param_len(i) <= 4)
            continue;
        if (zarn_target_detection_by_map_reverse(zarn_param_value(i), global_target_set) == 1)
            return 1;
    }
    return 0;
}

ZARN_API int32_t zarn_check_fp_inner(const char *subject, int32_t subject_len, int32_t try_any, const uint8_t *table)
{
    if (!table)
        return 0;
    const rev_ordered_set *set = as_set(fp_table_set(table));
    uint32_t entry = zarn_rev_ordered_find_partial(set, cur_php_fname, (uint32_t)strlen(cur_php_fname));
    const uint8_t *list = rec_fp_list(table, entry);
    if (entry != REC_NONE && list)
        return rec_fp_list_matches(list, subject, subject_len, false) ? 1 : 0;
    if (try_any == 0)
        return 0;
    const uint8_t *any = rec_fp_list(table, zarn_rev_ordered_find(set, "***", 3));
    if (!any)
        return 0;
    return rec_fp_list_matches(any, subject, subject_len, true) ? 1 : 0;
}
