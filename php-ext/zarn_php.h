/* The PHP extension that drives the zarn library inside every PHP process. */
#ifndef ZARN_PHP_H
#define ZARN_PHP_H

#define ZARN_PHP_VERSION "1.0.0"

#endif
