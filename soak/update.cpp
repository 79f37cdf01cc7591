// zarn-update: replaces the rule files of a live data root with those of prepared versions,
// one version after the other, the way the outside updater of a production server does:
//
//   1. take an exclusive record lock on the lock file (waiting while readers hold shared
//      locks on it, which they do while they read a plain rules file);
//   2. write each new file under a temporary name in its own directory and fsync it;
//   3. rename each temporary file over the live one (plain rules file before its mmap dump,
//      so that a dump is never older than the rules file it belongs to), remove the live
//      files the version does not have, fsync the directories;
//   4. unlock.
//
// A reader therefore sees every file either whole in its old form or whole in its new form.
//
//   zarn-update --root LIVE --version DIR [--version DIR ...] [--interval-ms MS]
//               [--updates N] [--status FILE] [--no-wait]
//
// Each DIR is a data root as zarn-pack writes it. The live root is taken to hold the first
// version already; updates install the second, the third ... and wrap around. The tool runs
// until SIGTERM or SIGINT (the update under way is finished first) or until N updates are
// done, then prints "updates: N" and, with --status, writes {"updates":N,...} to FILE (by
// rename, so a reader never sees half of it). Exit status 0; 2 for bad options; 3 when
// --no-wait is given and the lock is held by someone else; 1 for any other failure.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "core/foundation/replace_file.h"

namespace {

// The files one update replaces, in the order they are renamed into place.
const char *const kUpdatedFiles[] = {
    ZARN_PATH_RULES_VERSIONED, ZARN_PATH_RULESDUMP_VERSIONED, ZARN_PATH_RULES_DEFAULT,
    ZARN_PATH_RULESDUMP_DEFAULT, ZARN_PATH_PD_VERSIONED, ZARN_PATH_PD_DEFAULT,
    ZARN_PATH_RULES_WHITELIST,
};

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

std::string join(const std::string &root, const char *fixed)
{
    std::string out = root;
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out + fixed;
}

std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

bool read_all(const std::string &path, std::string *bytes, bool *missing)
{
    *missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        return false;
    }
    bytes->clear();
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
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

// One version: the contents of each updated file, or absent.
struct Version {
    std::string root;
    std::vector<bool> present;
    std::vector<std::string> bytes;
};

bool load_version(const std::string &root, Version *v)
{
    v->root = root;
    bool any = false;
    for (const char *fixed : kUpdatedFiles) {
        std::string bytes;
        bool missing = false;
        std::string path = join(root, fixed);
        if (!read_all(path, &bytes, &missing)) {
            if (!missing) {
                fprintf(stderr, "zarn-update: cannot read %s: %s\n", path.c_str(), strerror(errno));
                return false;
            }
            v->present.push_back(false);
            v->bytes.emplace_back();
            continue;
        }
        any = true;
        v->present.push_back(true);
        v->bytes.push_back(std::move(bytes));
    }
    if (!any) {
        fprintf(stderr, "zarn-update: %s holds none of the rule files\n", root.c_str());
        return false;
    }
    return true;
}

// Opens (creating it when missing) the live lock file and takes the exclusive lock over the
// whole file. Returns the descriptor, -1 on failure, -2 when wait is false and the lock is
// held elsewhere.
int take_exclusive_lock(const std::string &path, bool wait)
{
    if (!make_dirs(dir_of(path)))
        return -1;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    for (;;) {
        if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0)
            return fd;
        // A stop request interrupts the wait; the lock is still taken so that the update
        // under way (if any) ends cleanly: only the wait between updates is cut short.
        if (errno == EINTR)
            continue;
        int err = errno;
        close(fd);
        if (!wait && (err == EACCES || err == EAGAIN))
            return -2;
        errno = err;
        return -1;
    }
}

