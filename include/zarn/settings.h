/* Where the library finds its files.
 *
 * Every fixed path of the library keeps its built-in default (all of them absolute, under
 * "/usr/share/zarn-php-opts/" and "/etc/sysconfig/"). A root set here is put in front of
 * each of them, so that a test or a demo can work inside a directory of its own without
 * touching the system directories. The filter compiler reads the same root from the
 * environment variable ZARN_ROOT instead. */
#ifndef ZARN_SETTINGS_H
#define ZARN_SETTINGS_H

#include "zarn/api.h"

/* Sets the root put in front of every fixed path; null or "" restores the defaults.
 * The text is copied. Returns 0, or -1 (and changes nothing) when it is 1024 bytes or longer. */
ZARN_API int zarn_set_root(const char *root);

/* The root in force: "" when the defaults are used. */
ZARN_API const char *zarn_get_root(void);

#endif
