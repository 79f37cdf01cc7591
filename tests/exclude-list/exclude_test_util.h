// Shared pieces of the exclude-list suite: a temporary root with the filter compiler's input
// and output, patterns compiled by the real filter compiler, and the call's parameters and
// script name written the way the extension leaves them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace et {

// A temporary root in force for the library (zarn_set_root) with the directories of the
// filter compiler's input and output. On destruction the exclude list is released, the
// parameters, the script name and the option are reset and the root is restored.
struct Root {
    zt::TempDir dir;
    std::string input;     // the exclusion pattern list under the root
    std::string compiled;  // the compiled-pattern file under the root
    Root();
    ~Root();
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    // Runs the filter compiler over the lines (written as its input); true when it exited 0
    // and left a compiled-pattern file. The file's bytes go to *bytes when given.
    bool compile(const std::string &lines, std::string *bytes = nullptr) const;
    // Writes bytes as the compiled-pattern file and sets its modification time.
    void install(const std::string &bytes, int64_t sec, int64_t nsec) const;
    // Sets the compiled-pattern file's modification time; false when the file system did not
    // keep it to the nanosecond.
    bool set_mtime(int64_t sec, int64_t nsec) const;
};

// Compiles the lines with the real filter compiler in a root of its own and returns the
// file it wrote (empty when it wrote none).
std::string compiled_file(const std::string &lines);

// Writes the values as the current call's parameters (value areas after the eight-byte
// prefix, their lengths, and param_count); the other buffers are cleared.
void set_params(const std::vector<std::string> &values);
// Writes name as cur_php_fname with its length.
void set_script(const std::string &name);

// A modification time far enough from now that nothing else touches it by accident.
constexpr int64_t kBaseSec = 1700000000;

}  // namespace et
