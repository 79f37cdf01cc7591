/* The exclude list: the administrator's exclusion patterns, compiled by the filter compiler
 * into one stored PCRE pattern that the library loads and tests the call's paths against. */
#ifndef ZARN_EXCLUDE_H
#define ZARN_EXCLUDE_H
#include "zarn/api.h"

/* A file modification time: whole seconds and nanoseconds, as stat reports it. */
typedef struct zarn_file_time {
    int64_t sec;
    int64_t nsec;
} zarn_file_time;

/* The loaded compiled pattern: the whole compiled-pattern file in a heap buffer of the
 * file's size, or null when none is loaded. A buffer is kept only when it is a compiled
 * pattern of this PCRE build whose recorded size is the file's size. */
ZARN_VAR uint8_t *exclude_pattern;
/* The compiled-pattern file's modification time as of the last load that read it; 0, 0
 * initially and after zarn_free_exclude_list. */
ZARN_VAR zarn_file_time exclude_mtime;
/* 0 switches the exclude-list test off; 1 initially. */
ZARN_VAR int32_t exclude_list_opt;

/* Loads the compiled-pattern file when its modification time is later than exclude_mtime
 * (compared as seconds x 1e9 + nanoseconds). A missing or empty file, or one not newer,
 * keeps the current pattern. Otherwise the time is stored first and the current pattern
 * released; a file that cannot be read whole, or is not a compiled pattern of this PCRE
 * build, then leaves no pattern until its modification time moves forward. text is not
 * used and may be null. */
ZARN_API void zarn_load_exclude_list(const char *text);

/* Releases the pattern and forgets the stored time, so the next load reads the file. */
ZARN_API void zarn_free_exclude_list(void);

/* Sets exclude_list_opt. */
ZARN_API void zarn_set_exclude_list_opt(int32_t value);

/* 1 when one of the current call's first ten non-empty parameters names a path that the
 * pattern matches anywhere (relative paths taken against the current script's directory and
 * resolved on the file system; a path that does not resolve is matched as written), else 0.
 * Answers 0 when the test is off, no pattern is loaded or the call has no parameters.
 * Allocates nothing. */
ZARN_API int32_t zarn_check_exclude_list(void);

#endif
