// Trimming, number formatting, bounded appends, prefix and case-folded substring tests,
// domain extraction and the mapped-address test.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/foundation/paths.h"

namespace {

TEST(StrTrim, Cases)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"  word \n", "word"},
        {"   ", ""},
        {"", ""},
        {"x", "x"},
        {"\t\v\f\r\n a b \t", "a b"},
        {"inner  spaces kept", "inner  spaces kept"},
        {"\xA0x\xA0", "\xA0x\xA0"},  // not white space in the C locale
    };
    for (const auto &c : cases) {
        std::unique_ptr<char, decltype(&free)> r(zarn_my_strtrim(c.in), &free);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r.get(), c.out) << "input [" << c.in << "]";
    }
    EXPECT_EQ(zarn_my_strtrim(nullptr), nullptr);
}

struct NumberCase {
    const char *name;
    int64_t value;
    int64_t base;
    const char *text;
};

const NumberCase number_cases[] = {
    {"255 in hex", 255, 16, "ff"},
    {"negative gives 0", -5, 10, "0"},
    {"zero", 0, 10, "0"},
    {"35 in base 36", 35, 36, "z"},
    {"base 2", 10, 2, "1010"},
    {"base 10", 1234567, 10, "1234567"},
    {"largest int32", INT32_MAX, 10, "2147483647"},
    {"smallest int32", INT32_MIN, 10, "0"},
    {"base 37 digit past z", 36, 37, "{"},
    {"base 1 refused", 5, 1, ""},
    {"base 0 refused", 5, 0, ""},
    {"negative base refused", 5, -16, ""},
    {"base 1 refused for zero too", 0, 1, ""},
};

TEST(NumberFormat, Itoa)
{
    for (const auto &c : number_cases) {
        char out[64];
        memset(out, 'X', sizeof out);
        int n = zarn_itoa(static_cast<int32_t>(c.value), out, static_cast<int>(c.base));
        EXPECT_STREQ(out, c.text) << c.name;
        EXPECT_EQ(n, static_cast<int>(strlen(c.text))) << c.name;
    }
    char out[40];
    EXPECT_EQ(zarn_itoa(INT32_MAX, out, 2), 31);
    EXPECT_EQ(std::string(out), std::string(31, '1'));
}

TEST(NumberFormat, LtoaAndLltoa)
{
    for (auto fn : {zarn_ltoa, zarn_lltoa}) {
        for (const auto &c : number_cases) {
            char out[80];
            memset(out, 'X', sizeof out);
            int n = fn(c.value, out, c.base);
            EXPECT_STREQ(out, c.text) << c.name;
            EXPECT_EQ(n, static_cast<int>(strlen(c.text))) << c.name;
        }
        char out[80];
        EXPECT_EQ(fn(INT64_MAX, out, 2), 63);
        EXPECT_EQ(std::string(out), std::string(63, '1'));
        EXPECT_EQ(fn(INT64_MAX, out, 10), 19);
        EXPECT_STREQ(out, "9223372036854775807");
        EXPECT_EQ(fn(INT64_MIN, out, 10), 1);
        EXPECT_STREQ(out, "0");
        EXPECT_EQ(fn(0x123456789abcLL, out, 16), 12);
        EXPECT_STREQ(out, "123456789abc");
    }
}

TEST(NumberFormat, Hex)
{
    struct {
        uint64_t value;
        const char *text;
    } cases[] = {
        {0, ""}, {0x1f, "1f"}, {0xf, "f"}, {0x10, "10"}, {UINT64_MAX, "ffffffffffffffff"},
        {0x8000000000000000ull, "8000000000000000"}, {0xdeadbeef, "deadbeef"},
    };
    for (const auto &c : cases) {
        char out[17];
        memset(out, 'X', sizeof out);
        EXPECT_EQ(zarn_hex(c.value, out), static_cast<int>(strlen(c.text))) << c.text;
        EXPECT_STREQ(out, c.text);
    }
}

TEST(StrnAdd, BoundedAppend)
{
    // Room 3, 5-byte source: 3 bytes copied, room 0, no NUL written of its own.
    char buf[8];
    memset(buf, '#', sizeof buf);
    uint64_t room = 3;
    zarn_strnadd(buf, "abcde", 5, 3, &room);
    EXPECT_EQ(room, 0u);
    EXPECT_EQ(std::string(buf, 4), "abc#");

    // Room 10: 5 copied, room 5, a NUL after them.
    char buf2[11];
    memset(buf2, '#', sizeof buf2);
    room = 10;
    zarn_strnadd(buf2, "abcde", 5, 10, &room);
    EXPECT_EQ(room, 5u);
    EXPECT_EQ(std::string(buf2, 7), std::string("abcde\0#", 7));

    // Pieces in order in a zero-filled 4096-byte buffer of capacity 4095.
    char path[4096] = {0};
    room = 4095;
    std::string dir = "/usr/share/zarn-php-opts/phpolvane.compiled.rules/";
    zarn_strnadd(path, dir.data(), dir.size(), 4095, &room);
    zarn_strnadd(path, "site_key", 8, 4095, &room);
    zarn_strnadd(path, ".srule", 6, 4095, &room);
    EXPECT_EQ(std::string(path), dir + "site_key.srule");
    EXPECT_EQ(room, 4095 - (dir.size() + 14));

    // Filling the capacity exactly; later text is cut silently.
    char full[4096] = {0};
    room = 4095;
    std::string big(4000, 'x');
    zarn_strnadd(full, big.data(), big.size(), 4095, &room);
    zarn_strnadd(full, big.data(), big.size(), 4095, &room);
    EXPECT_EQ(room, 0u);
    zarn_strnadd(full, "more", 4, 4095, &room);
    EXPECT_EQ(room, 0u);
    EXPECT_EQ(strlen(full), 4095u);

    // An empty piece only terminates.
    char e[4] = {'a', 'b', '#', '#'};
    room = 2;
    zarn_strnadd(e, "", 0, 3, &room);
    EXPECT_EQ(room, 2u);
    EXPECT_EQ(e[1], '\0');
}

