#include "write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace packer {

namespace {

std::string guarded_root;

// Is path strictly inside the guarded root?
bool inside_guarded_root(const std::string &path)
{
    return !guarded_root.empty() && path.size() > guarded_root.size() + 1 &&
           path.compare(0, guarded_root.size(), guarded_root) == 0 && path[guarded_root.size()] == '/';
}

void refuse_symlink(const std::string &path)
{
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
        refuse_symlink(cur);
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + cur + ": " + strerror(errno));
    }
    // EEXIST also stands for a file of another kind; one in the middle fails the next mkdir,
    // one at the end would go unnoticed.
    struct stat st;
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
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    make_dirs(dir);
    std::string tmpl = (dir == "/" ? std::string() : dir) + "/.zarn-pack-XXXXXX";
    std::string tmp(tmpl);
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file in " + dir + ": " + strerror(errno));
    auto bail = [&](const char *step) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        throw std::runtime_error(std::string("cannot ") + step + " " + path + ": " + strerror(e));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            bail("write");
        done += (size_t)n;
    }
    // mkstemp makes the file 0600; readers in other processes need the usual mode.
    if (fchmod(fd, (mode_t)mode) != 0)
        bail("set the mode of");
    if (fsync(fd) != 0)
        bail("sync");
    if (close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + strerror(e));
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        throw std::runtime_error("cannot rename onto " + path + ": " + strerror(e));
    }
}

}  // namespace packer
