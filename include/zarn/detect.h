/* The detection engine: rule matching over the pd database, the default recognizer over a
 * rules file, and the check chain that turns either into a check result. */
#ifndef ZARN_DETECT_H
#define ZARN_DETECT_H
#include "zarn/api.h"
#include "zarn/rules.h"

/* What every check fills for the caller; each check first clears the whole record. */
typedef struct check_result {
    int32_t verdict;          /* 1 when a recognizer decided, 0 when nothing fired */
    int32_t recognizer_code;  /* 4 common rule hit, 5 internal, 2 log; 0 without a verdict */
    int32_t rule_id;          /* low 32 bits of the rule's id; 0 for a log result */
    int32_t reserved;         /* always 0 */
    const char *message;      /* the rule's message, or null */
    const char *recognizer;   /* "Common recognizer", "Internal recognizer", "Log recognizer" or null */
    int32_t rule_class;       /* 0, 1 or 2 */
} check_result;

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

/* ---- Check chain ---- */

ZARN_API void zarn_check_chain(uint64_t opaque, check_result *result, int log, const char *func_name, char *subject,
                               uint64_t subject_len, int level, int key);
ZARN_API void zarn_pd_database_check(check_result *result, const uint8_t *record, char *subject, uint64_t subject_len,
                                     int log, int level, int key);
ZARN_API void zarn_check_chain_rinit(check_result *result, int log, int level, int key, const char *script_name);
ZARN_API int zarn_pd_database_check_rinit(check_result *result, int level, int key, char *subject,
                                          uint64_t subject_len);
ZARN_API const uint8_t *zarn_script_default_recognizer(const char *func_name, char *subject, uint64_t subject_len);
ZARN_API int zarn_result_action(const check_result *result, int action);
ZARN_API int32_t zarn_check_fp(const char *subject, int32_t subject_len, int32_t arg);
ZARN_API int zarn_precheck_params_for_inclusion_rinit(const char *path);
ZARN_API int zarn_check_null_file_size(const char *path);
ZARN_API int zarn_check_open_read(const char *func_name, const void *second, int action, int32_t rule_id);
ZARN_API int zarn_is_eval_in_func_list(void);
ZARN_API int zarn_func_foreach(zarn_func_callback callback);
ZARN_API uint8_t *zarn_get_global_data(void);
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
