// Compiling PCRE patterns for storing them in a file (a rules region or the pd database).
#pragma once

#include <string>

namespace packer {

// A compiled pattern's bytes as they are copied into a file.
struct CompiledPattern {
    std::string code;    // PCRE_INFO_SIZE bytes of the compiled pattern
    std::string study;   // PCRE_INFO_STUDYSIZE bytes of study data, or empty
    // The source holds no backtracking-control verb and no callout, so PCRE's start-up
    // optimisations cannot change what the pattern matches (see core/rules/stored_pattern.h).
    bool start_safe = false;
};

// Whether start-up optimisations are safe for this source: it holds neither "(*" (every
// verb and every leading option setting such as (*UTF8) begins so) nor "(?C" (a callout).
// Conservative: a literal "\(*" is refused as well.
bool start_optimisation_safe(const std::string &source);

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
