/* The detection engine: rule matching over the pd database, the default recognizer over a
 * rules file, and the check chain that turns either into a check result. */
#ifndef ZARN_DETECT_H
#define ZARN_DETECT_H
#include "zarn/api.h"
#include "zarn/rules.h"

/* What every check fills for the caller; each check first clears the whole record. */
typedef struct check_result {
    int32_t verdict;          /* 1 when a recognizer decided, 0 when nothing fired */
    int32_t recognizer_code;  /* a zarn_recognizer_code: 4 common rule hit, 5 internal, 2 log;
                               * 0 without a verdict */
    int32_t rule_id;          /* low 32 bits of the rule's id; 0 for a log result */
    int32_t reserved;         /* always 0 */
    const char *message;      /* the rule's message, or null */
    const char *recognizer;   /* "Common recognizer", "Internal recognizer", "Log recognizer" or null */
    int32_t rule_class;       /* 0, 1 or 2 */
    int32_t action;           /* the stored action code of the rule that fired; 0 without one */
} check_result;

/* A rule's action code that asks for its hits to be logged and never acted on: the call runs.
 * Other codes act as they always did (1 and 4 shape rule_class). */
#define ZARN_ACTION_LOG_ONLY 2

/* ---- Rule matching over the pd database ---- */

/* What Hyperscan hands back to each match handler. */
typedef struct scan_context {
    uint64_t *bits;
    const char *text;
    uint64_t text_len;
} scan_context;

/* Decides one call against the function record (inside the mapped pd database): the chosen
 * candidate entry, or null (then word 0 of the bit set is stored through bits_out, if given). */
ZARN_API const uint8_t *match_rules(const uint8_t *record, const char *subject, uint64_t subject_len, int32_t level,
                                    int32_t key, uint64_t *bits_out);
/* What a candidate entry that match_rules returned says of itself. */
typedef struct zarn_pd_candidate_facts {
    uint32_t rule_id;   /* its rule id */
    int64_t group_id;   /* the id of its group, or -1 when it names none */
    uint64_t mask0;     /* the first word of its mask */
} zarn_pd_candidate_facts;
/* Fills *out for entry: 1, or 0 (rule_id 0, group_id -1, mask0 0) for a null entry or one
 * that does not lie inside the mapped pd database. */
ZARN_API int zarn_pd_candidate_describe(const uint8_t *entry, zarn_pd_candidate_facts *out);

/* The pd matcher's own vetoes, as word 0 of a call's bit set shows them. */
enum zarn_pd_veto {
    ZARN_PD_VETO_NONE = 0,
    ZARN_PD_VETO_SUPPRESSED = 1,       /* a suppression entry applied (the active bit is clear) */
    ZARN_PD_VETO_ARG_EXCLUDED = 2,     /* the exclude database matched a parameter */
    ZARN_PD_VETO_SCRIPT_EXCLUDED = 3,  /* the exclude database matched the script (records that scan it) */
};
/* The first veto that bits0 (word 0 as match_rules reported it for record) shows, in the order
 * above; ZARN_PD_VETO_NONE also for a record outside the mapped database. Whether the veto
 * kept a rule from firing cannot be told from the bits alone. */
ZARN_API int zarn_pd_veto_of(const void *record, uint64_t bits0);

/* Hyperscan match handlers (context: a scan_context). */
ZARN_API int match_set_index(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags,
                             void *context);
ZARN_API int match_set_index_exclude_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                               unsigned int flags, void *context);
ZARN_API int match_set_index_exclude_list_script(unsigned int id, unsigned long long from, unsigned long long to,
                                                 unsigned int flags, void *context);
ZARN_API int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                                   unsigned int flags, void *context);
/* 1 when the mail heuristic holds for the function, else 0. */
ZARN_API int32_t zarn_check_mail_heuristic(const char *func_name);

/* ---- Default recognizer over a rules file ---- */

/* 1 when the rule fires for the call; may upper-case the subject's first character. */
ZARN_API int32_t zarn_default_recognizer_rule_match(const uint8_t *rule, char *subject, uint64_t subject_len,
                                                    const char *func_name);
ZARN_API int32_t zarn_precheck_param_fop(const uint8_t *matcher, int32_t index);
ZARN_API int32_t zarn_precheck_script_ext(const uint8_t *rule);
ZARN_API int32_t zarn_target_detection_by_map_reverse(const char *path, const rev_ordered_set *set);
ZARN_API int32_t zarn_target_fpa_postivie_detection_by_map_reverse(void);
ZARN_API int32_t zarn_check_fp_inner(const char *subject, int32_t subject_len, int32_t try_any, const uint8_t *table);

