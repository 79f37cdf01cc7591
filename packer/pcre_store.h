// Compiling PCRE patterns for storing them in a file (a rules region or the pd database).
#pragma once

#include <string>

namespace packer {

// A compiled pattern's bytes as they are copied into a file.
struct CompiledPattern {
    std::string code;    // PCRE_INFO_SIZE bytes of the compiled pattern
    std::string study;   // PCRE_INFO_STUDYSIZE bytes of study data, or empty
};

// Why a pattern could not be compiled for storing; kNone on success.
struct PcreFailure {
    enum Kind { kNone, kCompile, kSize, kStudy } kind = kNone;
    std::string message;  // PCRE's message (kCompile, kStudy)
    int offset = 0;       // where in the pattern (kCompile)
};

// Compiles source with options, and with study its study data (never JIT code: machine code
// cannot travel in a file). Default character tables, so that the pattern holds no address;
// PCRE's allocations are zero-filled meanwhile, so that bytes PCRE leaves unset are the same
// in every run and the same source gives the same file.
CompiledPattern compile_for_storing(const std::string &source, int options, bool study, PcreFailure *failure);

}  // namespace packer
