// The global server list: appends, inits over an environment array, the walk over
// NUL-separated data and the reader of an environment file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/context/environment.h"
#include "test_support.h"

namespace {

// Drives the server list from single appends up to snapshots of the environment array, of raw data
// and of a file, and compares what was stored as plain Entry values. The entries helper flattens a
// linked list, and numbered builds the expected result from the texts alone. Tests on the
// GlobalServer fixture share the one global list, which its tear-down empties. The EnvData and
// EnvFile tests use local lists and buffers, which they release themselves where something was
// stored.
struct Entry {
    int index;
    int limit;
    std::string text;
    bool operator==(const Entry &o) const { return index == o.index && limit == o.limit && text == o.text; }
};

// Found by the test framework when a comparison fails, so that the report shows the fields in
// readable form.
std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    return os << "{" << e.index << ", " << e.limit << ", \"" << e.text << "\"}";
}

// Walks from first along next and copies each text, so the result stays usable after the list is
// freed. A lost link shows up as a shorter vector; count is not consulted, so tests check it
// separately.
std::vector<Entry> entries(const func_params *list)
{
    std::vector<Entry> out;
    for (const func_param *e = list->first; e; e = e->next)
        out.push_back({e->index, e->limit, e->text});
    return out;
}

// Entries numbered from 1, each stored with its own length as the limit (at most 1024).
std::vector<Entry> numbered(const std::vector<std::string> &texts)
{
    std::vector<Entry> out;
    // The index comes from the size before the push, so the first entry gets 1. A text of 1513
    // characters is expected with limit 1024 and its first 1024 characters.
    for (const std::string &t : texts)
        out.push_back({(int)out.size() + 1, (int)std::min<size_t>(t.size(), 1024), t.substr(0, 1024)});
    return out;
}

// Runs f with the process's environment array replaced by texts.
template <class F>
void with_environ(const std::vector<std::string> &texts, F f)
{
    // The array needs writable strings, hence the copies. They must not be changed or resized once
    // their pointers are in env.
    std::vector<std::string> copies = texts;
    std::vector<char *> env;
    for (std::string &t : copies)
        env.push_back(t.data());
    // The null pointer ends the array; a walk over environ would otherwise run past it.
    env.push_back(nullptr);
    char **saved = environ;
    environ = env.data();
    f();
    // The replacement array dies when this function returns, so environ must not be left pointing
    // at it.
    environ = saved;
}

// Every test leaves the global list empty; its failed flag outlives the test by design.
class GlobalServer : public ::testing::Test {
protected:
    void TearDown() override { zarn_clean_global_server(); }
    const func_params *list() { return zarn_get_global_server(); }
};

// The limit records the length asked for, capped at 1024, not the length of the text: "ab" with 50
// is stored as "ab" with limit 50, and a null text with 10 becomes an empty text with limit 10.
TEST_F(GlobalServer, AppendsCopyUpToTheLengthOrTheNul)
{
    struct Case {
        const char *what;
        const char *text;
        int length;
        Entry want;
    };
    // The cases keep bare pointers into this string, so it has to outlive them.
    static const std::string big(3000, 'q');
    const std::vector<Case> cases = {
        {"null text", nullptr, 10, {1, 10, ""}},
        {"cut to the length", "abcdef", 3, {1, 3, "abc"}},
        {"length beyond the NUL", "ab", 50, {1, 50, "ab"}},
        {"zero length", "abc", 0, {1, 0, ""}},
        {"length capped at 1024", big.c_str(), 3000, {1, 1024, big.substr(0, 1024)}},
        {"exactly 1024", big.c_str(), 1024, {1, 1024, big.substr(0, 1024)}},
        {"1023", big.c_str(), 1023, {1, 1023, big.substr(0, 1023)}},
    };
    for (const Case &c : cases) {
        // Empties the list before each append, so each case is expected at index 1.
        zarn_init_global_server_no_env();
        zarn_add_value_to_global_server(c.text, c.length);
        EXPECT_EQ(entries(list()), std::vector<Entry>{c.want}) << c.what;
        EXPECT_EQ(list()->count, 1) << c.what;
    }
}

