// A debug log base path in a temporary directory and views of what was written there.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "test_support.h"
#include "zarn/debug_log.h"

namespace dlt {

// Wall clock in milliseconds, as the log computes its stamp (microseconds cut to ms).
inline long long now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

class LogTest : public ::testing::Test {
protected:
    std::string base() const { return dir / "dbg"; }
    // The file the log writes for base path b in process pid.
    static std::string file_of(const std::string &b, pid_t pid) { return b + "." + std::to_string(pid); }
    std::string file() const { return file_of(base(), getpid()); }
    std::string written() const
    {
        std::string s;
        return zt::read_file(file(), &s) ? s : std::string("<no file>");
    }
    void clear() const { unlink(file().c_str()); }
    zt::TempDir dir;
};

// Checks that text is "[seconds.ms] " + rest, with the stamp between two clock readings and
// its millisecond part a plain number (no leading zeros, below 1000).
inline void expect_stamped(const std::string &text, const std::string &rest, long long before_ms, long long after_ms)
{
    static const std::regex shape(R"(^\[([0-9]+)\.([0-9]+)\] ([\s\S]*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, shape)) << "not stamped: " << text;
    std::string ms = m[2].str();
    EXPECT_TRUE(ms == "0" || ms[0] != '0') << "leading zero in the milliseconds: " << ms;
    EXPECT_LE(ms.size(), 3u) << ms;
    EXPECT_NE(m[1].str()[0], '0') << "seconds: " << m[1].str();
    long long stamp = std::stoll(m[1].str()) * 1000 + std::stoll(ms);
    EXPECT_GE(stamp, before_ms);
    EXPECT_LE(stamp, after_ms);
    EXPECT_EQ(m[3].str(), rest);
}

}  // namespace dlt
