/* The PHP extension that drives the zarn library inside every PHP process. */
#ifndef ZARN_PHP_H
#define ZARN_PHP_H

#include <stdint.h>

/* The project's version, given by the build (one number for the library, the tools, the
 * packages and this module). */
#ifndef ZARN_PHP_VERSION
#error "ZARN_PHP_VERSION is set by the build"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What phpinfo() shows about the loaded rule set; filled by zarn_php_rule_counts. */
typedef struct zarn_php_rule_counts_t {
    uint32_t rules;       /* rules of the rules file, or distinct rule ids of the pd database */
    uint32_t entries;     /* candidate entries of the pd database (a rule may have several) */
    uint32_t groups;      /* rule groups (rules file) or distinct groups of the candidates (pd) */
    uint32_t records;     /* function records of the pd database; 0 for a rules file */
} zarn_php_rule_counts_t;

/* Counts what the loaded rule set holds (all zero when nothing is loaded). */
void zarn_php_rule_counts(zarn_php_rule_counts_t *out);

#ifdef __cplusplus
}
#endif

#endif
