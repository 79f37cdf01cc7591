// The trace reader on its own: what it keeps of good records and where it stops.
#include <gtest/gtest.h>

#include "replay/trace.h"

namespace {

using replay::Kind;

TEST(TraceReader, KeepsRecordsWithTheirLinesAndSharesFunctionNames)
{
    replay::Trace t;
    std::string error;
    const std::string text =
        "# header\r\n"
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"server\":{\"HTTP_HOST\":\"h\",\"X\":\"\"},\"key\":-1,\"level\":3,"
        "\"log\":true,\"note\":{\"any\":1}}\r\n"
        "   \n"
        "{\"kind\":\"call\",\"function\":\"eval\",\"params\":[\"a\\u0000b\",\"\"]}\n"
        "{\"kind\":\"script\",\"script\":\"/b.php\"}\n"
        "{\"kind\":\"call\",\"function\":\"exec\"}\n"
        "{\"kind\":\"call\",\"function\":\"eval\"}";  // no newline at the end
    // ASSERT rather than EXPECT, because the checks below index into t.records.
    ASSERT_TRUE(replay::parse_trace(text, "t.jsonl", t, error)) << error;
    ASSERT_EQ(t.records.size(), 5u);
    EXPECT_EQ(t.files, std::vector<std::string>{"t.jsonl"});
    const replay::Record &req = t.records[0];
    EXPECT_EQ(req.kind, Kind::request);
    EXPECT_EQ(req.line, 2);
    EXPECT_EQ(req.script, "/a.php");
    // Each server pair becomes one NAME=value string in the order of the text, and an empty value
    // keeps its "=".
    EXPECT_EQ(req.server, (std::vector<std::string>{"HTTP_HOST=h", "X="}));
    EXPECT_EQ(req.key, -1);
    EXPECT_EQ(req.level, 3);
    EXPECT_EQ(req.log, 1);
    EXPECT_EQ(t.records[1].line, 4);
    // The length 3 is needed: built from the bare literal, the expected string would end at the
    // NUL and hold only "a".
    EXPECT_EQ(t.records[1].params, (std::vector<std::string>{std::string("a\0b", 3), ""}));
    EXPECT_EQ(t.records[2].kind, Kind::script);
    EXPECT_EQ(t.records[2].script, "/b.php");
    // A name enters this table at its first call, and records hold its index: eval gets 0, exec
    // gets 1, and the third call finds eval again and gets 0.
    EXPECT_EQ(t.functions, (std::vector<std::string>{"eval", "exec"}));
    EXPECT_EQ(t.records[1].function, 0);
    EXPECT_EQ(t.records[3].function, 1);
    EXPECT_EQ(t.records[4].function, 0);
    EXPECT_EQ(t.records[4].line, 7);
}

TEST(TraceReader, AppendsFilesAndStopsAtTheBadLine)
{
    replay::Trace t;
    std::string error;
    ASSERT_TRUE(replay::parse_trace("{\"kind\":\"request\",\"script\":\"/a.php\"}\n", "one", t, error));
    EXPECT_FALSE(replay::parse_trace("{\"kind\":\"request\",\"script\":\"/b.php\"}\n"
                                     "{\"kind\":\"call\",\"function\":\"f\",\"params\":\"x\"}\n"
                                     "{\"kind\":\"request\",\"script\":\"/c.php\"}\n",
                                     "two", t, error));
    // The number counts lines within the text being parsed, not across the trace.
    EXPECT_EQ(error, "two:2: \"params\" must be an array of strings");
    ASSERT_EQ(t.records.size(), 2u);
    EXPECT_EQ(t.records[1].file, 1);
    EXPECT_EQ(t.records[1].script, "/b.php");
}

TEST(TraceReader, RefusesOutOfRangeNumbersAndEmptyNames)
{
    // 4294967296 is 2^32, which would become 0 if cut to 32 bits. A server name holding "=" would
    // make the joined NAME=value ambiguous. "function" is refused on a request, although the
    // unknown "note" in the first test passes. The last list has 17 keys, one more than the
    // longest list accepted below.
    const char *lines[] = {
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"key\":4294967296}",
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"level\":1.5}",
        "{\"kind\":\"request\",\"script\":\"\"}",
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"server\":{\"A=B\":\"c\"}}",
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"log\":1}",
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"function\":\"eval\"}",
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"key\":[]}",
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"key\":[1,\"2\"]}",
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"key\":[1,4294967296]}",
        "{\"kind\":\"request\",\"script\":\"/a.php\",\"key\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]}",
    };
    for (const char *line : lines) {
        // A fresh trace for each line, so that an empty record list shows this line added nothing.
        replay::Trace t;
        std::string error;
        EXPECT_FALSE(replay::parse_trace(line, "x", t, error)) << line;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(error.rfind("x:1: ", 0), 0u) << error;
        EXPECT_TRUE(t.records.empty());
    }
}

// A request may name its group keys as a list, tried in order; the single key stays unset.
TEST(TraceReader, KeepsAListOfGroupKeys)
{
    replay::Trace t;
    std::string error;
    ASSERT_TRUE(replay::parse_trace("{\"kind\":\"request\",\"script\":\"/a.php\",\"key\":[3,-1,0,3]}\n"
                                    "{\"kind\":\"request\",\"script\":\"/a.php\",\"key\":[1,2,3,4,5,6,7,8,9,10,11,"
                                    "12,13,14,15,16]}\n",
                                    "k", t, error))
        << error;
    ASSERT_EQ(t.records.size(), 2u);
    EXPECT_EQ(t.records[0].keys, (std::vector<int>{3, -1, 0, 3}));
    // An explicit "key":-1, as in the first test, reads the same, so this field alone does not
    // tell whether a key was given.
    EXPECT_EQ(t.records[0].key, -1);
    EXPECT_EQ(t.records[1].keys.size(), 16u);
}

}  // namespace

namespace {

// Texts given in base64 come back byte for byte, wherever a text may stand.
TEST(TraceReader, Base64TextsAreBytes)
{
    struct Row {
        const char *b64;
        // A std::string, since one row contains a NUL byte.
        std::string bytes;
    };
    // The rows cover no bytes, padding, an inner NUL, bytes that are not valid UTF-8, and the
    // symbols "+" and "/". For "+/+/" the values 62, 63, 62, 63 give 24 bits, which are fb ff bf.
    const Row rows[] = {
        {"", ""},
        {"/w==", "\xff"},
        {"YQBi/w==", std::string("a\0b\xff", 4)},
        {"gICA", "\x80\x80\x80"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.b64);
        replay::Trace t;
        std::string error;
        // The same object stands as a server value and as a parameter, there beside a plain
        // string, so both forms may mix in one array.
        std::string b = std::string("{\"base64\":\"") + r.b64 + "\"}";
        std::string text = "{\"kind\":\"request\",\"script\":{\"base64\":\"L2EucGhw\"},\"server\":{\"REQUEST_URI\":" + b +
                           "}}\n{\"kind\":\"call\",\"function\":\"eval\",\"params\":[" + b + ",\"x\"]}\n";
        ASSERT_TRUE(replay::parse_trace(text, "t", t, error)) << error;
        EXPECT_EQ(t.records[0].script, "/a.php");
        EXPECT_EQ(t.records[0].server, std::vector<std::string>{"REQUEST_URI=" + r.bytes});
        EXPECT_EQ(t.records[1].params, (std::vector<std::string>{r.bytes, "x"}));
    }
}

}  // namespace