TEST_F(GlobalServer, AppendsKeepTheirOrderAndPositions)
{
    zarn_init_global_server_no_env();
    zarn_add_value_to_global_server("A=1", 3);
    zarn_add_value_to_global_server("anything at all", 8);
    zarn_add_value_to_global_server(nullptr, 0);
    EXPECT_EQ(entries(list()), (std::vector<Entry>{{1, 3, "A=1"}, {2, 8, "anything"}, {3, 0, ""}}));
    EXPECT_EQ(list()->count, 3);
    EXPECT_EQ(list()->last->index, 3);
    EXPECT_EQ(list()->last->next, nullptr);
    // An append leaves the name field null, even for text of the form "A=1".
    EXPECT_EQ(list()->first->name, nullptr);
}

TEST_F(GlobalServer, CleanAndNoEnvInitEmptyTheList)
{
    // Both functions must leave the same empty state, so one body checks them in turn.
    for (void (*empty)() : {zarn_clean_global_server, zarn_init_global_server_no_env}) {
        zarn_init_global_server_no_env();
        zarn_add_value_to_global_server("HTTP_HOST=h", 11);
        zarn_add_value_to_global_server("HTTP_HOST=i", 11);
        empty();
        EXPECT_EQ(list()->first, nullptr);
        // A stale last pointer would make the next append link to a freed entry, which is why it
        // is checked besides first.
        EXPECT_EQ(list()->last, nullptr);
        EXPECT_EQ(list()->count, 0);
        zarn_add_value_to_global_server("X", 1);
        EXPECT_EQ(entries(list()), (std::vector<Entry>{{1, 1, "X"}})) << "positions restart at 1";
    }
    zarn_clean_global_server();
    zarn_clean_global_server();
    EXPECT_EQ(list()->count, 0) << "cleaning an empty list";
}

// Entries keep the order of the array, and a repeated name is stored twice, not merged.
// "SCRIPT_URI=" is 11 characters, so 1013 more make exactly 1024, the longest text stored whole.
TEST_F(GlobalServer, InitFromTheEnvironmentArray)
{
    const std::string long_uri = "REQUEST_URI=/" + std::string(1500, 'u');
    struct Case {
        const char *what;
        std::vector<std::string> env;
        std::vector<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"saved name stored whole", {"HTTP_HOST=h"}, {"HTTP_HOST=h"}},
        {"near misses and others skipped",
         {"HTTPS_HOST=x", "HTTP_HOSTS=x", "http_host=x", "PATH=/bin", "HTTP_HOS=x", "=HTTP_HOST"},
         {}},
        {"environment order kept",
         {"PATH=/bin", "SERVER_PORT=443", "HOME=/root", "HTTP_HOST=example.org", "REQUEST_METHOD=GET",
          "QUERY_STRING=a=1&b=2"},
         {"SERVER_PORT=443", "HTTP_HOST=example.org", "REQUEST_METHOD=GET", "QUERY_STRING=a=1&b=2"}},
        {"entry without '=' whose text is a saved name", {"QUERY_STRING", "PATH"}, {"QUERY_STRING"}},
        {"entry without '=' that is no name", {"QUERY_STRINGS", "REQUEST"}, {}},
        {"empty value", {"QUERY_STRING="}, {"QUERY_STRING="}},
        {"empty entries", {"", "=", "HTTP_HOST=h"}, {"HTTP_HOST=h"}},
        {"longer than 1024 cut to 1024", {long_uri}, {long_uri}},
        {"1024 exactly", {"SCRIPT_URI=" + std::string(1013, 's')}, {"SCRIPT_URI=" + std::string(1013, 's')}},
        {"the same name twice", {"HTTP_HOST=a", "HTTP_HOST=b"}, {"HTTP_HOST=a", "HTTP_HOST=b"}},
        {"empty environment", {}, {}},
    };
    for (const Case &c : cases) {
        // The list is read after the replaced array is gone, so the snapshot must hold its own
        // copies of the texts. Nothing is cleaned between cases, so each init also has to drop the
        // previous result.
        with_environ(c.env, [] { zarn_init_global_server(); });
        EXPECT_EQ(entries(list()), numbered(c.stored)) << c.what;
        EXPECT_EQ(list()->count, (int)c.stored.size()) << c.what;
    }
}