// Installs version v into the live root under the lock held by the caller.
bool install(const std::string &live, const Version &v)
{
    const size_t n = sizeof kUpdatedFiles / sizeof kUpdatedFiles[0];
    std::vector<zarn_replace> temps(n);
    std::vector<bool> written(n, false);
    bool ok = true;
    for (size_t i = 0; i < n && ok; i++) {
        if (!v.present[i])
            continue;
        std::string path = join(live, kUpdatedFiles[i]);
        if (!make_dirs(dir_of(path))) {
            fprintf(stderr, "zarn-update: cannot make the directory of %s\n", path.c_str());
            ok = false;
            break;
        }
        zarn_replace &r = temps[i];
        if (zarn_replace_begin(&r, path.c_str(), 0644) != 0 ||
            zarn_write_all(r.fd, v.bytes[i].data(), v.bytes[i].size()) != 0 || zarn_replace_finish(&r, 0644, 0) != 0) {
            fprintf(stderr, "zarn-update: cannot write a temporary file beside %s: %s\n", path.c_str(),
                    strerror(errno));
            if (r.fd >= 0)
                zarn_replace_abort(&r);
            ok = false;
            break;
        }
        written[i] = true;
    }
    if (!ok) {
        for (size_t i = 0; i < n; i++)
            if (written[i])
                zarn_replace_abort(&temps[i]);
        return false;
    }
    std::vector<std::string> dirs;
    for (size_t i = 0; i < n; i++) {
        std::string path = join(live, kUpdatedFiles[i]);
        if (v.present[i]) {
            if (zarn_replace_rename(&temps[i], path.c_str()) != 0) {
                fprintf(stderr, "zarn-update: cannot rename onto %s: %s\n", path.c_str(), strerror(errno));
                ok = false;
                continue;
            }
        } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            fprintf(stderr, "zarn-update: cannot remove %s: %s\n", path.c_str(), strerror(errno));
            ok = false;
            continue;
        }
        std::string d = dir_of(path);
        bool seen = false;
        for (const std::string &x : dirs)
            seen = seen || x == d;
        if (!seen)
            dirs.push_back(d);
    }
    for (const std::string &d : dirs) {
        struct stat st;
        if (stat(d.c_str(), &st) == 0 && !fsync_dir(d)) {
            fprintf(stderr, "zarn-update: cannot sync %s: %s\n", d.c_str(), strerror(errno));
            ok = false;
        }
    }
    return ok;
}

bool write_status(const std::string &path, long updates, long failed, double seconds)
{
    char text[160];
    int len = snprintf(text, sizeof text, "{\"updates\":%ld,\"failed\":%ld,\"seconds\":%.3f}\n", updates, failed,
                       seconds);
    return len > 0 && (size_t)len < sizeof text &&
           zarn_replace_file(path.c_str(), text, (size_t)len, 0666, 0, nullptr) == 0;
}

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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
            "usage: zarn-update --root LIVE --version DIR [--version DIR ...] [--interval-ms MS]\n"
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

}  // namespace

int main(int argc, char **argv)
{
    std::string live, status;
    std::vector<std::string> version_dirs;
    long interval_ms = 1000, max_updates = -1;
    bool wait = true;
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
            live = v;
        } else if (a == "--version") {
            if (!value(&v))
                return usage("--version needs a directory");
            version_dirs.push_back(v);
        } else if (a == "--interval-ms") {
            if (!value(&v) || !parse_long(v, &interval_ms))
                return usage("--interval-ms needs a number of milliseconds");
        } else if (a == "--updates") {
            if (!value(&v) || !parse_long(v, &max_updates))
                return usage("--updates needs a number");
        } else if (a == "--status") {
            if (!value(&v))
                return usage("--status needs a file");
            status = v;
        } else if (a == "--no-wait") {
            wait = false;
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (live.empty())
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

    const std::string lock_path = join(live, ZARN_PATH_LOCK_FILE);
    const double started = now_seconds();
    long updates = 0, failed = 0;
    size_t next = 1;
    int rc = 0;
    while (!stop_requested && (max_updates < 0 || updates < max_updates)) {
        int fd = take_exclusive_lock(lock_path, wait);
        if (fd == -2) {
            fprintf(stderr, "zarn-update: %s is locked by another process\n", lock_path.c_str());
            rc = 3;
            break;
        }
        if (fd < 0) {
            fprintf(stderr, "zarn-update: cannot lock %s: %s\n", lock_path.c_str(), strerror(errno));
            rc = 1;
            break;
        }
        bool ok = install(live, versions[next]);
        close(fd);  // releases the lock
        if (!ok) {
            failed++;
            rc = 1;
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
