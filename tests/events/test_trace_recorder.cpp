// The trace recorder: which requests it keeps, the records it writes for them, bytes kept
// exactly, and a request written whole or not at all.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events_support.h"
#include "zarn/events.h"

namespace {

using nlohmann::json;

// One request of n calls; call i has a verdict when hit_at == i.
void one_request(zarn_trace_recorder *rec, int number, int calls, int hit_at)
{
    // Entries have the form NAME=value, as RecordsAndBytes shows with odd ones.
    const char *server[] = {"REQUEST_URI=/r" , "REMOTE_ADDR=192.0.2.1"};
    int32_t key = 3;
    // The number goes into the script name and into each param, so a reader of the file can tell
    // which request a record belongs to.
    std::string script = "/var/www/r" + std::to_string(number) + ".php";
    zarn_trace_request_begin(rec, script.c_str(), server, 2, &key, 1, 0, 0);
    for (int i = 0; i < calls; i++) {
        std::string p = "p" + std::to_string(number) + "-" + std::to_string(i);
        const char *params[] = {p.c_str()};
        uint64_t lens[] = {p.size()};
        // A hit_at of -1 matches no i, so the request goes by without a verdict.
        zarn_trace_call(rec, "fopen", params, lens, 1, i == hit_at);
    }
    // The result is not checked here, since under sampling a request may rightly be left out;
    // callers look at the file or the counters.
    zarn_trace_request_end(rec, 0);
}

// The scripts of the request records in the file, in order.
std::vector<std::string> recorded_requests(const std::string &path)
{
    std::vector<std::string> out;
    for (const std::string &l : evt::lines_of(path)) {
        json j = evt::parse(l);
        // Not fatal, as a function that returns a value cannot use ASSERT; hence the second test
        // for a discarded value before it is indexed.
        EXPECT_FALSE(j.is_discarded()) << l;
        if (!j.is_discarded() && j["kind"] == "request")
            out.push_back(j["script"].get<std::string>());
    }
    return out;
}

TEST(TraceRecorder, Sampling)
{
    struct Row {
        const char *name;
        int32_t mode;
        uint32_t every;
        std::vector<int> hits;      // per request: the call with a verdict, or -1
        std::vector<int> expected;  // the requests recorded
    };
    // Counting starts at the first request, so one in three keeps 0, 3 and 6, and the verdict in
    // request 4 changes nothing. In the hits row, request 1 has its verdict on its last call,
    // index 2, so its request record can be kept only if the choice waits until then.
    const Row rows[] = {
        {"every request", ZARN_TRACE_SAMPLE_EVERY, 1, {-1, -1, 0}, {0, 1, 2}},
        {"every 0 means every one", ZARN_TRACE_SAMPLE_EVERY, 0, {-1, -1}, {0, 1}},
        {"one in three", ZARN_TRACE_SAMPLE_EVERY, 3, {-1, -1, -1, -1, 1, -1, -1}, {0, 3, 6}},
        {"only requests with a hit", ZARN_TRACE_SAMPLE_HITS, 1, {-1, 2, -1, 0, -1}, {1, 3}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        zt::TempDir dir;
        std::string path = dir / "trace.jsonl";
        zarn_trace_recorder *rec = zarn_trace_open(path.c_str(), r.mode, r.every, 4096, 1 << 20);
        ASSERT_NE(rec, nullptr);
        for (size_t i = 0; i < r.hits.size(); i++)
            one_request(rec, (int)i, 3, r.hits[i]);
        std::vector<std::string> want;
        for (int i : r.expected)
            want.push_back("/var/www/r" + std::to_string(i) + ".php");
        // Read while the recorder is still open: a request must be in the file once it has ended,
        // not only after closing.
        EXPECT_EQ(recorded_requests(path), want);
        EXPECT_EQ(zarn_trace_written(rec), r.expected.size());
        zarn_trace_close(rec);
    }
}

// The records of one request, with texts that are not UTF-8 kept byte for byte.
TEST(TraceRecorder, RecordsAndBytes)
{
    zt::TempDir dir;
    std::string path = dir / "trace.jsonl";
    zarn_trace_recorder *rec = zarn_trace_open(path.c_str(), ZARN_TRACE_SAMPLE_EVERY, 1, 2048, 1 << 20);
    // Five entries, of which three survive: one has an empty name and one has no equals sign,
    // while EMPTY= is a name with an empty value and stays. The 0xff makes the first value invalid
    // UTF-8.
    const char *server[] = {"REQUEST_URI=/a?\xff", "HTTP_HOST=h\xc3\xa9.example", "=no name", "NO_VALUE", "EMPTY="};
    int32_t keys[] = {1, 2, 3};
    ASSERT_EQ(zarn_trace_request_begin(rec, "/var/www/index.php", server, 5, keys, 3, 2, 1), 1);
    zarn_trace_script(rec, "/var/www/inc/\x80.php");
    // The length of 6 is needed because of the NUL after the first byte.
    std::string binary("a\0b\xfe\n\"", 6);
    // Longer than the 2048 given to zarn_trace_open, to show where a param is cut.
    std::string longest(5000, 'L');
    const char *params[] = {binary.data(), "plain", longest.data()};
    uint64_t lens[] = {binary.size(), 5, longest.size()};
    zarn_trace_call(rec, "eval", params, lens, 3, 0);
    // A call without params may pass null arrays when the count is 0.
    zarn_trace_call(rec, "phpinfo", nullptr, nullptr, 0, 0);
    ASSERT_EQ(zarn_trace_request_end(rec, 0), 0);
    zarn_trace_close(rec);

    auto lines = evt::lines_of(path);
    // One request record, one script record and two calls, in the order they were made.
    ASSERT_EQ(lines.size(), 4u);
    json req = evt::parse(lines[0]);
    ASSERT_FALSE(req.is_discarded()) << lines[0];
    EXPECT_EQ(req["kind"], "request");
    EXPECT_EQ(req["script"], "/var/www/index.php");
    EXPECT_EQ(req["key"], json::array({1, 2, 3}));
    EXPECT_EQ(req["level"], 2);
    EXPECT_EQ(req["log"], true);
    // Text that is not UTF-8 becomes an object with a base64 key instead of a string; this one
    // decodes to the four bytes of /a? and 0xff.
    EXPECT_EQ(req["server"]["REQUEST_URI"], json({{"base64", "L2E/"
                                                            "/w=="}}));
    // Valid UTF-8 stays a plain string, even outside ASCII.
    EXPECT_EQ(req["server"]["HTTP_HOST"], "h\xc3\xa9.example");
    EXPECT_EQ(req["server"]["EMPTY"], "");
    EXPECT_EQ(req["server"].size(), 3u) << "entries without a name are left out";
    json scr = evt::parse(lines[1]);
    // Comparing the whole object also catches extra or missing keys.
    EXPECT_EQ(scr, json({{"kind", "script"}, {"script", {{"base64", "L3Zhci93d3cvaW5jL4AucGhw"}}}}));
    json call = evt::parse(lines[2]);
    ASSERT_FALSE(call.is_discarded()) << lines[2];
    EXPECT_EQ(call["function"], "eval");
    ASSERT_EQ(call["params"].size(), 3u);
    EXPECT_EQ(call["params"][0], json({{"base64", "YQBi/goi"}}));
    EXPECT_EQ(call["params"][1], "plain");
    EXPECT_EQ(call["params"][2].get<std::string>(), std::string(2048, 'L')) << "kept up to param_max";
    EXPECT_EQ(evt::parse(lines[3]), json({{"kind", "call"}, {"function", "phpinfo"}, {"params", json::array()}}));
}

// A request that outgrows the buffer is dropped whole (reported once); the next one is kept.
TEST(TraceRecorder, OversizedRequestDroppedWhole)
{
    zt::TempDir dir;
    std::string path = dir / "trace.jsonl";
    // The buffer holds 65536 bytes. One param of 60000 is below the param limit and fits, but the
    // two calls together need over 120000, so the second one overflows it.
    zarn_trace_recorder *rec = zarn_trace_open(path.c_str(), ZARN_TRACE_SAMPLE_EVERY, 1, 65536, 64 * 1024);
    std::string big(60000, 'b');
    const char *params[] = {big.data()};
    uint64_t lens[] = {big.size()};
    for (int round = 0; round < 2; round++) {
        zarn_trace_request_begin(rec, "/var/www/big.php", nullptr, 0, nullptr, 0, 0, 0);
        zarn_trace_call(rec, "eval", params, lens, 1, 0);
        zarn_trace_call(rec, "eval", params, lens, 1, 0);
        // The first drop returns 1 for the caller to report; the second, with no success in
        // between, returns -1.
        EXPECT_EQ(zarn_trace_request_end(rec, 0), round == 0 ? 1 : -1) << "round " << round;
    }
    EXPECT_NE(std::string(zarn_trace_error(rec)).find("not recorded"), std::string::npos);
    // Goes through the same recorder, so the overflow must not carry over into the next request.
    one_request(rec, 7, 2, -1);
    EXPECT_EQ(recorded_requests(path), std::vector<std::string>{"/var/www/r7.php"});
    EXPECT_EQ(zarn_trace_lost(rec), 2u);
    zarn_trace_close(rec);
}

// Workers recording into one file: each request's lines stay together.
TEST(TraceRecorder, WorkersRequestsStayWhole)
{
    zt::TempDir dir;
    std::string path = dir / "trace.jsonl";
    // kRequests has to stay below 1000, because request numbers are w * 1000 + i and would
    // otherwise repeat between workers.
    constexpr int kWorkers = 6, kRequests = 200, kCalls = 20;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWorkers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            zarn_trace_recorder *rec = zarn_trace_open(path.c_str(), ZARN_TRACE_SAMPLE_EVERY, 1, 4096, 1 << 20);
            for (int i = 0; i < kRequests; i++)
                one_request(rec, w * 1000 + i, kCalls, -1);
            int ok = zarn_trace_written(rec) == kRequests;
            zarn_trace_close(rec);
            // The child tells the parent its result by exit code alone and skips the test
            // program's own exit work.
            _exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto lines = evt::lines_of(path, true);
    // 6 workers with 200 requests of 21 lines each, one request record and 20 calls, make 25200
    // lines.
    ASSERT_EQ(lines.size(), (size_t)kWorkers * kRequests * (kCalls + 1));
    // Steps a whole request at a time, so a line from another worker inside a block would put the
    // wrong record or number at some position.
    for (size_t at = 0; at < lines.size(); at += kCalls + 1) {
        json req = evt::parse(lines[at]);
        ASSERT_EQ(req["kind"], "request") << "line " << at + 1;
        std::string number = req["script"].get<std::string>().substr(10);
        number = number.substr(0, number.size() - 4);
        for (int c = 0; c < kCalls; c++) {
            json call = evt::parse(lines[at + 1 + c]);
            ASSERT_EQ(call["params"][0], "p" + number + "-" + std::to_string(c)) << "line " << at + 2 + c;
        }
    }
}

}  // namespace
