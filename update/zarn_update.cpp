// zarn-update: installs a rule pack into the live directory that the PHP workers load from.
//
//   zarn-update [--root ROOT] [--lock-timeout SECONDS] PACK
//   zarn-update --root LIVE --version DIR --version DIR [...] [--interval-ms MS]
//               [--updates N] [--status FILE] [--no-wait]
//
// PACK (and each DIR) is a data root as zarn-pack writes it; its rule files are those under
// PACK/usr/share/zarn-php-opts/. ROOT is the data root of the live directory (default: the
// ZARN_ROOT environment variable, else /), so the live directory is
// ROOT/usr/share/zarn-php-opts/.
//
// An install, all of it under the exclusive record lock on the live lock file (.zarn-lock):
//   1. read every file of the pack (regular files only: a link or other special file refuses
//      the pack) and refuse a pack without a rules file or pd database in either generation,
//      so that a wrong PACK cannot empty the live directory;
//   2. take the lock, waiting at most the time limit (30 s by default; --lock-timeout 0: do
//      not wait). Every process that can open the lock file for reading can hold a shared
//      lock on it, and the library's loads hold one while they read; so the limit keeps a
//      reader that never lets go from stalling the update forever;
//   3. write each file under a temporary name in its own live directory and fsync it;
//   4. remove stale mmap dumps (a rules file must never meet a dump of another version),
//      rename the files into place (script rule files before the script index that names
//      them, whitelists, pd databases, then each rules file before its mmap dump), remove the
//      live rule files the pack lacks, fsync the directories; then unlock.
// Readers that map a file keep the old one until they load again: a mapped file must never be
// rewritten in place (cp over it kills every worker that maps it), only replaced by rename.
// Files that are not of a kind a pack holds (the lock file, the compiled exclude pattern, any
// other file) are never removed.
//
// The second form is the soak test's updater: the live root holds the first version to begin
// with; every MS milliseconds (default 1000) the next version is installed as above (waiting
// for the lock without a limit, or not at all with --no-wait), until N updates are done or
// SIGTERM / SIGINT (an update under way is finished first). It prints "updates: N" and, with
// --status, keeps {"updates":N,"failed":F,"seconds":S} in FILE (replaced by rename).
//
// Exit status: 0; 1 when a file cannot be read, written, renamed or removed, or the pack is
// refused; 2 for bad options; 3 when the lock could not be taken in time (nothing changed).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "core/foundation/replace_file.h"

