// The status of the files a load looks at (see file_status.h).
#include "core/rules/file_status.h"

#include <string.h>
#include <sys/stat.h>

#include "core/foundation/fixed_paths.h"
#include "core/rules/pd_database.h"
#include "core/rules/rule_loader.h"
#include "core/rules/rule_state.h"

namespace {

// Each call claims one entry whether or not the file exists, so two sets taken with the same
// arguments line up index by index, as file_status_differ requires.
void status_add(struct file_status_set *out, const char *path)
{
    // The longest list takes nine entries: two pd slots, four rules files, the whitelist and two
    // script indexes.
    if (out->count >= FILE_STATUS_MAX_FILES)
        return;
    struct file_status_entry *e = &out->files[out->count++];
    // At most ZARN_PATH_MAX - 1 bytes are copied, which leaves room for the terminator; a longer
    // path is cut, and the cut path is what stat sees.
    size_t n = strnlen(path, ZARN_PATH_MAX - 1);
    memcpy(e->path, path, n);
    e->path[n] = '\0';
    e->present = 0;
    e->dev = e->ino = e->size = 0;
    e->mtime_sec = e->mtime_nsec = e->ctime_sec = e->ctime_nsec = 0;
    struct stat st;
    // Every stat failure counts as absent, not just a missing file. The empty path lands here too,
    // since stat refuses it with ENOENT.
    if (stat(e->path, &st) != 0)
        return;
    e->present = 1;
    e->dev = (uint64_t)st.st_dev;
    e->ino = (uint64_t)st.st_ino;
    e->size = (uint64_t)st.st_size;
    e->mtime_sec = (int64_t)st.st_mtim.tv_sec;
    e->mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
    e->ctime_sec = (int64_t)st.st_ctim.tv_sec;
    e->ctime_nsec = (int64_t)st.st_ctim.tv_nsec;
}

// Adds the file at a fixed path under the settings root; a path that does not fit is added
// as the empty path, which never has a status.
void status_add_fixed(struct file_status_set *out, const char *fixed)
{
    char path[ZARN_PATH_MAX];
    if (zarn_settings_path(fixed, path) < 0)
        path[0] = '\0';
    status_add(out, path);
}

}  // namespace

void file_status_take(const global_copy_args *args, struct file_status_set *out)
{
    out->count = 0;
    char path[ZARN_PATH_MAX];
    if (args && args->rules_path) {
        status_add(out, args->rules_path);
    } else {
        for (int i = 0; i < 2; ++i) {
            // A slot without a path still gets an entry, under the empty path; skipping it would
            // shift the later entries and change count.
            if (!pd_slot_path(i, path))
                path[0] = '\0';
            status_add(out, path);
        }
        status_add_fixed(out, ZARN_PATH_RULES_VERSIONED);
        status_add_fixed(out, ZARN_PATH_RULESDUMP_VERSIONED);
        status_add_fixed(out, ZARN_PATH_RULES_DEFAULT);
        status_add_fixed(out, ZARN_PATH_RULESDUMP_DEFAULT);
    }
    if (!loader_whitelist_path(args, path))
        path[0] = '\0';
    status_add(out, path);
    status_add_fixed(out, ZARN_DIR_SCRIPT_RULES ZARN_SCRIPT_INDEX_MMAP);
    status_add_fixed(out, ZARN_DIR_SCRIPT_RULES ZARN_SCRIPT_INDEX_DUMP);
}

// Entries are compared by position, so the same files in another order count as different.
int file_status_differ(const struct file_status_set *a, const struct file_status_set *b)
{
    if (a->count != b->count)
        return 1;
    for (int i = 0; i < a->count; ++i) {
        const struct file_status_entry *x = &a->files[i], *y = &b->files[i];
        if (strcmp(x->path, y->path) != 0 || x->present != y->present)
            return 1;
        // Two absent entries with equal paths match without a look at the remaining fields.
        if (x->present && (x->dev != y->dev || x->ino != y->ino || x->size != y->size ||
                           x->mtime_sec != y->mtime_sec || x->mtime_nsec != y->mtime_nsec ||
                           x->ctime_sec != y->ctime_sec || x->ctime_nsec != y->ctime_nsec))
            return 1;
    }
    return 0;
}
