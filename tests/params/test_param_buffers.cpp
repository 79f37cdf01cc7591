// The parameter buffers: capture limits, the iterator and index readers, the raw form.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "params_fixture.h"

namespace {

using ptest::area;
using ptest::BuffersTest;
using ptest::capture;
using ptest::value;

// A value of n bytes that shows where every byte came from (no NUL inside).
std::string pattern_text(size_t n, char base = 'a')
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(base + i % 26);
    return s;
}

using CaptureFn = int (*)(const char *, uint64_t, const void *);

struct CaptureForm {
    const char *name;
    CaptureFn fn;
};

const CaptureForm kForms[] = {
    {"zarn_add_func_param_new", zarn_add_func_param_new},
    {"zarn_add_func_param_value_new", zarn_add_func_param_value_new},
    {"zarn_add_func_param_value_add_new", zarn_add_func_param_value_add_new},
};

// Every prefix is in place, whatever was captured before.
TEST_F(BuffersTest, PrefixesAreFixed)
{
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 10; i++) {
            std::string want = std::string("PHPFP_") + (char)('A' + i) + "=";
            EXPECT_EQ(std::string(param_buffers[i], 8), want) << "buffer " << i << " round " << round;
        }
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(capture(pattern_text(1100)), 0);
        zarn_free_func_params_new();
    }
}

// Stored bytes and recorded lengths around the limits. Lengths up to 1024 are stored whole
// with a NUL after them; longer values keep 1024 bytes and are recorded as 1023.
TEST_F(BuffersTest, ValueLimits)
{
    struct Case {
        size_t len;
        int32_t recorded;
        size_t stored;  // bytes of the text in the value area
    };
    const Case cases[] = {
        {0, 0, 0},          {1, 1, 1},          {3, 3, 3},          {1023, 1023, 1023},
        {1024, 1024, 1024}, {1025, 1023, 1024}, {1026, 1023, 1024}, {5000, 1023, 1024},
    };
    for (const CaptureForm &form : kForms) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(form.name) + " len " + std::to_string(c.len));
            ptest::reset_buffers();
            std::string text = pattern_text(c.len);
            ASSERT_EQ(form.fn(text.c_str(), text.size(), nullptr), 0);
            EXPECT_EQ(param_count, 1);
            EXPECT_EQ(param_lens[0], c.recorded);
            EXPECT_EQ(std::string(area(0), c.stored), text.substr(0, c.stored));
            // Nothing beyond the stored bytes was written: the area is still zero there.
            for (size_t k = c.stored; k < (size_t)ptest::kValueArea; k++)
                ASSERT_EQ(area(0)[k], 0) << "byte " << k;
            int len = -7;
            int it = 0;
            EXPECT_EQ(zarn_get_params_new(&it, &len), area(0));
            EXPECT_EQ(len, c.recorded);
        }
    }
}

