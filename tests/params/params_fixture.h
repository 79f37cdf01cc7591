// Helpers for the function-parameter tests: the process-wide parameter buffers brought back
// to their state at process start, and captures of std::string values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zarn/params.h"

namespace ptest {

constexpr int kPrefixLen = 8;      // "PHPFP_A="
constexpr int kValueArea = 1027;   // bytes of a buffer after its prefix

// The value area of buffer i.
inline const char *area(int i)
{
    return param_buffers[i] + kPrefixLen;
}

// The recorded value of parameter i: param_lens[i] bytes of its value area.
inline std::string value(int i)
{
    return std::string(area(i), (size_t)param_lens[i]);
}

// The state a process starts with: no parameters, zero value areas and lengths (the prefixes
// are never written and stay as they are).
inline void reset_buffers()
{
    param_count = 0;
    for (int i = 0; i < 10; i++) {
        memset(param_buffers[i] + kPrefixLen, 0, kValueArea);
        param_lens[i] = 0;
    }
}

// Captures text with its own length; std::string keeps a NUL after its bytes, so the byte
// after len that a capture may read is there.
inline int capture(const std::string &text)
{
    return zarn_add_func_param_new(text.c_str(), text.size(), nullptr);
}

class BuffersTest : public ::testing::Test {
protected:
    void SetUp() override { reset_buffers(); }
    void TearDown() override { reset_buffers(); }
};

}  // namespace ptest