TEST(HasPrefix, Cases)
{
    EXPECT_EQ(zarn_has_prefix("/var/www/x", "/var/"), 1);
    EXPECT_EQ(zarn_has_prefix("/var/www/x", ""), 1);
    EXPECT_EQ(zarn_has_prefix("", ""), 1);
    EXPECT_EQ(zarn_has_prefix("/va", "/var"), 0);
    EXPECT_EQ(zarn_has_prefix("/VAR/x", "/var"), 0);
    EXPECT_EQ(zarn_has_prefix(nullptr, "x"), -1);
    EXPECT_EQ(zarn_has_prefix("x", nullptr), -1);
}

TEST(NameHasCi, Cases)
{
    struct {
        const char *text, *fragment;
        int want;
    } cases[] = {
        {"my_eval_x", "EVAL", 1},
        {"xAbC", "abc", 1},
        {"abc", "", 0},
        {"", "a", 0},
        {"ab", "abc", 0},
        {"xxABC", "abc", 1},  // ends at the end of the text
        {"aab", "ab", 1},
        {"a[b", "a{b", 0},    // only A-Z fold
        {"caf\xC9", "caf\xE9", 0},
        {"caf\xE9", "CAF\xE9", 1},
        {"shell_exec", "EXEC", 1},
        {"system", "sys_", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zarn_name_has_ci(c.text, c.fragment), c.want) << c.text << " / " << c.fragment;
    EXPECT_EQ(zarn_name_has_ci(nullptr, "a"), 0);
    EXPECT_EQ(zarn_name_has_ci("a", nullptr), 0);
}

TEST(ExtractDomainName, Cases)
{
    std::string long_host(300, 'h');
    struct {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"scheme, port, path", "tcp://mailhost:25/x", "mailhost"},
        {"path only", "mailhost/path", "mailhost"},
        {"port", "ab:c", "ab"},
        {"three characters", "abc", "abc"},
        {"short text kept whole", "a:b", "a:b"},
        {"three characters after scheme", "xx://abc", "abc"},
        {"three characters after scheme kept whole", "xx://a:1", "a:1"},
        {"www. dropped", "http://www.example.com/x", "example.com"},
        {"www. dropped without scheme", "www.example.com:80", "example.com"},
        {"www without dot kept", "wwwexample.com", "wwwexample.com"},
        {"empty", "", ""},
        {"first scheme marker counts", "a://b://c", "b"},
        {"cut to 255", "http://" + long_host + "/", long_host.substr(0, 255)},
        {"long text without separators", long_host, long_host.substr(0, 255)},
    };
    for (const auto &c : cases) {
        char out[256] = {0};
        zarn_extract_domain_name(c.in.c_str(), out);
        EXPECT_EQ(std::string(out), c.out) << c.name;
    }
}

TEST(IsValidPtr, MappedAndUnmapped)
{
    EXPECT_EQ(zarn_is_valid_ptr(0), 0);
    EXPECT_EQ(zarn_is_valid_ptr(4095), 0);
    int on_stack = 0;
    EXPECT_EQ(zarn_is_valid_ptr(reinterpret_cast<uintptr_t>(&on_stack)), 1);
    std::unique_ptr<int> on_heap(new int(1));
    EXPECT_EQ(zarn_is_valid_ptr(reinterpret_cast<uintptr_t>(on_heap.get())), 1);
    EXPECT_EQ(zarn_is_valid_ptr(reinterpret_cast<uintptr_t>(&number_cases[0])), 1);
}

// The known-valid span in a fresh process: an unmapped page is 0 until a mapped page on
// its far side widens the span over it; from then on it is answered 1 without a probe.
// Run in a fresh process, so that no earlier check has widened the span.
[[noreturn]] void probe_span_and_exit()
{
    long ps = sysconf(_SC_PAGESIZE);
    auto *p = static_cast<char *>(mmap(nullptr, 3 * ps, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED)
        _exit(100);
    munmap(p + ps, ps);
    uint64_t a = reinterpret_cast<uintptr_t>(p), b = a + ps, c = b + ps;
    int code = 0;
    if (zarn_is_valid_ptr(b + 17) != 0)
        code |= 1;
    if (zarn_is_valid_ptr(a + 5) != 1)
        code |= 2;
    if (zarn_is_valid_ptr(b) != 0)  // beyond the span: asked, and not mapped
        code |= 4;
    if (zarn_is_valid_ptr(c + ps - 1) != 1)
        code |= 8;
    if (zarn_is_valid_ptr(b + 1) != 1)  // inside the span now: answered without asking
        code |= 16;
    _exit(code);
}

// The known-valid span: an unmapped page is 0 until a mapped page on its far side widens the
// span over it; from then on it is answered 1.
TEST(IsValidPtr, KnownValidSpanCoversGaps)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probe_span_and_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
