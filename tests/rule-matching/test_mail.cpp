// The mail heuristic: which function names count, which parameter holds the port and how it
// is read.
#include "zarn/detect.h"
#include "zarn/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drops the previous call's parameters first, so values[0] becomes parameter 0 again. A failed
// assertion leaves only this helper, not the test that called it.
void set_params(const std::vector<std::string> &values)
{
    zarn_free_func_params_new();
    for (const std::string &v : values)
        ASSERT_EQ(zarn_add_func_param_new(v.c_str(), v.size(), nullptr), 0);
}

struct MailHeuristic : ::testing::Test {
    // The parameters are global state of the library and would otherwise reach the next test.
    void TearDown() override { zarn_free_func_params_new(); }
};

TEST_F(MailHeuristic, NamesPortsAndParameters)
{
    struct Case {
        const char *name;
        // A plain pointer rather than a std::string, because one case passes null.
        const char *func;
        // The wrap case is 2^32 + 25, which is 25 once cut to 32 bits. Only the first 255
        // characters of an address are looked at: 253 letters and ":25" make 256, so the port
        // reads as 2, while 252 letters leave room for all of it.
        std::vector<std::string> params;
        int want;
    } cases[] = {
        {"mail without parameters", "mail", {}, 1},
        {"mail with any", "mail", {"a", "b"}, 1},
        {"names compare exactly", "Mail", {}, 0},
        {"no prefix match", "mailx", {}, 0},
        {"null name", nullptr, {}, 0},
        {"other function", "curl_exec", {"h", "25"}, 0},
        {"fsockopen 587", "fsockopen", {"smtp.example", "587"}, 1},
        {"fsockopen 25", "fsockopen", {"smtp.example", "25"}, 1},
        {"fsockopen 465", "fsockopen", {"smtp.example", "465"}, 1},
        {"fsockopen 26", "fsockopen", {"smtp.example", "26"}, 0},
        {"fsockopen upper case", "FSOCKOPEN", {"smtp.example", "25"}, 0},
        {"pfsockopen", "pfsockopen", {"smtp.example", "25"}, 1},
        {"fsockopen without port", "fsockopen", {"smtp.example"}, 0},
        {"fsockopen empty port", "fsockopen", {"smtp.example", ""}, 0},
        {"fsockopen port with blanks and sign", "fsockopen", {"h", "  +25"}, 1},
        {"fsockopen digits then text", "fsockopen", {"h", "25abc"}, 1},
        {"fsockopen text first", "fsockopen", {"h", "x25"}, 0},
        {"fsockopen 32-bit wrap", "fsockopen", {"h", "4294967321"}, 1},
        {"fsockopen negative", "fsockopen", {"h", "-25"}, 0},
        {"fsockopen port in parameter 0 only", "fsockopen", {"25", "80"}, 0},
        {"stream_socket_client host:port", "stream_socket_client", {"mailhost:25"}, 1},
        {"stream_socket_client 587", "stream_socket_client", {"mailhost:587"}, 1},
        {"stream_socket_client other port", "stream_socket_client", {"mailhost:80"}, 0},
        {"stream_socket_client scheme colon first", "stream_socket_client", {"tcp://mailhost:25"}, 0},
        {"stream_socket_client no colon", "stream_socket_client", {"mailhost"}, 0},
        {"stream_socket_client nothing after the colon", "stream_socket_client", {"mailhost:"}, 0},
        {"stream_socket_client no parameters", "stream_socket_client", {}, 0},
        {"stream_socket_client empty", "stream_socket_client", {""}, 0},
        {"stream_socket_client colon beyond 255", "stream_socket_client", {std::string(255, 'h') + ":25"}, 0},
        {"stream_socket_client port cut at 255", "stream_socket_client", {std::string(253, 'h') + ":25"}, 0},
        {"stream_socket_client port within 255", "stream_socket_client", {std::string(252, 'h') + ":25"}, 1},
        {"socket_connect third parameter", "socket_connect", {"sock", "10.0.0.1", "465"}, 1},
        {"socket_connect looks only at the third", "socket_connect", {"25", "25", "80"}, 0},
        {"socket_connect two parameters", "socket_connect", {"sock", "25"}, 0},
        {"socket_connect empty third", "socket_connect", {"sock", "h", ""}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_params(c.params);
        EXPECT_EQ(zarn_check_mail_heuristic(c.func), c.want);
    }
}

TEST_F(MailHeuristic, ReadsOnlyTheRecordedLength)
{
    set_params({"h", "255"});
    // Set after set_params, which records the full length 3. With length 2 the port reads as 25;
    // reading on to the terminator would give 255 and no match.
    param_lens[1] = 2;
    EXPECT_EQ(zarn_check_mail_heuristic("fsockopen"), 1);
    set_params({"mailhost:250"});
    // The text has 12 characters, so a length of 11 drops the final 0 and leaves "mailhost:25".
    param_lens[0] = 11;
    EXPECT_EQ(zarn_check_mail_heuristic("stream_socket_client"), 1);
}

}  // namespace
