// Helpers shared by the test suites: temporary directories, files, child processes.
#pragma once

#include <string>
#include <vector>

namespace zt {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return dir; }
    // path() + "/" + rel
    std::string operator/(const std::string &rel) const { return dir + "/" + rel; }
    std::string dir;
};

// Writes bytes to path, creating missing parent directories.
void write_file(const std::string &path, const std::string &bytes);
// Reads the whole file; false when it cannot be opened.
bool read_file(const std::string &path, std::string *bytes);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// Names in a directory (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string &path);
// Creates path and its missing parents.
void make_dirs(const std::string &path);

struct RunResult {
    int status = -1;       // exit status, or -1 when the child did not exit normally
    int signal = 0;        // terminating signal, or 0
    std::string out, err;  // what it wrote to standard output and standard error
};

struct RunOptions {
    std::vector<std::string> env;  // added to our environment, "NAME=value" each
    int umask_value = -1;          // -1 keeps ours
    // When we are root: the user (and group of the same number) to run as, without our
    // supplementary groups; -1 keeps ours. If that user cannot reach the program or a shared
    // library it loads (a checkout under a private home), a copy is run instead: see
    // ProgramCopy.
    int uid = -1;
};

// Runs argv[0] with the arguments and standard input from /dev/null.
RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});

// True when user uid (and its group of the same number, no others) may access path with
// mode (access(2) bits: R_OK, W_OK, X_OK, F_OK), checked by a child that has become the
// user. Always true when we are not root, since we cannot become another user then.
bool user_can_access(int uid, const std::string &path, int mode);

// A program made runnable by user uid: when that user can execute program and read every
// shared library it loads, path() is program itself; otherwise the program and the
// libraries that user cannot read are copied into a fresh directory the user can reach
// (mode 0755, under $TMPDIR or else /tmp), path() is the copy, and env() holds the
// LD_LIBRARY_PATH setting that makes the copy load the copied libraries. The copy is
// removed on destruction.
struct ProgramCopy {
    ProgramCopy(const std::string &program, int uid);
    ~ProgramCopy();
    ProgramCopy(const ProgramCopy &) = delete;
    ProgramCopy &operator=(const ProgramCopy &) = delete;
    const std::string &path() const { return program_path; }
    // "LD_LIBRARY_PATH=..." or nothing; existing_library_path is the current setting, kept
    // after the copy's directory.
    std::vector<std::string> env(const char *existing_library_path) const;
    bool copied() const { return !dir.empty(); }
    std::string program_path, dir;
};

}  // namespace zt
