// A fresh process: every counter starts at zero with the switches off, and the exported
// interface behaves the same through the shared library.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(CountersProcess, StartEmptyAndOffThenCountOnceSwitchedOn)
{
    zt::RunResult r = zt::run({COUNTERS_PROBE});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "start: active=0 items=0 dbg=0 pd=0 script=0 stats=0,0,0,0 first=null\n"
              "add while off=1 ts=7\n"
              "off: active=0 items=0 dbg=0 pd=0 script=0 stats=0,0,0,0 first=null\n"
              "add while on=1 moved=1\n"
              "on: active=1 items=1 dbg=0 pd=0 script=0 stats=0,0,0,0 first=item\n");
}

}  // namespace
