// Parameter lines: one stamped line "FUNC PARAMS name:" with every captured text followed by a
// comma, from a value list or from the parameter buffers.
#include <cstring>
#include <vector>

#include "log_fixture.h"
#include "zarn/params.h"

namespace {

using dlt::LogTest;

// Each test prints captured texts through the logger and compares what was written with a line
// this function builds on its own. The clock is read just before and just after the print call,
// and both readings go to expect_stamped with the expected text. The list tests build a
// func_params on the stack and free it themselves. The buffer tests fill the globals
// param_buffers, param_lens and param_count directly, so their fixture clears these again after
// each test. Cases that must write nothing look for files in the temporary directory instead.
std::string params_line(const char *func, const std::vector<std::string> &texts)
{
    std::string s = std::string("FUNC PARAMS ") + func + ":";
    for (const std::string &t : texts)
        s += t + ",";
    return s + "\n";
}

// numbered(3) gives p0, p1, p2. No two texts are equal, so a dropped, repeated or reordered one
// changes the expected line.
std::vector<std::string> numbered(int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.push_back("p" + std::to_string(i));
    return v;
}

struct ParamsRow {
    const char *name;
    std::vector<std::string> texts;
};

// An empty list still expects a line, one that ends right after the colon. Texts with percent
// signs must come out unchanged, which fails if a text is ever used as a format string.
const ParamsRow kListRows[] = {
    {"empty list", {}},
    {"fopen", {"/tmp/x", "r"}},
    {"empty text", {"", "b"}},
    {"format characters", {"%s%n%d", "100%"}},
    {"more than ten", numbered(12)},
};

// ---- From a value list ------------------------------------------------------------------------

TEST_F(LogTest, ValueListLine)
{
    for (const ParamsRow &row : kListRows) {
        SCOPED_TRACE(row.name);
        clear();
        func_params list;
        // The list lives on the stack with indeterminate contents, and all zero is the empty state
        // the first add starts from.
        memset(&list, 0, sizeof list);
        for (const std::string &t : row.texts)
            ASSERT_EQ(zarn_add_func_param(&list, t.c_str(), 1024), 0);
        long long before = dlt::now_ms();
        zarn_print_params(&list, "fopen", base().c_str());
        long long after = dlt::now_ms();
        dlt::expect_stamped(written(), params_line("fopen", row.texts), before, after);
        zarn_free_func_params(&list);
    }
}

TEST_F(LogTest, ValueListWithoutListOrPathWritesNothing)
{
    func_params list;
    memset(&list, 0, sizeof list);
    // The list holds a real entry, so in the second print call the null path alone is the reason
    // for writing nothing.
    ASSERT_EQ(zarn_add_func_param(&list, "x", 1024), 0);
    zarn_print_params(nullptr, "fopen", base().c_str());
    zarn_print_params(&list, "fopen", nullptr);
    EXPECT_TRUE(zt::list_dir(dir.path()).empty());
    zarn_free_func_params(&list);
}

// ---- From the parameter buffers ---------------------------------------------------------------

class ParamBuffersTest : public LogTest {
protected:
    // The buffers are globals and outlive the test, so a leftover count or text would reach the
    // next one.
    void TearDown() override { reset(); }
    static void reset()
    {
        for (int i = 0; i < 10; i++) {
            // The first 8 bytes of each buffer are the "PHPFP_X=" prefix, which must survive, so
            // clearing starts behind it and covers the buffer's size less 8.
            memset(param_buffers[i] + 8, 0, sizeof param_buffers[i] - 8);
            param_lens[i] = 0;
        }
        param_count = 0;
    }
    // Captures texts as the capture does: the value after the "PHPFP_X=" prefix, NUL-filled.
    static void capture(const std::vector<std::string> &texts, int count)
    {
        // memcpy below copies no terminating NUL. Clearing first ends each text and removes the
        // tail of a longer one from an earlier row.
        reset();
        for (size_t i = 0; i < texts.size() && i < 10; i++) {
            memcpy(param_buffers[i] + 8, texts[i].data(), texts[i].size());
            param_lens[i] = (int32_t)texts[i].size();
        }
        // The count is independent of the number of texts, so rows can record one that disagrees
        // with the filled slots: 2 with three texts logs two, 12 with ten texts logs ten.
        param_count = count;
    }
};

TEST_F(ParamBuffersTest, BuffersLine)
{
    const struct {
        const char *name;
        std::vector<std::string> texts;
        int count;  // param_count as recorded
        std::vector<std::string> logged;
    } rows[] = {
        {"two", {"/tmp/x", "r"}, 2, {"/tmp/x", "r"}},
        {"fewer counted than filled", {"a", "b", "c"}, 2, {"a", "b"}},
        {"format characters", {"%s%n", "%%"}, 2, {"%s%n", "%%"}},
        {"ten", numbered(10), 10, numbered(10)},
        {"count above ten", numbered(10), 12, numbered(10)},
        {"longest value", {std::string(1024, 'v')}, 1, {std::string(1024, 'v')}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        clear();
        capture(row.texts, row.count);
        long long before = dlt::now_ms();
        zarn_print_params_new("exec", base().c_str());
        long long after = dlt::now_ms();
        dlt::expect_stamped(written(), params_line("exec", row.logged), before, after);
        EXPECT_EQ(param_buffers[0][0], 'P') << "the prefix is left alone";
    }
}

// A value area without a NUL is read to its end and no further (the next buffer's prefix
// follows it in memory).
TEST_F(ParamBuffersTest, ValueAreaWithoutNulStopsAtItsEnd)
{
    // The count of 1 limits the line to slot 0. Reading past that slot would pull the next prefix
    // and "next" into it.
    capture({"", "next"}, 1);
    const size_t area = sizeof param_buffers[0] - 8;
    memset(param_buffers[0] + 8, 'v', area);
    // The expected text is sized from the buffer, not from this recorded length.
    param_lens[0] = 1023;
    long long before = dlt::now_ms();
    zarn_print_params_new("exec", base().c_str());
    long long after = dlt::now_ms();
    dlt::expect_stamped(written(), params_line("exec", {std::string(area, 'v')}), before, after);
}

TEST_F(ParamBuffersTest, NothingCapturedOrNoPathWritesNothing)
{
    // Slot 0 is filled both times, so the count alone decides, and -1 must not be taken for a
    // large number.
    for (int count : {0, -1}) {
        SCOPED_TRACE(count);
        capture({"a"}, count);
        zarn_print_params_new("exec", base().c_str());
    }
    capture({"a"}, 1);
    zarn_print_params_new("exec", nullptr);
    EXPECT_TRUE(zt::list_dir(dir.path()).empty());
}

}  // namespace