TEST_F(GlobalServer, EveryInitFreesThePreviousSnapshot)
{
    with_environ({"HTTP_HOST=first", "SERVER_NAME=one", "REMOTE_ADDR=10.0.0.1"}, [] { zarn_init_global_server(); });
    ASSERT_EQ(list()->count, 3);
    with_environ({"PATH=/bin", "SERVER_NAME=two"}, [] { zarn_init_global_server(); });
    // One entry at index 1 shows both that the three older ones are gone and that numbering
    // restarted.
    EXPECT_EQ(entries(list()), numbered({"SERVER_NAME=two"}));
    // After an empty snapshot and after caller-filled lists as well.
    zarn_init_global_server_no_env();
    zarn_add_value_to_global_server("HTTP_HOST=mine", 14);
    with_environ({"SCRIPT_NAME=/i.php"}, [] { zarn_init_global_server(); });
    EXPECT_EQ(entries(list()), numbered({"SCRIPT_NAME=/i.php"}));
}

// A heap block of exactly the data's bytes, with nothing after them.
std::unique_ptr<char[]> exact_block(const std::string &data)
{
    // Empty data still gets a one-byte block, so the walk receives a real pointer together with
    // length 0.
    std::unique_ptr<char[]> block(new char[data.size() ? data.size() : 1]);
    memcpy(block.get(), data.data(), data.size());
    return block;
}

TEST(EnvData, WalksNulSeparatedEntries)
{
    using namespace std::string_literals;
    struct Case {
        const char *what;
        // The s suffix keeps embedded NULs, which a plain literal would lose at the first one.
        // When adding data, do not let an octal digit follow \0 directly, or it becomes part of
        // the escape.
        std::string data;
        std::vector<std::string> stored;
    };
    const std::string big = "HTTP_TEST_SUITE=" + std::string(2000, 't');
    const std::vector<Case> cases = {
        {"empty", ""s, {}},
        {"one entry with its NUL", "HTTP_HOST=h\0"s, {"HTTP_HOST=h"}},
        {"last entry without a NUL", "PATH=/bin\0HTTP_HOST=h"s, {"HTTP_HOST=h"}},
        {"no NUL at all", "SERVER_PORT=80"s, {"SERVER_PORT=80"}},
        {"data ends inside a name", "PATH=/\0HTTP_HOS"s, {}},
        {"data ends right after a bare name", "PATH=/\0QUERY_STRING"s, {"QUERY_STRING"}},
        {"empty entries between", "\0\0HTTP_HOST=h\0\0\0SERVER_NAME=s\0\0"s, {"HTTP_HOST=h", "SERVER_NAME=s"}},
        {"only NULs", "\0\0\0"s, {}},
        {"order kept, others skipped",
         "HOME=/\0REQUEST_URI=/a?b\0TERM=x\0QUERY_STRING=b\0DOCUMENT_ROOT=/srv\0"s,
         {"REQUEST_URI=/a?b", "QUERY_STRING=b", "DOCUMENT_ROOT=/srv"}},
        {"long entry cut to 1024", big + "\0"s, {big}},
        {"long last entry without a NUL", big, {big}},
        {"near misses", "HTTPS_HOST=x\0HTTP_HOSTS=x\0http_host=x\0PATH=/bin\0"s, {}},
    };
    for (const Case &c : cases) {
        // A zeroed struct is a valid empty list. It is local, so the fixture does not clean it and
        // the loop frees it.
        func_params list = {};
        auto block = exact_block(c.data);
        zarn_env_snapshot_data(&list, block.get(), c.data.size());
        EXPECT_EQ(entries(&list), numbered(c.stored)) << c.what;
        zarn_free_func_params(&list);
    }
}

