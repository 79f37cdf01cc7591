// A readable account of the files a rule set load tries, for the message a caller gives when
// nothing loaded: a protection module that runs unprotected has to say where it looked and
// what it found there.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/fixed_paths.h"
#include "core/foundation/settings.h"
#include "core/rules/rule_state.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

// len counts the characters stored without the terminator and stays at or below size - 1.
struct text_out {
    char *out;
    size_t size, len;
};

// Appends at len; once the buffer is full, or when there is none, further calls do nothing, so
// callers need no check of their own.
__attribute__((format(printf, 2, 3))) void put(text_out *t, const char *format, ...)
{
    if (!t->out || t->size == 0)
        return;
    if (t->len >= t->size - 1)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(t->out + t->len, t->size - t->len, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it stored. With size 10 and len 6, a text
    // of 8 does not fit in the 4 bytes left, so len grows by 3 to 9, the terminator's place.
    if (n > 0)
        t->len += (size_t)n < t->size - t->len ? (size_t)n : t->size - t->len - 1;
}

// What is at path, as far as a reader can tell: 0 a readable regular file.
int describe_file(text_out *t, const char *path, const char *present)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        put(t, "%s %s", path, errno == ENOENT ? "missing" : strerror(errno));
        return -1;
    }
    // stat follows symbolic links, so a link to a regular file passes.
    if (!S_ISREG(st.st_mode)) {
        put(t, "%s not a regular file", path);
        return -1;
    }
    if (access(path, R_OK) != 0) {
        put(t, "%s cannot be read: %s", path, strerror(errno));
        return -1;
    }
    put(t, "%s %s", path, present);
    return 0;
}

}  // namespace

ZARN_API int zarn_describe_rule_files(char *out, size_t size)
{
    text_out t = {out, size, 0};
    if (out && size)
        out[0] = '\0';
    const char *root = zarn_get_root();
    put(&t, "root %s: ", root && *root ? root : "/");
    // Stays empty until an entry has been written, so skipped candidates leave no stray separator.
    const char *sep = "";
    for (int i = 0; i < 2; ++i) {
        char pd[ZARN_PATH_MAX];
        if (!pd_slot_path(i, pd) || !*pd)
            continue;
        put(&t, "%s", sep);
        // A slot is in use only when a database is mapped and its path is the current one; another
        // readable file is reported as refused.
        describe_file(&t, pd, pd_database_map && strcmp(current_db_path, pd) == 0
                                  ? "in use"
                                  : "present but refused (damaged, or not for this build)");
        sep = "; ";
    }
    char lock[ZARN_PATH_MAX];
    bool lock_ok = zarn_settings_path(ZARN_PATH_LOCK_FILE, lock) >= 0 && access(lock, F_OK) == 0;
    const char *const rules[] = {ZARN_PATH_RULES_VERSIONED, ZARN_PATH_RULESDUMP_VERSIONED, ZARN_PATH_RULES_DEFAULT,
                                 ZARN_PATH_RULESDUMP_DEFAULT};
    for (const char *fixed : rules) {
        char path[ZARN_PATH_MAX];
        if (zarn_settings_path(fixed, path) < 0)
            continue;
        // Compares the last six characters, the length of ".rules", so every constant in the list
        // must be at least that long.
        bool plain = strcmp(fixed + strlen(fixed) - 6, ".rules") == 0;
        put(&t, "%s", sep);
        describe_file(&t, path,
                      plain && !lock_ok ? "present but not read: the plain rules file is read under the lock file's lock"
                                        : "present but not loaded (damaged, or not for this build)");
        sep = "; ";
    }
    put(&t, "%slock file ", sep);
    // Resolved again because a false lock_ok does not tell an unresolved path from a lock file
    // that is absent.
    if (zarn_settings_path(ZARN_PATH_LOCK_FILE, lock) >= 0)
        describe_file(&t, lock, "present");
    // The length stored, not the length needed: a cut report returns size - 1, and a null or
    // zero-sized buffer returns 0.
    return (int)t.len;
}
