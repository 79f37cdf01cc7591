// The fixed paths of the system and the one rule that redirects them.
//
// Both the core library and the filter compiler include this header; it holds constants and
// one inline helper only, so the filter compiler links nothing of the library.
#pragma once

#include <stddef.h>
#include <string.h>

// Filter compiler input and output.
#define ZARN_PATH_PD_COMBINED_LIST "/etc/sysconfig/tessark/malware-filters-admin-conf/pd-combined.txt"
#define ZARN_PATH_PD_COMBINED_COMPILED "/usr/share/zarn-php-opts/pd-combined-compiled"

// The library's data directory and the files directly under it.
#define ZARN_DIR_OPTS "/usr/share/zarn-php-opts/"
#define ZARN_PATH_LOCK_FILE ZARN_DIR_OPTS ".zarn-lock"
#define ZARN_PATH_RULES_WHITELIST ZARN_DIR_OPTS "rules_whitelist"
#define ZARN_DIR_APPLICATIONS ZARN_DIR_OPTS "applications/"
#define ZARN_DIR_SIGS ZARN_DIR_OPTS "sigs/"
#define ZARN_DIR_SCRIPT_RULES ZARN_DIR_OPTS "phpolvane.compiled.rules/"

// The two generations of rules files and pd databases: the versioned one (the directory name
// is the literal text "PA_RULES_VERSION") and the default one.
#define ZARN_DIR_VERSIONED ZARN_DIR_SIGS "PA_RULES_VERSION/"
#define ZARN_PATH_RULES_VERSIONED ZARN_DIR_VERSIONED ".rules"
#define ZARN_PATH_RULESDUMP_VERSIONED ZARN_DIR_VERSIONED ".rulesdump"
#define ZARN_PATH_RULES_DEFAULT ZARN_DIR_OPTS ".rules"
#define ZARN_PATH_RULESDUMP_DEFAULT ZARN_DIR_OPTS ".rulesdump"
#define ZARN_PATH_PD_VERSIONED ZARN_DIR_VERSIONED ".rules.v2"
#define ZARN_PATH_PD_DEFAULT ZARN_DIR_OPTS ".rules.v2"

// Script rule files, in ZARN_DIR_SCRIPT_RULES.
#define ZARN_SCRIPT_INDEX_MMAP "autorules.slistdump"
#define ZARN_SCRIPT_INDEX_DUMP "autorules.slist"
#define ZARN_SCRIPT_RULES_MMAP_EXT ".sruledump"
#define ZARN_SCRIPT_RULES_DUMP_EXT ".srule"

// Name of the environment variable through which the filter compiler takes a root.
#define ZARN_ROOT_ENV "ZARN_ROOT"

// Writes root + fixed into out (size bytes) and returns the length, or -1 when the result
// does not fit (out is then the empty text). A null root counts as "".
static inline int zarn_root_join(const char *root, const char *fixed, char *out, size_t size)
{
    size_t rl = root ? strlen(root) : 0;
    size_t fl = strlen(fixed);
    if (size == 0)
        return -1;
    if (rl + fl >= size) {
        out[0] = '\0';
        return -1;
    }
    if (rl)
        memcpy(out, root, rl);
    memcpy(out + rl, fixed, fl + 1);
    return (int)(rl + fl);
}
