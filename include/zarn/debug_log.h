/* The debug log, the dictionary listings and the RCE logger mode. */
#ifndef ZARN_DEBUG_LOG_H
#define ZARN_DEBUG_LOG_H
#include "zarn/api.h"
#include "zarn/params.h"

/* The calling thread's RCE logger flag: on when 1; 0 when a thread starts. */
#ifdef __cplusplus
ZARN_VAR thread_local int32_t rce_log_mode;
#else
ZARN_VAR _Thread_local int32_t rce_log_mode;
#endif

/* ---- Debug log ----
 * Appends one formatted message to the file named by base_path, "." and the process id (the
 * name cut to 4095 characters), opening and closing the file for this message alone; the
 * message is cut to 15999 bytes. mode 1 writes "[seconds.milliseconds] message" and a
 * newline, 2 the same without the newline, 0 the message alone, any other mode the message
 * and a newline. A file that cannot be opened loses the message; write errors are ignored.
 * Nothing is written when base_path or format is null. Always returns 0. Several threads may interleave their messages; nothing is locked. */
ZARN_API int zarn_write_debug_log(const char *base_path, int mode, const char *format, ...);

/* Logs one line "FUNC PARAMS name:" followed by "text," for every entry of list, first to
 * last. Nothing when list or base_path is null. */
ZARN_API void zarn_print_params(const func_params *list, const char *func_name, const char *base_path);
/* The same for the parameter buffers: the first param_count values, at most ten. Nothing
 * when base_path is null or no parameter is captured. */
ZARN_API void zarn_print_params_new(const char *func_name, const char *base_path);

/* ---- Dictionary listings (standard output, one "%c\t%s" or "%d\t%s" line per entry) ----
 * Each prints nothing unless a rule set from a rules file is loaded. */
/* Every function with its letter, then every letter of the letter dictionary whose name is
 * not a known function. */
ZARN_API void zarn_print_func_dict_letter(void);
/* Every letter once, with the name the letter dictionary gives it (or the first function
 * found with it). */
ZARN_API void zarn_print_func_dict(void);
/* Id and name of every group that is always taken. */
ZARN_API void zarn_print_groups_dict(void);

/* ---- RCE logger mode (the calling thread's rce_log_mode) ---- */
ZARN_API void zarn_set_logger_rce(void);
ZARN_API void zarn_reset_logger_rce(void);
/* 1 when the calling thread's rce_log_mode is 1, else 0. */
ZARN_API int zarn_is_rce_logger_log_mode(void);

#endif
