/* The exclude list: the administrator's exclusion patterns, compiled by the filter compiler
 * into one stored PCRE pattern that the library loads and tests the call's paths against. */
#ifndef ZARN_EXCLUDE_H
#define ZARN_EXCLUDE_H
#include "zarn/api.h"

#endif
