/*
 * Gives the pack writers two things: YAML readers that turn a wrong node into a SourceError, and a
 * file writer that replaces its target in one step. The readers check a node's kind before its
 * content and report through fail, which asks place_of where the node stands. They keep no state,
 * so their order is up to the caller. write_file_atomic knows nothing of YAML and reports its
 * failures as std::runtime_error.
 */
#include "pd/source_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace packer::pd {

std::string place_of(const YAML::Node &node)
{
    // A lookup of a missing key can give a node on which yaml-cpp's Mark() throws, so undefined
    // nodes are sorted out first.
    if (!node.IsDefined())
        return "";
    YAML::Mark m = node.Mark();
    if (m.is_null())
        return "";
    // yaml-cpp counts both from 0: a node at the very start of the text gives "1:1".
    return std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1);
}

void fail(const YAML::Node &node, const std::string &what, const std::string &message)
{
    std::string where = place_of(node);
    throw SourceError((where.empty() ? std::string() : where + ": ") + what + ": " + message);
}

void expect_map(const YAML::Node &node, const std::string &what)
{
    if (!node.IsMap())
        fail(node, what, "expected a map");
}

void expect_sequence(const YAML::Node &node, const std::string &what)
{
    if (!node.IsSequence())
        fail(node, what, "expected a list");
}

void expect_keys(const YAML::Node &node, const std::string &what, std::initializer_list<const char *> allowed)
{
    expect_map(node, what);
    for (const auto &kv : node) {
        if (!kv.first.IsScalar())
            fail(kv.first, what, "keys must be plain names");
        const std::string &key = kv.first.Scalar();
        bool known = false;
        for (const char *a : allowed)
            known = known || key == a;
        if (!known) {
            std::string list;
            for (const char *a : allowed)
                list += std::string(list.empty() ? "" : ", ") + a;
            // The error carries the place of the key itself, not that of the map around it.
            fail(kv.first, what, "unknown key '" + key + "' (known: " + list + ")");
        }
    }
}

std::string get_string(const YAML::Node &node, const std::string &what)
{
    if (!node.IsScalar())
        fail(node, what, "expected a text");
    return node.Scalar();
}

// Parses by hand so that the whole text must be a number. A sign may stand before the 0x prefix:
// "-0x10" gives -16. A leading zero does not mean octal: "010" gives 10.
int64_t get_int(const YAML::Node &node, const std::string &what, int64_t min, int64_t max)
{
    if (!node.IsScalar())
        fail(node, what, "expected a number");
    const std::string &s = node.Scalar();
    const char *p = s.c_str();
    bool neg = false;
    if (*p == '-' || *p == '+')
        neg = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Catches the texts with no digits at all: "", "-" and "0x".
    if (*p == '\0')
        fail(node, what, "'" + s + "' is not a number");
    unsigned __int128 v = 0;
    for (; *p; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            fail(node, what, "'" + s + "' is not a number");
        v = v * (unsigned)base + (unsigned)d;
        // Checked after every digit, so v is at most 2^64 before the next step and v * 16 + 15
        // cannot overflow 128 bits, however long the text is.
        if (v > ((unsigned __int128)1 << 64))
            fail(node, what, "'" + s + "' is out of range");
    }
    // Negating in 128 bits lets INT64_MIN through, whose magnitude 2^63 does not fit in an
    // int64_t.
    __int128 sv = neg ? -(__int128)v : (__int128)v;
    if (sv < min || sv > max)
        fail(node, what, "'" + s + "' is out of range " + std::to_string(min) + " to " + std::to_string(max));
    return (int64_t)sv;
}

bool get_bool(const YAML::Node &node, const std::string &what)
{
    if (node.IsScalar()) {
        const std::string &s = node.Scalar();
        if (s == "true" || s == "yes" || s == "on")
            return true;
        if (s == "false" || s == "no" || s == "off")
            return false;
    }
    fail(node, what, "expected true or false");
}

void write_file_atomic(const std::string &path, const std::string &bytes, unsigned mode)
{
    std::string dir = ".";
    size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("cannot create the directory " + dir + ": " + ec.message());
    // The temporary file must share the target's directory, because rename cannot move a file
    // across filesystems.
    std::string tmpl = (dir == "/" ? std::string() : dir) + "/.zarn-pack-XXXXXX";
    std::string tmp(tmpl);
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file in " + dir + ": " + strerror(errno));
    auto bail = [&](const char *step) {
        // close and unlink may change errno, so the cause is saved before the cleanup.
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
    // The data is synced before the rename, so that after a crash the name does not lead to
    // contents that were never stored.
    if (fsync(fd) != 0)
        bail("sync");
    // bail is not used from here on, since it would close the descriptor a second time.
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

}  // namespace packer::pd