/* ---- Check chain ----
 * The entry points that fill a check result, and the predicates around them. Every check
 * clears *result first and ends with the same two stages: a rule id above 119999 (as a signed
 * 32-bit number) is relabelled with the internal recognizer (rce_log_mode, which request text
 * sets, relabels nothing: a hit that acts still acts); then, when log is non-zero and nothing fired, the log result (verdict 1,
 * ZARN_RECOGNIZER_LOG, rule 0, no message). Only rules whose level is at least level are
 * tested. A group is taken for key when it is marked always, or when key is above 0 and equals
 * its id. Nothing here allocates or locks; a missing rule source contributes no hit. */

/* The recognizer codes of a check result (recognizer_code), with the names in recognizer. */
enum zarn_recognizer_code {
    ZARN_RECOGNIZER_NONE = 0,      /* no verdict */
    ZARN_RECOGNIZER_LOG = 2,       /* "Log recognizer": logging was asked for, nothing fired */
    ZARN_RECOGNIZER_COMMON = 4,    /* "Common recognizer": a rule fired */
    ZARN_RECOGNIZER_INTERNAL = 5,  /* "Internal recognizer": an internal id fired, or any rule
                                    * while the RCE logger mode is on; its action is 0 */
};

/* The per-call check with a rules file: walks the taken groups of the global copy in list
 * order and their rules in order (request-start rules skipped), each timed under its id, and
 * records the first that zarn_default_recognizer_rule_match fires for (func_name, subject,
 * subject_len); without one, the script rules of the current file decide. opaque is not read.
 * A rule test may upper-case subject[0]. Writes *result only (and the counters). */
ZARN_API void zarn_check_chain(uint64_t opaque, check_result *result, int log, const char *func_name, char *subject,
                               uint64_t subject_len, int level, int key);
/* The per-call check with the pd database over the hooked function's record (as
 * zarn_pd_database_func_foreach reported it): match_rules decides, timed under 400 + the
 * record's letter. A chosen candidate whose first mask word has a bit of 0x7de8 upper-cases
 * the newest letter of the letter queue; without a candidate, and with the active bit (0x2)
 * still set in word 0, the script rules decide under the record's name. */
ZARN_API void zarn_pd_database_check(check_result *result, const uint8_t *record, char *subject, uint64_t subject_len,
                                     int log, int level, int key);
/* The request-start check for script_name: with a pd database mapped, its request-start
 * record alone (zarn_pd_database_check_rinit); otherwise the request-start rules (flag 8) of
 * the taken groups, the first that fires: its script test passes, script_name is not a
 * target, and it skips the false-positive test (mark mode 1) or the empty subject is no false
 * positive under its own table or the global one. */
ZARN_API void zarn_check_chain_rinit(check_result *result, int log, int level, int key, const char *script_name);
/* The pd part of the request-start check: 0 when no pd database is mapped (*result untouched);
 * otherwise 1, after recording the candidate match_rules chooses over the request-start record
 * (timed under 301), when the database has that record. Does not clear *result and does not
 * finish it; the script rules are not asked. */
ZARN_API int zarn_pd_database_check_rinit(check_result *result, int level, int key, char *subject,
                                          uint64_t subject_len);
/* The script rules of the current file and then those under "*", in order, each timed under
 * its id: the first rule that zarn_default_recognizer_rule_match fires for, or null. */
ZARN_API const uint8_t *zarn_script_default_recognizer(const char *func_name, char *subject, uint64_t subject_len);
/* The action for a result: 0 for ZARN_RECOGNIZER_INTERNAL or for a hit of a rule whose own
 * action is ZARN_ACTION_LOG_ONLY, else action. */
ZARN_API int zarn_result_action(const check_result *result, int action);
/* zarn_check_fp_inner (subject, subject_len, arg, global_fp_table), or 0 without a global
 * false-positive table. */
ZARN_API int32_t zarn_check_fp(const char *subject, int32_t subject_len, int32_t arg);
/* 1 when path names a file with a danger mark in the marks directory, else 0; also 0 without
 * a marks directory, for a null path, or when path contains "index.php". */
ZARN_API int zarn_precheck_params_for_inclusion_rinit(const char *path);
/* 1 when path (resolved against the current file's directory when it can be) names a missing
 * or empty file, or is null or empty; 0 when the file has content. */
