// The RCE logger mode: a flag of the calling thread.
#include <gtest/gtest.h>

#include <thread>

#include "zarn/debug_log.h"

namespace {

// Checks that rce_log_mode reads as on for one value and that threads do not share it. The tests
// use the set, reset and read functions, and also assign the variable directly to try values the
// setter does not store. The main thread keeps its flag between tests, so the fixture resets it
// after each one.
class RceMode : public ::testing::Test {
protected:
    void TearDown() override { zarn_reset_logger_rce(); }
};

TEST_F(RceMode, SetResetAndRead)
{
    EXPECT_EQ(zarn_is_rce_logger_log_mode(), 0);
    zarn_set_logger_rce();
    EXPECT_EQ(rce_log_mode, 1);
    EXPECT_EQ(zarn_is_rce_logger_log_mode(), 1);
    zarn_set_logger_rce();
    EXPECT_EQ(zarn_is_rce_logger_log_mode(), 1);
    zarn_reset_logger_rce();
    EXPECT_EQ(rce_log_mode, 0);
    EXPECT_EQ(zarn_is_rce_logger_log_mode(), 0);
}

// Only the value 1 means on.
TEST_F(RceMode, OnlyOneIsOn)
{
    // 0x101 has 1 in its low byte, so a reader that narrowed the value to a byte would wrongly
    // answer 1.
    const struct {
        int32_t value;
        int on;
    } rows[] = {{0, 0}, {1, 1}, {2, 0}, {-1, 0}, {0x101, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        rce_log_mode = row.value;
        EXPECT_EQ(zarn_is_rce_logger_log_mode(), row.on);
    }
}

TEST_F(RceMode, EachThreadHasItsOwn)
{
    zarn_set_logger_rce();
    // -1 is neither answer, so a value the thread never stored shows up.
    int fresh = -1, after_set = -1;
    std::thread other([&] {
        fresh = zarn_is_rce_logger_log_mode();
        zarn_set_logger_rce();
        after_set = zarn_is_rce_logger_log_mode();
    });
    // The lambda writes the locals by reference; they may be read only after the join.
    other.join();
    EXPECT_EQ(fresh, 0) << "a new thread starts off";
    EXPECT_EQ(after_set, 1);
    EXPECT_EQ(zarn_is_rce_logger_log_mode(), 1);

    int seen_by_other = -1;
    zarn_reset_logger_rce();
    std::thread third([&] {
        zarn_set_logger_rce();
        seen_by_other = zarn_is_rce_logger_log_mode();
    });
    third.join();
    EXPECT_EQ(seen_by_other, 1);
    EXPECT_EQ(zarn_is_rce_logger_log_mode(), 0) << "another thread's set leaves ours off";
}

}  // namespace
