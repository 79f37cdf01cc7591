#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace zt {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zarn-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    dir = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Tests chmod things away; give the owner its rights back so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(dir, ec);
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void make_dirs(const std::string &path)
{
    std::filesystem::create_directories(path);
}

void write_file(const std::string &path, const std::string &bytes)
{
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

bool read_file(const std::string &path, std::string *bytes)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *bytes = ss.str();
    return true;
}

std::string read_file(const std::string &path)
{
    std::string s;
    if (!read_file(path, &s))
        throw std::runtime_error("cannot read " + path);
    return s;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    return s;
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &options)
{
    // Output goes to temporary files rather than pipes so a chatty child never blocks.
    TempDir io;
    std::string out_path = io / "out", err_path = io / "err";
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (options.umask_value >= 0)
            umask((mode_t)options.umask_value);
        if (options.uid >= 0 && geteuid() == 0) {
            if (setgid((gid_t)options.uid) != 0 || setuid((uid_t)options.uid) != 0)
                _exit(126);
        }
        // Ours come first: getenv takes the first of two equal names.
        std::vector<std::string> envs(options.env);
        for (char **e = environ; *e; ++e)
            envs.push_back(*e);
        std::vector<char *> cargv, cenv;
        for (const auto &a : argv)
            cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        for (auto &e : envs)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    RunResult r;
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    int fo = open(out_path.c_str(), O_RDONLY), fe = open(err_path.c_str(), O_RDONLY);
    if (fo >= 0) { r.out = drain(fo); close(fo); }
    if (fe >= 0) { r.err = drain(fe); close(fe); }
    return r;
}

}  // namespace zt
