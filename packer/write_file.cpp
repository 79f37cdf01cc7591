/*
 * Creates directories and replaces files whole, refusing symlinks below a configured output root.
 * set_guarded_root stores that root for the whole process, and the later calls consult it, so it
 * has to be set before the paths it should cover are handled. write_file_atomic first has
 * make_dirs walk and create the parent directories, then hands the bytes to zarn_replace_file.
 */
#include "write_file.h"

#include "core/foundation/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace packer {

namespace {

// Kept without a trailing slash; empty means no path is checked.
std::string guarded_root;

// Is path strictly inside the guarded root?
bool inside_guarded_root(const std::string &path)
{
    // The '/' test keeps siblings out: with root "/srv/out", "/srv/out/a" is inside but
    // "/srv/outer" is not. The root itself does not count as inside, so it may be a symlink.
    return !guarded_root.empty() && path.size() > guarded_root.size() + 1 &&
           path.compare(0, guarded_root.size(), guarded_root) == 0 && path[guarded_root.size()] == '/';
}

void refuse_symlink(const std::string &path)
{
    // lstat looks at the link itself, where stat would report its target. A missing path fails
    // lstat and passes.
    struct stat st;
    if (inside_guarded_root(path) && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw std::runtime_error("refusing to follow the symlink " + path + " inside the output root");
}

}  // namespace

void set_guarded_root(const std::string &root)
{
    guarded_root = root;
    while (guarded_root.size() > 1 && guarded_root.back() == '/')
        guarded_root.pop_back();
    if (guarded_root == "/")
        guarded_root.clear();
}

void check_no_symlink(const std::string &path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        // Only a relative path's first part goes without a slash: "a//b" is checked as "a", then
        // "a/b".
        cur += (cur.empty() && path[0] != '/') ? part : "/" + part;
        refuse_symlink(cur);
    }
}

void make_dirs(const std::string &dir)
{
    std::string cur;
    std::stringstream ss(dir);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += (cur.empty() && dir[0] != '/') ? part : "/" + part;
        // Must come before mkdir, which answers EEXIST for a symlink too and would let the walk go
        // on through it.
        refuse_symlink(cur);
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + cur + ": " + strerror(errno));
    }
    // EEXIST also stands for a file of another kind; one in the middle fails the next mkdir,
    // one at the end would go unnoticed.
    struct stat st;
    // An empty dir or "/" has no parts, so there is nothing to create.
    if (cur.empty())
        return;
    if (stat(cur.c_str(), &st) != 0)
        throw std::runtime_error("cannot create " + cur + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error("cannot create " + cur + ": " + strerror(ENOTDIR));
}

void write_file_atomic(const std::string &path, const std::string &bytes, unsigned mode)
{
    std::string dir = ".";
    size_t slash = path.rfind('/');
    // "/x" has its slash at 0, where substr would give an empty directory instead of "/".
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    make_dirs(dir);
    // The mode is set exactly, whatever the umask: readers in other processes need it.
    const char *step = nullptr;
    if (zarn_replace_file(path.c_str(), bytes.data(), bytes.size(), (mode_t)mode, 1, &step) != 0)
        throw std::runtime_error(std::string("cannot ") + (step ? step : "write") + " " + path + ": " + strerror(errno));
}

}  // namespace packer
