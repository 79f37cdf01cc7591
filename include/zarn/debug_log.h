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

#endif
