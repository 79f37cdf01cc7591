/* Common definitions of the public interface. */
#ifndef ZARN_API_H
#define ZARN_API_H

#include <stddef.h>
#include <stdint.h>

/* Marks a function of the exported C interface; everything else is hidden. */
#ifdef __cplusplus
#define ZARN_API extern "C" __attribute__((visibility("default")))
#else
#define ZARN_API __attribute__((visibility("default")))
#endif

/* Marks a process-wide variable of the exported C interface (a declaration, never a
 * definition). */
#ifdef __cplusplus
#define ZARN_VAR extern "C" __attribute__((visibility("default")))
#else
#define ZARN_VAR extern __attribute__((visibility("default")))
#endif

#endif
