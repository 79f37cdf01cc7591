#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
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

// In a child: becomes user uid with group uid and no supplementary groups.
static bool become_user(int uid)
{
    return setgroups(0, nullptr) == 0 && setgid((gid_t)uid) == 0 && setuid((uid_t)uid) == 0;
}

bool user_can_access(int uid, const std::string &path, int mode)
{
    if (uid < 0 || geteuid() != 0)
        return true;
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        _exit(become_user(uid) && access(path.c_str(), mode) == 0 ? 0 : 1);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The shared libraries that program loads, with their paths, as the dynamic loader finds
// them; empty for a static program or a script.
static std::vector<std::string> shared_libraries(const std::string &program)
{
    std::vector<std::string> libs;
    RunResult r = run({"/usr/bin/ldd", program});
    if (r.status != 0)
        return libs;
    // Lines read "\tname => /path (0x...)"; the loader and the vDSO have no "=>".
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t arrow = line.find(" => ");
        if (arrow == std::string::npos)
            continue;
        size_t start = arrow + 4, end = line.find(" (", start);
        std::string path = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!path.empty() && path[0] == '/')
            libs.push_back(path);
    }
    return libs;
}

// A fresh directory that user uid can enter: under $TMPDIR when the user can reach it,
// else under /tmp.
static std::string reachable_temp_dir(int uid)
{
    std::vector<std::string> bases;
    const char *base = getenv("TMPDIR");
    if (base && *base)
        bases.push_back(base);
    bases.push_back("/tmp");
    for (const std::string &b : bases) {
        if (!user_can_access(uid, b, X_OK))
            continue;
        std::string tmpl = b + "/zarn-run-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            continue;
        chmod(buf.data(), 0755);
        return buf.data();
    }
    throw std::runtime_error("no temporary directory that user " + std::to_string(uid) + " can reach");
}

ProgramCopy::ProgramCopy(const std::string &program, int uid) : program_path(program)
{
    if (uid < 0 || geteuid() != 0)
        return;
    std::vector<std::string> unreadable;
    for (const std::string &lib : shared_libraries(program))
        if (!user_can_access(uid, lib, R_OK))
            unreadable.push_back(lib);
    if (unreadable.empty() && user_can_access(uid, program, X_OK))
        return;
    dir = reachable_temp_dir(uid);
    auto copy = [&](const std::string &from) {
        std::string to = dir + "/" + std::filesystem::path(from).filename().string();
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        chmod(to.c_str(), 0755);
        return to;
    };
    for (const std::string &lib : unreadable)
        copy(lib);
    program_path = copy(program);
}

ProgramCopy::~ProgramCopy()
{
    if (dir.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::vector<std::string> ProgramCopy::env(const char *existing_library_path) const
{
    if (dir.empty())
        return {};
    std::string value = dir;
    if (existing_library_path && *existing_library_path)
        value += std::string(":") + existing_library_path;
    return {"LD_LIBRARY_PATH=" + value};
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &options)
{
    // A user we switch to may not reach the program where it lies; it then runs a copy,
    // still seeing the original path as argv[0].
    bool switching = options.uid >= 0 && geteuid() == 0;
    ProgramCopy program(argv.at(0), switching ? options.uid : -1);
    std::vector<std::string> copy_env = program.env(getenv("LD_LIBRARY_PATH"));
    // Output goes to temporary files rather than pipes so a chatty child never blocks.
    TempDir io;
    std::string out_path = io / "out", err_path = io / "err";
    // Everything the child needs is built before the fork: a test may run this from several
    // threads, and a child of a threaded process that allocates can wait for ever on an
    // allocator lock another thread held at the fork (seen under AddressSanitizer).
    // Ours come first: getenv takes the first of two equal names. The dynamic loader takes
    // the last LD_LIBRARY_PATH, so a copy's setting is the only one.
    std::vector<std::string> envs(options.env);
    envs.insert(envs.end(), copy_env.begin(), copy_env.end());
    for (char **e = environ; *e; ++e)
        if (copy_env.empty() || strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            envs.push_back(*e);
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto &e : envs)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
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
        if (switching && !become_user(options.uid))
            _exit(126);
        execve(program.path().c_str(), cargv.data(), cenv.data());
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
