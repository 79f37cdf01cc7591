/* The PHP extension that drives the zarn library inside every PHP process. */
#ifndef ZARN_PHP_H
#define ZARN_PHP_H

#include <stdint.h>

/* The project's version, given by the build (one number for the library, the tools, the
 * packages and this module). */
#ifndef ZARN_PHP_VERSION
#error "ZARN_PHP_VERSION is set by the build"
#endif

#endif