// Sizes around the points where the reader's buffer grows.
const size_t kSizes[] = {0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 16383, 16384, 16385, 32768, 70001};

// Gives repeatable text that does not simply repeat every 26 bytes, because i / 13 shifts the
// pattern: offset 13 gives (91 + 1) % 26 = 14, an 'o'. A lost or doubled block therefore shows.
// Having letters alone, it adds no NUL or equals sign to padding.
std::string filler(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back((char)('a' + (i * 7 + i / 13) % 26));
    return s;
}

TEST(EnvFile, ReaderReturnsEveryByteAtEverySize)
{
    zt::TempDir dir;
    for (size_t size : kSizes) {
        std::string bytes = filler(size);
        // Puts NULs inside the data, so a reader that measured its result as a C string would
        // report too short a length.
        for (size_t i = 100; i < bytes.size(); i += 977)
            bytes[i] = '\0';
        std::string path = dir / ("environ-" + std::to_string(size));
        zt::write_file(path, bytes);
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char *data = nullptr;
        // A value that is none of the tested sizes, so the reader must set the length itself, also
        // for the empty file.
        size_t len = 12345;
        ASSERT_EQ(zarn_env_read_stream(f, &data, &len), 0) << size;
        fclose(f);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(len, size);
        // Compared as a condition, so a failure prints the size and not up to 70001 bytes.
        EXPECT_TRUE(std::string(data, len) == bytes) << size;
        // The buffer belongs to the caller on success and is released with free.
        free(data);
    }
}

TEST(EnvFile, ReaderRefusesAStreamThatFailsToRead)
{
    zt::TempDir dir;
    // A directory opens for reading but every read of it fails.
    FILE *f = fopen(dir.path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Both outputs start with values other than null and zero, so the checks below prove that a
    // failed read resets them.
    char *data = (char *)&f;
    size_t len = 1;
    EXPECT_EQ(zarn_env_read_stream(f, &data, &len), -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    fclose(f);

    func_params list = {};
    zarn_env_snapshot_file(&list, dir.path().c_str());
    EXPECT_EQ(list.count, 0);
    zarn_env_snapshot_file(&list, (dir / "missing").c_str());
    EXPECT_EQ(list.count, 0);
    // Neither an unreadable nor a missing file stores an entry or raises the failed flag.
    EXPECT_EQ(list.failed, 0);
}

TEST(EnvFile, EntriesAcrossTheGrowthPoints)
{
    zt::TempDir dir;
    for (size_t size : {4096, 8192, 16384}) {
        // Padding entries, then a saved entry that straddles the growth point, then one that
        // ends the file without a NUL.
        const std::string host = "HTTP_HOST=straddling.example";
        std::string data = "PHPE_SERVER_NAME=first";
        data.push_back('\0');
        // Sized so that the host entry starts 10 bytes before the growth point. For 4096, the
        // first entry takes 23 bytes with its NUL, the filler 4058, and "PAD=" and a NUL 5 more,
        // so the host entry begins at 4086. "HTTP_HOST=" fills the rest, and its value starts at
        // 4096.
        std::string pad = "PAD=" + filler(size - data.size() - 10 - 4 - 1);
        data += pad;
        data.push_back('\0');
        data += host;
        data.push_back('\0');
        data += "X=" + filler(size);
        data.push_back('\0');
        data += "REQUEST_METHOD=POST";
        // These two checks guard the arithmetic above: if a text is edited and the entry no longer
        // straddles the point, the test stops instead of passing for nothing.
        ASSERT_LT(data.find(host), size);
        ASSERT_GT(data.find(host) + host.size(), size);
        std::string path = dir / ("environ-" + std::to_string(size));
        zt::write_file(path, data);

        func_params list = {};
        zarn_env_snapshot_file(&list, path.c_str());
        EXPECT_EQ(entries(&list), numbered({"PHPE_SERVER_NAME=first", host, "REQUEST_METHOD=POST"})) << size;
        zarn_free_func_params(&list);
    }
}

}  // namespace
