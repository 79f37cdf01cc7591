/* The server environment snapshot of a request. */
#ifndef ZARN_ENVIRONMENT_H
#define ZARN_ENVIRONMENT_H
#include "zarn/api.h"
#include "zarn/params.h"

/* The global server list: a process-wide value list of NAME=value texts (each at most 1024
 * bytes) copied from the environment, in environment order. Not guarded: call these from
 * the thread that serves the request only. */

/* Frees the previous snapshot and rebuilds it from the process environment: the entries of
 * environ whose name is a saved name, or, when environ is null, those of
 * "/proc/self/environ" (the list stays empty when that cannot be read). */
ZARN_API void zarn_init_global_server(void);
/* Frees the previous snapshot and leaves the list empty, for the caller to fill. */
ZARN_API void zarn_init_global_server_no_env(void);
/* Appends one entry: at most length bytes of text (capped at 1024, up to its first NUL; the
 * empty text for null). A failed allocation links nothing and sets the list's failed flag. */
ZARN_API void zarn_add_value_to_global_server(const char *text, int length);
/* Frees the snapshot and empties the list. The failed flag is never cleared. */
ZARN_API void zarn_clean_global_server(void);
/* The global server list record. */
ZARN_API func_params *zarn_get_global_server(void);

/* 1 when the name of the entry (the text before its first '=', within length bytes) is a
 * saved name, else 0. */
ZARN_API int zarn_need_save_env_variable(const char *entry, int length);
/* The saved name equal to the length bytes at name (exact, case-sensitive), or null. */
ZARN_API const char *zarn_env_filter_check(const char *name, unsigned int length);
/* Checksum of a NUL-terminated text: the register of a CRC-8 with polynomial 0x31 and
 * initial value 0xFF, kept as 32 bits (its low byte is the CRC-8). "" gives 0xFFFFFFFF. */
ZARN_API uint32_t zarn_env_gencrc(const char *text);

#endif
