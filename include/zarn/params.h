/* Function parameters: the value lists and the parameter buffers of the current hooked call,
 * the hooked-function test and the parameter checks. */
#ifndef ZARN_PARAMS_H
#define ZARN_PARAMS_H
#include "zarn/api.h"

/* One entry of a value list: heap copies of its text (and of an optional second text). */
typedef struct func_param {
    char *text;
    char *name;               /* or null */
    int32_t index;            /* 1-based position in the list */
    struct func_param *next;  /* or null */
    int32_t limit;            /* the length limit the text was stored with */
} func_param;

/* A value list, owned by the caller; all zero is an empty list. */
typedef struct func_params {
    func_param *first;
    func_param *last;
    int32_t count;
    int32_t failed;  /* 1 once an append failed; never cleared here */
} func_params;

/* The current call's first ten parameters in environment form: buffer i begins with
 * "PHPFP_" + ('A' + i) + "=", followed by the value; param_lens[i] bytes of the value are
 * what the checks read. param_count is 0 to 10. */
ZARN_VAR char param_buffers[10][1035];
ZARN_VAR int32_t param_lens[10];
ZARN_VAR int32_t param_count;

/* ---- Value lists ----
 * Each append copies text (the empty text for null) up to its first NUL but at most limit
 * bytes (limit clamped to 1024) into a new entry at the end of list: 0, or -1 (and
 * list->failed = 1) when memory ran out. */
ZARN_API int zarn_add_func_param(func_params *list, const char *text, int32_t limit);
/* The same; third is not read. */
ZARN_API int zarn_add_func_param_value(func_params *list, const char *text, const void *third, int32_t limit);
/* The same, and the entry also keeps a whole copy of name when it is not null. */
ZARN_API int zarn_add_func_param_value_add(func_params *list, const char *text, const char *name, int32_t limit);
/* Frees every entry with its copies and empties the list; failed is kept. */
ZARN_API void zarn_free_func_params(func_params *list);

#endif