// The length passed is what is recorded; the copy itself stops at the text's NUL (strncpy),
// zero-fills the rest of len + 1 bytes, and leaves everything after them as it was.
TEST_F(BuffersTest, CopyStopsAtNulAndFillsWithZeros)
{
    struct Case {
        const char *name;
        std::string text;  // bytes passed, with the length passed
        uint64_t len;
        std::string area;  // the first bytes of the value area afterwards
    };
    const std::string q3(3, 'q');
    const Case cases[] = {
        {"plain", "bc", 2, std::string("bc\0", 3) + q3},
        {"NUL inside", std::string("ab\0cd", 5), 5, std::string("ab\0\0\0\0", 6) + q3},
        {"NUL first", std::string("\0xyz", 4), 4, std::string(5, '\0') + q3},
        {"length beyond the text", "abc", 6, std::string("abc\0\0\0\0", 7) + q3},
        // The byte after len is copied too when it is not the NUL.
        {"length short of the text", "abcdef", 3, std::string("abcd", 4) + q3},
        {"empty", "", 0, std::string("\0", 1) + q3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier, longer value in buffer 0.
        zarn_free_func_params_new();
        ASSERT_EQ(capture(std::string(1024, 'q')), 0);
        zarn_free_func_params_new();
        ASSERT_EQ(zarn_add_func_param_new(c.text.c_str(), c.len, nullptr), 0);
        EXPECT_EQ(param_lens[0], (int32_t)c.len);
        EXPECT_EQ(std::string(area(0), c.area.size()), c.area);
    }
}

// A value cut at 1024 bytes leaves the byte after them alone: strncpy of 1024 bytes.
TEST_F(BuffersTest, CutValueWritesOnly1024Bytes)
{
    // Fill byte 1024 of the area: a length-1024 capture of a longer text copies its 1025th byte.
    std::string long_text = pattern_text(1030, 'A');
    ASSERT_EQ(zarn_add_func_param_new(long_text.c_str(), 1024, nullptr), 0);
    EXPECT_EQ(area(0)[1024], long_text[1024]);
    zarn_free_func_params_new();
    ASSERT_EQ(capture(pattern_text(2000)), 0);
    EXPECT_EQ(param_lens[0], 1023);
    EXPECT_EQ(std::string(area(0), 1024), pattern_text(1024));
    EXPECT_EQ(area(0)[1024], long_text[1024]);
    // The last two bytes of every value area are never written: a buffer is always a
    // terminated text.
    EXPECT_EQ(area(0)[1025], 0);
    EXPECT_EQ(area(0)[1026], 0);
}

// The eleventh capture is refused by every form and changes nothing.
TEST_F(BuffersTest, EleventhCaptureRefused)
{
    for (const CaptureForm &form : kForms) {
        SCOPED_TRACE(form.name);
        ptest::reset_buffers();
        for (int i = 0; i < 10; i++) {
            std::string v = "value-" + std::to_string(i);
            ASSERT_EQ(form.fn(v.c_str(), v.size(), nullptr), 0) << i;
        }
        std::vector<char> before(&param_buffers[0][0], &param_buffers[0][0] + sizeof param_buffers);
        std::vector<int32_t> lens_before(param_lens, param_lens + 10);
        std::string eleventh = pattern_text(1024);
        EXPECT_EQ(form.fn(eleventh.c_str(), eleventh.size(), nullptr), -1);
        EXPECT_EQ(form.fn("", 0, nullptr), -1);
        EXPECT_EQ(param_count, 10);
        EXPECT_EQ(zarn_get_params_new_numb(), 10);
        EXPECT_EQ(std::vector<char>(&param_buffers[0][0], &param_buffers[0][0] + sizeof param_buffers), before);
        EXPECT_EQ(std::vector<int32_t>(param_lens, param_lens + 10), lens_before);
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(value(i), "value-" + std::to_string(i));
    }
}

// The iterator walks every parameter and ends with null, length 0 and iterator -1; from -1
// (or any other negative position) it stays there.
TEST_F(BuffersTest, IteratorWalksAndEnds)
{
    const std::vector<std::string> values = {"first", std::string("se\0nd", 5), "", pattern_text(1500)};
    for (const std::string &v : values)
        ASSERT_EQ(capture(v), 0);
    int it = 0, len = -7;
    for (size_t k = 0; k < values.size(); k++) {
        SCOPED_TRACE(k);
        char *got = zarn_get_params_new(&it, &len);
        ASSERT_EQ(got, area((int)k));
        EXPECT_EQ(len, param_lens[k]);
        EXPECT_EQ(it, (int)k + 1);
    }
    EXPECT_EQ(len, 1023);
    for (int again = 0; again < 2; again++) {
        len = 99;
        EXPECT_EQ(zarn_get_params_new(&it, &len), nullptr) << again;
        EXPECT_EQ(it, -1);
        EXPECT_EQ(len, 0);
    }
    for (int start : {-2, INT_MIN}) {
        it = start;
        len = 99;
        EXPECT_EQ(zarn_get_params_new(&it, &len), nullptr) << start;
        EXPECT_EQ(it, -1);
        EXPECT_EQ(len, 0);
    }
}

TEST_F(BuffersTest, IteratorOverNoParameters)
{
    int it = 0, len = 5;
    EXPECT_EQ(zarn_get_params_new(&it, &len), nullptr);
    EXPECT_EQ(it, -1);
    EXPECT_EQ(len, 0);
}

// The index form reads without advancing; any position that is not a captured parameter
// is set to -1 with length 0.
TEST_F(BuffersTest, IndexForm)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(capture(std::string((size_t)i + 2, (char)('a' + i))), 0);
    for (int i = 0; i < 3; i++) {
        int index = i, len = -7;
        EXPECT_EQ(zarn_get_params_index_new(&index, &len), area(i));
        EXPECT_EQ(index, i) << "the index form does not advance";
        EXPECT_EQ(len, i + 2);
    }
    for (int bad : {3, 9, 10, 11, -1, INT_MIN, INT_MAX}) {
        int index = bad, len = 42;
        EXPECT_EQ(zarn_get_params_index_new(&index, &len), nullptr) << bad;
        EXPECT_EQ(index, -1) << bad;
        EXPECT_EQ(len, 0) << bad;
    }
}

