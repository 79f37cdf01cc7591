// The overlapping windows a text too long for PCRE or Hyperscan is judged in, with small
// limits: which windows are asked for, that every stretch of at most the overlap lies whole
// inside one of them, and that the first non-zero answer ends the walk.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/context/param_access.h"

namespace {

using Windows = std::vector<std::pair<uint64_t, uint64_t>>;  // start, length

// The context handed through the scan to record: base turns each window's address back into an
// offset, and seen keeps the windows in the order they were asked for.
struct Walk {
    const char *base;
    Windows seen;
    int stop_at = -1;  // answer 7 at this window
};

// The index of the window just stored is compared with stop_at, so the default of -1 matches no
// window and the walk runs to its end.
int record(const char *window, uint64_t len, void *context)
{
    Walk *w = static_cast<Walk *>(context);
    w->seen.push_back({(uint64_t)(window - w->base), len});
    return (int)w->seen.size() - 1 == w->stop_at ? 7 : 0;
}

// Only offsets and lengths matter, so one text of 1000 equal bytes serves the cases here; len must
// not exceed those 1000 bytes.
Windows walk(uint64_t len, uint64_t limit, uint64_t overlap, int stop_at = -1, int *rc = nullptr)
{
    static const std::string text(1000, 'x');
    Walk w{text.data(), {}, stop_at};
    int r = zarn_scan_windows(text.data(), len, limit, overlap, record, &w);
    if (rc)
        *rc = r;
    return w.seen;
}

TEST(ScanWindows, WindowsAskedFor)
{
    // With limit 10 and overlap 4 the step is 6. Windows at 0, 6 and 12 reach byte 22, so length
    // 22 needs three, while length 23 needs a fourth at 18 holding the last 5 bytes.
    struct Case {
        const char *name;
        uint64_t len, limit, overlap;
        Windows want;
    } cases[] = {
        {"empty text: one empty window", 0, 10, 4, {{0, 0}}},
        {"up to the limit: the text itself", 10, 10, 4, {{0, 10}}},
        {"one byte over", 11, 10, 4, {{0, 10}, {6, 5}}},
        {"steps of limit - overlap", 22, 10, 4, {{0, 10}, {6, 10}, {12, 10}}},
        {"last window short", 23, 10, 4, {{0, 10}, {6, 10}, {12, 10}, {18, 5}}},
        {"no overlap", 25, 10, 0, {{0, 10}, {10, 10}, {20, 5}}},
        {"overlap of limit - 1 moves a byte a time", 5, 3, 2, {{0, 3}, {1, 3}, {2, 3}}},
        {"an overlap that would never advance: the first window only", 25, 10, 10, {{0, 10}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.len, c.limit, c.overlap), c.want);
    }
}

TEST(ScanWindows, EveryShortStretchLiesInsideOneWindow)
{
    // Keeping overlap below limit makes the step at least 1. With the two equal only the first
    // window is asked for, and the check that the last window ends at len would fail on longer
    // texts.
    for (uint64_t limit = 2; limit <= 12; ++limit)
        for (uint64_t overlap = 0; overlap < limit; ++overlap)
            for (uint64_t len = 0; len <= 40; ++len) {
                Windows ws = walk(len, limit, overlap);
                ASSERT_EQ(ws.back().first + ws.back().second, len) << limit << " " << overlap << " " << len;
                for (const auto &[start, n] : ws)
                    ASSERT_LE(n, limit);
                // Trying stretches of exactly the overlap is enough: a shorter one lies inside one
                // of these.
                for (uint64_t at = 0; at + overlap <= len; ++at) {
                    bool inside = false;
                    for (const auto &[start, n] : ws)
                        inside = inside || (start <= at && at + overlap <= start + n);
                    ASSERT_TRUE(inside) << "limit " << limit << " overlap " << overlap << " len " << len << " at "
                                        << at;
                }
            }
}

TEST(ScanWindows, FirstNonZeroAnswerEndsTheWalk)
{
    int rc = -1;
    // Window 1 answers 7, so the windows at 12 and 18 are not asked for.
    EXPECT_EQ(walk(23, 10, 4, 1, &rc), (Windows{{0, 10}, {6, 10}}));
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(walk(23, 10, 4, -1, &rc).size(), 4u);
    EXPECT_EQ(rc, 0);
    // A text that fits in one window passes its answer on in the same way.
    EXPECT_EQ(walk(5, 10, 4, 0, &rc).size(), 1u);
    EXPECT_EQ(rc, 7);
}

}  // namespace
