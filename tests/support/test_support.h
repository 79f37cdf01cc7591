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
    int uid = -1;                  // when we are root: the user to run as; -1 keeps ours
};

// Runs argv[0] with the arguments and standard input from /dev/null.
RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});

}  // namespace zt