namespace {

// Relative to the live directory (ZARN_DIR_OPTS).
const std::string kOpts = ZARN_DIR_OPTS;
const std::string kScriptDir = std::string(ZARN_DIR_SCRIPT_RULES).substr(kOpts.size());
const std::string kAppsDir = std::string(ZARN_DIR_APPLICATIONS).substr(kOpts.size());
const std::string kVersionedDir = std::string(ZARN_DIR_VERSIONED).substr(kOpts.size());
const std::string kLockName = std::string(ZARN_PATH_LOCK_FILE).substr(kOpts.size());
const char kTempMark[] = ".zarn-update.";

const double kDefaultLockTimeout = 30.0;

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string base_of(const std::string &rel)
{
    size_t at = rel.rfind('/');
    return at == std::string::npos ? rel : rel.substr(at + 1);
}

std::string dir_of(const std::string &path)
{
    size_t at = path.rfind('/');
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

std::string opts_dir(const std::string &root)
{
    std::string out = root;
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out + kOpts;  // ends with '/'
}

// Whether rel (relative to the live directory) names a file of a kind a rule pack holds:
// those are the files an install replaces or removes.
bool is_rule_file(const std::string &rel)
{
    static const std::set<std::string> fixed = {
        ".rules", ".rulesdump", ".rules.v2", "rules_whitelist",
    };
    if (fixed.count(rel))
        return true;
    if (rel.rfind(kVersionedDir, 0) == 0) {
        std::string rest = rel.substr(kVersionedDir.size());
        return rest == ".rules" || rest == ".rulesdump" || rest == ".rules.v2";
    }
    if (rel.rfind(kAppsDir, 0) == 0) {
        std::string rest = rel.substr(kAppsDir.size());
        return rest.find('/') == std::string::npos && ends_with(rest, "_rules_whitelist");
    }
    if (rel.rfind(kScriptDir, 0) == 0) {
        std::string rest = rel.substr(kScriptDir.size());
        return rest.find('/') == std::string::npos &&
               (rest == ZARN_SCRIPT_INDEX_DUMP || rest == ZARN_SCRIPT_INDEX_MMAP ||
                ends_with(rest, ZARN_SCRIPT_RULES_DUMP_EXT) || ends_with(rest, ZARN_SCRIPT_RULES_MMAP_EXT));
    }
    return false;
}

// The order files are renamed into place: what another file names or depends on comes first.
int rename_rank(const std::string &rel)
{
    std::string base = base_of(rel);
    if (rel.rfind(kScriptDir, 0) == 0)
        return base == ZARN_SCRIPT_INDEX_DUMP ? 1 : base == ZARN_SCRIPT_INDEX_MMAP ? 2 : 0;
    if (base == ".rules.v2")
        return 4;
    if (base == ".rules")
        return 5;
    if (base == ".rulesdump")
        return 6;
    return 3;  // whitelists and anything else
}

bool read_all(const std::string &path, std::string *bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bytes->clear();
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        bytes->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool make_dirs(const std::string &dir)
{
    if (dir.empty())
        return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!make_dirs(dir_of(dir)))
        return false;
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool fsync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

struct PackFile {
    std::string rel;  // relative to the live directory
    mode_t mode;
    std::string bytes;
};

// One version: the files of a pack root, in rename order.
struct Version {
    std::string root;
    std::vector<PackFile> files;
};

// Lists the regular files under dir (relative names under prefix) into out; false with a
// message for a file of another type or an unreadable directory.
bool list_files(const std::string &dir, const std::string &prefix, std::vector<std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        fprintf(stderr, "zarn-update: cannot read the directory %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            fprintf(stderr, "zarn-update: cannot read %s: %s\n", path.c_str(), strerror(errno));
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!list_files(path, prefix + name + "/", out)) {
                ok = false;
                break;
            }
        } else if (S_ISREG(st.st_mode)) {
            out->push_back(prefix + name);
        } else {
            fprintf(stderr, "zarn-update: %s is not a regular file; a pack holds regular files only\n",
                    path.c_str());
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

bool load_version(const std::string &root, Version *v)
{
    v->root = root;
    v->files.clear();
    const std::string dir = opts_dir(root);
    std::vector<std::string> rels;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "zarn-update: %s holds none of the rule files (no %s)\n", root.c_str(), dir.c_str());
        return false;
    }
    if (!list_files(dir.substr(0, dir.size() - 1), "", &rels))
        return false;
    bool has_rule_set = false;
    for (const std::string &rel : rels) {
        if (rel == kLockName || rel.find(kTempMark) != std::string::npos)
            continue;  // the pack's own lock file, a temporary file of an updater
        PackFile f;
        f.rel = rel;
        std::string path = dir + rel;
        if (lstat(path.c_str(), &st) != 0 || !read_all(path, &f.bytes)) {
            fprintf(stderr, "zarn-update: cannot read %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
        f.mode = st.st_mode & 0777;
        std::string base = base_of(rel);
        if ((base == ".rules" || base == ".rules.v2") && is_rule_file(rel))
            has_rule_set = true;
        v->files.push_back(std::move(f));
    }
    if (!has_rule_set) {
        fprintf(stderr, "zarn-update: %s holds none of the rule files (no rules file or pd database in %s)\n",
                root.c_str(), dir.c_str());
        return false;
    }
    std::stable_sort(v->files.begin(), v->files.end(), [](const PackFile &a, const PackFile &b) {
        int ra = rename_rank(a.rel), rb = rename_rank(b.rel);
        return ra != rb ? ra < rb : a.rel < b.rel;
    });
    return true;
}

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Opens (creating it when missing, readable by all: the library opens it read-only) the live
// lock file and takes the exclusive lock over the whole file, waiting at most timeout seconds
// (below 0: without a limit). Returns the descriptor, -1 on failure, -2 when the time ran out.
int take_exclusive_lock(const std::string &path, double timeout)
{
    if (!make_dirs(dir_of(path)))
        return -1;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    const double deadline = now_seconds() + (timeout > 0 ? timeout : 0);
    for (;;) {
        if (fcntl(fd, timeout < 0 ? F_SETLKW : F_SETLK, &fl) == 0)
            return fd;
        int err = errno;
        // A stop request interrupts the wait; the lock is still taken so that the update
        // under way (if any) ends cleanly: only the wait between updates is cut short.
        if (err == EINTR)
            continue;
        if (timeout >= 0 && (err == EACCES || err == EAGAIN)) {
            if (now_seconds() >= deadline) {
                close(fd);
                return -2;
            }
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        close(fd);
        errno = err;
        return -1;
    }
}

// The live rule files (relative names) that exist now, and leftover temporary files of an
// updater that was killed (full paths), in the directories a pack writes.
void list_live(const std::string &live, std::vector<std::string> *rule_files, std::vector<std::string> *temps)
{
    for (const std::string &sub : {std::string(), kVersionedDir, kAppsDir, kScriptDir}) {
        std::string dir = live + sub;
        DIR *d = opendir(dir.c_str());
        if (!d)
            continue;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            struct stat st;
            if (lstat((dir + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
                continue;
            if (name.find(kTempMark) != std::string::npos)
                temps->push_back(dir + name);
            else if (is_rule_file(sub + name))
                rule_files->push_back(sub + name);
        }
        closedir(d);
    }
}

// Installs version v into the live directory of root, under the lock held by the caller.
bool install(const std::string &root, const Version &v)
{
    const std::string live = opts_dir(root);
    std::vector<std::string> live_files, old_temps;
    list_live(live, &live_files, &old_temps);
    for (const std::string &t : old_temps)
        unlink(t.c_str());  // the lock is ours: no other updater is writing them

    std::set<std::string> in_pack;
    for (const PackFile &f : v.files)
        in_pack.insert(f.rel);

    // 1. Every file under a temporary name, synced.
    std::vector<std::string> temps(v.files.size());
    bool ok = true;
    for (size_t i = 0; i < v.files.size() && ok; i++) {
        const PackFile &f = v.files[i];
        std::string path = live + f.rel;
        if (!make_dirs(dir_of(path))) {
            fprintf(stderr, "zarn-update: cannot make the directory of %s\n", path.c_str());
            ok = false;
            break;
        }
        std::string tmp = path + kTempMark + std::to_string(getpid());
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || fchmod(fd, f.mode) != 0 || zarn_write_all(fd, f.bytes.data(), f.bytes.size()) != 0 || fsync(fd) != 0) {
            fprintf(stderr, "zarn-update: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
            if (fd >= 0)
                close(fd);
            unlink(tmp.c_str());
            ok = false;
            break;
        }
        close(fd);
        temps[i] = tmp;
    }
    if (!ok) {
        for (const std::string &t : temps)
            if (!t.empty())
                unlink(t.c_str());
        fprintf(stderr, "zarn-update: nothing was changed in %s\n", live.c_str());
        return false;
    }

    std::set<std::string> dirs;
    auto remove_stale = [&](bool dumps_only) {
        for (const std::string &rel : live_files) {
            if (in_pack.count(rel) || (base_of(rel) == ".rulesdump") != dumps_only)
                continue;
            std::string path = live + rel;
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                fprintf(stderr, "zarn-update: cannot remove %s: %s\n", path.c_str(), strerror(errno));
                ok = false;
            }
            dirs.insert(dir_of(path));
        }
    };
    // 2. A stale mmap dump goes first: left beside a new rules file of the same second, it
    // would be taken for that file's dump.
    remove_stale(true);
    // 3. The renames, in order.
    for (size_t i = 0; i < v.files.size(); i++) {
        std::string path = live + v.files[i].rel;
        if (rename(temps[i].c_str(), path.c_str()) != 0) {
            fprintf(stderr, "zarn-update: cannot rename %s: %s\n", temps[i].c_str(), strerror(errno));
            unlink(temps[i].c_str());
            ok = false;
            continue;
        }
        dirs.insert(dir_of(path));
    }
    // 4. What the pack lacks.
    remove_stale(false);
    for (const std::string &d : dirs)
        if (!fsync_dir(d)) {
            fprintf(stderr, "zarn-update: cannot sync %s: %s\n", d.c_str(), strerror(errno));
            ok = false;
        }
    return ok;
}

bool write_status(const std::string &path, long updates, long failed, double seconds)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    fprintf(f, "{\"updates\":%ld,\"failed\":%ld,\"seconds\":%.3f}\n", updates, failed, seconds);
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Sleeps ms milliseconds unless a stop is requested first.
void pause_ms(long ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (!stop_requested && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int usage(const char *why)
{
    fprintf(stderr, "zarn-update: %s\n", why);
    fprintf(stderr,
            "usage: zarn-update [--root ROOT] [--lock-timeout SECONDS] PACK\n"
            "       zarn-update --root LIVE --version DIR --version DIR [...] [--interval-ms MS]\n"
            "                   [--updates N] [--status FILE] [--no-wait]\n");
    return 2;
}

bool parse_long(const char *text, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0)
        return false;
    *out = v;
    return true;
}

bool parse_seconds(const char *text, double *out)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > 86400 * 365)
        return false;
    *out = v;
    return true;
}

// Takes the lock and installs; the exit status of one install.
int lock_and_install(const std::string &root, const Version &v, double timeout, bool *installed)
{
    *installed = false;
    const std::string lock_path = opts_dir(root) + kLockName;
    int fd = take_exclusive_lock(lock_path, timeout);
    if (fd == -2) {
        if (timeout > 0)
            fprintf(stderr,
                    "zarn-update: %s is still locked after %g s (a process holds a shared lock on it: "
                    "a PHP worker loading, or any process that can read the file); nothing was changed\n",
                    lock_path.c_str(), timeout);
        else
            fprintf(stderr, "zarn-update: %s is locked by another process; nothing was changed\n",
                    lock_path.c_str());
        return 3;
    }
    if (fd < 0) {
        fprintf(stderr, "zarn-update: cannot lock %s: %s\n", lock_path.c_str(), strerror(errno));
        return 1;
    }
    bool ok = install(root, v);
    close(fd);  // releases the lock
    *installed = ok;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string root, status;
    std::vector<std::string> version_dirs, packs;
    long interval_ms = 1000, max_updates = -1;
    double lock_timeout = kDefaultLockTimeout;
    bool wait = true, have_root = false, cycle_options = false, install_options = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char **out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        if (a == "--root") {
            if (!value(&v))
                return usage("--root needs a directory");
            root = v;
            have_root = true;
        } else if (a == "--version") {
            if (!value(&v))
                return usage("--version needs a directory");
            version_dirs.push_back(v);
        } else if (a == "--interval-ms") {
            if (!value(&v) || !parse_long(v, &interval_ms))
                return usage("--interval-ms needs a number of milliseconds");
            cycle_options = true;
        } else if (a == "--updates") {
            if (!value(&v) || !parse_long(v, &max_updates))
                return usage("--updates needs a number");
            cycle_options = true;
        } else if (a == "--status") {
            if (!value(&v))
                return usage("--status needs a file");
            status = v;
            cycle_options = true;
        } else if (a == "--no-wait") {
            wait = false;
            cycle_options = true;
        } else if (a == "--lock-timeout") {
            if (!value(&v) || !parse_seconds(v, &lock_timeout))
                return usage("--lock-timeout needs a number of seconds");
            install_options = true;
        } else if (a == "--help" || a == "-h") {
            usage("installs a rule pack into the live directory");
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else {
            packs.push_back(a);
        }
    }

    if (version_dirs.empty()) {
        // Install one pack.
        if (cycle_options)
            return usage("--interval-ms, --updates, --status and --no-wait go with --version");
        if (packs.size() != 1)
            return usage(packs.empty() ? "name the pack to install" : "name one pack to install");
        if (!have_root) {
            const char *env = getenv(ZARN_ROOT_ENV);
            root = env && *env ? env : "/";
        }
        Version v;
        if (!load_version(packs[0], &v))
            return 1;
        bool installed = false;
        int rc = lock_and_install(root, v, lock_timeout, &installed);
        if (installed)
            printf("installed %zu files from %s into %s\n", v.files.size(), packs[0].c_str(), opts_dir(root).c_str());
        return rc;
    }

    // Cycle through versions (the soak test's updater).
    if (install_options || !packs.empty())
        return usage("a pack to install and --version directories do not go together");
    if (!have_root)
        return usage("--root is required");
    if (version_dirs.size() < 2)
        return usage("give at least two --version directories");

    std::vector<Version> versions(version_dirs.size());
    for (size_t i = 0; i < versions.size(); i++)
        if (!load_version(version_dirs[i], &versions[i]))
            return 1;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;  // no SA_RESTART: a stop cuts the pause between updates short
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const double started = now_seconds();
    long updates = 0, failed = 0;
    size_t next = 1;
    int rc = 0;
    while (!stop_requested && (max_updates < 0 || updates < max_updates)) {
        bool installed = false;
        rc = lock_and_install(root, versions[next], wait ? -1 : 0, &installed);
        if (rc != 0) {
            if (rc == 1)
                failed++;
            break;
        }
        updates++;
        next = (next + 1) % versions.size();
        if (!status.empty())
            write_status(status, updates, failed, now_seconds() - started);
        if (max_updates >= 0 && updates >= max_updates)
            break;
        pause_ms(interval_ms);
    }
    if (!status.empty() && !write_status(status, updates, failed, now_seconds() - started)) {
        fprintf(stderr, "zarn-update: cannot write %s\n", status.c_str());
        if (rc == 0)
            rc = 1;
    }
    printf("updates: %ld\n", updates);
    return rc;
}