// The raw form is the whole buffer from its prefix on, for captured parameters only.
TEST_F(BuffersTest, RawForm)
{
    ASSERT_EQ(capture("abc"), 0);
    EXPECT_STREQ(zarn_get_params_new_raw(0), "PHPFP_A=abc");
    EXPECT_EQ(zarn_get_params_new_raw(0), param_buffers[0]);
    EXPECT_EQ(zarn_get_params_new_raw(1), nullptr);
    EXPECT_EQ(zarn_get_params_new_raw(-1), nullptr);
    for (int i = 1; i < 10; i++)
        ASSERT_EQ(capture(std::string(1, (char)('a' + i))), 0);
    for (int i = 0; i < 10; i++) {
        std::string want = std::string("PHPFP_") + (char)('A' + i) + "=" + (i ? std::string(1, (char)('a' + i)) : "abc");
        EXPECT_STREQ(zarn_get_params_new_raw(i), want.c_str()) << i;
    }
    EXPECT_EQ(zarn_get_params_new_raw(10), nullptr);
    EXPECT_EQ(zarn_get_params_new_raw(INT_MAX), nullptr);
    EXPECT_EQ(zarn_get_params_new_raw(INT_MIN), nullptr);
}

// Emptying the parameters only resets the count: the buffers and lengths keep what they
// hold, but nothing reads them any more until the next capture overwrites the first.
TEST_F(BuffersTest, FreeKeepsBuffers)
{
    ASSERT_EQ(capture("one"), 0);
    ASSERT_EQ(capture("second"), 0);
    std::vector<char> before(&param_buffers[0][0], &param_buffers[0][0] + sizeof param_buffers);
    zarn_free_func_params_new();
    EXPECT_EQ(zarn_get_params_new_numb(), 0);
    EXPECT_EQ(std::vector<char>(&param_buffers[0][0], &param_buffers[0][0] + sizeof param_buffers), before);
    EXPECT_EQ(param_lens[0], 3);
    EXPECT_EQ(param_lens[1], 6);
    int it = 0, len = 1;
    EXPECT_EQ(zarn_get_params_new(&it, &len), nullptr);
    EXPECT_EQ(zarn_get_params_new_raw(0), nullptr);

    ASSERT_EQ(capture("x"), 0);
    EXPECT_EQ(zarn_get_params_new_numb(), 1);
    EXPECT_EQ(std::string(area(0), 3), std::string("x\0e", 3));
    EXPECT_EQ(value(0), "x");
    EXPECT_EQ(value(1), "second") << "buffer 1 is untouched until it is captured again";
}

}  // namespace
