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

void make_dirs(const std::string &dir)
{
    std::string cur;
    std::stringstream ss(dir);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += (cur.empty() && dir[0] != '/') ? part : "/" + part;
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
    // The mode is set exactly, whatever the umask: readers in other processes need it.
    const char *step = nullptr;
    if (zarn_replace_file(path.c_str(), bytes.data(), bytes.size(), (mode_t)mode, 1, &step) != 0)
        throw std::runtime_error(std::string("cannot ") + (step ? step : "write") + " " + path + ": " + strerror(errno));
}

}  // namespace packer