ZARN_API int zarn_check_null_file_size(const char *path);
/* 1 when a hit of a rule in the 80000 to 119999 band with action 4 only reads a file:
 * func_name is "file_get_contents", or "fopen" with a captured mode (parameter 1) of one or two
 * characters beginning with r or R and not "r+"; else 0. second is not read. */
ZARN_API int zarn_check_open_read(const char *func_name, const void *second, int action, int32_t rule_id);
/* 1 when no function dictionary is loaded or it holds "eval", else 0. */
ZARN_API int zarn_is_eval_in_func_list(void);
/* Enumerates the hooked functions for callback (see zarn_func_callback): the pd database's
 * records when one is mapped (then 1); otherwise every name of the function dictionary with
 * its info bytes, then the marked functions that have no letter (then 0). */
ZARN_API int zarn_func_foreach(zarn_func_callback callback);
/* global_copy: the loaded rule set's root, or null. */
ZARN_API uint8_t *zarn_get_global_data(void);
/* (b << 24) | ((a & 0xFF) << 16) | 1; only the low 8 bits of b survive the shift. */
ZARN_API uint32_t zarn_make_anyop_old(uint32_t a, uint32_t b);

/* ---- The call path: one hooked call, one request start ----
 * The sequences every driver of the library runs (the PHP extension, the replay driver).
 * Nothing here allocates; like the rest of the library they work on the calling thread's
 * request state and must not run beside loading or release. */

/* One hooked call. The caller fills the fields above the line; the call writes those below. */
typedef struct zarn_call {
    const char *func_name;  /* the function's (or include/require/eval form's) name */
    const void *record;     /* its pd function record as zarn_func_foreach reported it; null
                             * while the rule set comes from a rules file */
    char info[3];           /* its three info bytes (letter, "d" or "0", flags character) */
    const char *file;       /* the file whose code makes the call, or null to keep the current
                             * one; compared by pointer, so one name keeps one address (see
                             * zarn_set_cur_php_fname) */
    const int32_t *keys;    /* the group keys, tried in order; null or key_count 0: key 0 */
    int32_t key_count;
    int32_t level;          /* only rules of at least this level are tested */
    int32_t log;            /* non-zero: a log result when no key gives a hit */
    int32_t action;         /* the action of a hit, handed to zarn_result_action */
    /* ---- written by zarn_hooked_call ---- */
    char letter;            /* the newest queued letter as the rule source's check got it
                             * (after the parameter check, before the check marked it) */
    int32_t key_index;      /* the position in keys of the key that gave the hit, or -1 */
} zarn_call;

/* Judges one hooked call whose parameters the caller captured (zarn_free_func_params_new,
 * then zarn_add_func_param_new for each): makes call->file the current PHP file when it is
 * not the pointer set last (zarn_set_cur_php_fname without force); queues info[0]; runs the
 * parameter check of the info bytes' flags on the newest letter; checks the call with the
 * rule source in use (the pd database when record is set, else the rules file) under each
 * key in turn until one gives a hit. The pd scans run once for all keys, and rules that an
 * earlier key already tested are not tested again while the subject is unchanged, so the
 * answer is the one the single-key checks asked key by key would give. *result is cleared
 * and filled as those checks fill it. Returns the action: zarn_result_action(result,
 * call->action) when result->verdict is 1, else 0. */
ZARN_API int zarn_hooked_call(zarn_call *call, check_result *result);

/* One request start. The caller fills every field but key_index. */
typedef struct zarn_request {
    const char *script;     /* the request's main script; null or empty: no current file */
    const int32_t *keys;    /* as in zarn_call */
    int32_t key_count;
    int32_t level;
    int32_t log;
    int32_t action;
    int32_t key_index;      /* written: the position of the key that gave the hit, or -1 */
} zarn_request;

/* Starts a request whose server variables the caller took (zarn_init_global_server and
 * the functions beside it): clears the RCE logger mode, empties the letter queue (repeat
 * gap 0) and the captured parameters, counts the request (zarn_packets_stats_rinit), makes
 * script the current PHP file (with force, so a name equal to the last request's is set
 * again) and runs the request-start check under each key in turn until one gives a hit.
 * *result is cleared and filled; returns the action as zarn_hooked_call does. */
ZARN_API int zarn_request_start(zarn_request *request, check_result *result);

#endif
