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

/* ---- Parameter buffers ----
 * Each capture takes text as the next parameter: len bytes (and the byte after them) copied
 * the way strncpy copies (stopping at a NUL and zero-filling the rest), param_lens[i] = len.
 * A value longer than 1024 bytes keeps its first 1024 bytes and is recorded with length
 * 1023. Returns 0, or -1 when ten parameters are already captured (nothing changes). The
 * text must be readable for len bytes (and up to its NUL beyond them, when len is at most
 * 1024); third is not read. The three forms are the same.
 * The buffers show that form, but the checks judge the whole value: for a value longer than
 * 1024 bytes, or one holding a NUL before its end (where the buffer's copy stops), the capture
 * keeps the address of text and its whole length (len bytes, NULs included). Such a text must
 * stay readable and unchanged for all len bytes until the
 * call is judged; once the caller releases it, it has no call judged (and reads no check)
 * before zarn_free_func_params_new or a new capture at that position, which forget the
 * address. */
ZARN_API int zarn_add_func_param_new(const char *text, uint64_t len, const void *third);
ZARN_API int zarn_add_func_param_value_new(const char *text, uint64_t len, const void *third);
ZARN_API int zarn_add_func_param_value_add_new(const char *text, uint64_t len, const void *third);
/* Sets param_count to 0 and forgets the whole values kept by the captures; the buffers and
 * lengths keep their contents. */
ZARN_API void zarn_free_func_params_new(void);
/* The value area of the parameter at *iterator (start at 0) with its recorded length in
 * *len_out, advancing *iterator. Past the last parameter, or for a negative position: null,
 * *len_out = 0 and *iterator = -1. */
ZARN_API char *zarn_get_params_new(int *iterator, int *len_out);
/* The same for the parameter at *index, without advancing; out of range sets *index to -1. */
ZARN_API char *zarn_get_params_index_new(int *index, int *len_out);
/* param_count. */
ZARN_API int zarn_get_params_new_numb(void);
/* Buffer i from its "PHPFP_" prefix on (a NAME=value text), or null unless 0 <= i <
 * param_count. */
ZARN_API char *zarn_get_params_new_raw(int i);

/* ---- Hooked functions and the parameter check ---- */

/* When a rules file's function dictionary is loaded and holds name: copies the function's
 * three info bytes (letter, "d" or "0", parameter-flags character; no NUL added) to out and
 * returns out. Otherwise (also while the pd database is in use) null. */
ZARN_API char *zarn_is_function_hooked(const char *name, char *out);
/* The parameter flags of three info bytes: info[2] as a signed character, minus '0'. */
ZARN_API int zarn_get_params_flags(const char *info);
/* Upper-cases *letter (the call's letter in the caller's queue) when a captured parameter
 * looks dangerous: with flags bit 4, the first parameter longer than one byte that one of the
 * rule set's parameter patterns matches (anchored, over the parameter's whole value; a
 * pattern marked for it also sets the thread's rce_log_mode to 1); else with flags bit 2, the first parameter longer than four
 * bytes whose domain name is in the rule set's domain dictionary. Flags 0, or nothing found:
 * no change. second is not read. */
ZARN_API void zarn_param_check(char *letter, const void *second, int flags);

#endif
