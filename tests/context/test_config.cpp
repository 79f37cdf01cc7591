// The internal configuration file, the guarded environment lookup and the test mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "test_support.h"
#include "zarn/context.h"

namespace {

using Config = std::map<std::string, std::string>;

// Every key of the loaded configuration with its value, read through the map's iteration
// (so keys the lookups would not ask for show up too) and cross-checked by lookup.
Config loaded_config()
{
    Config out;
    map_iter it = map_iter_();
    while (const char *key = map_next_(&internal_config, &it)) {
        const char *value = static_cast<const char *>(map_value_(&it));
        out[key] = value ? value : "<null>";
        EXPECT_EQ(zarn_get_config_key(key), value) << "lookup of " << key;
    }
    return out;
}

class ConfigTest : public ::testing::Test {
protected:
    void TearDown() override { zarn_free_internal_config(); }
    int read(const std::string &content, const std::string &name = "zarn.conf")
    {
        std::string p = dir / name;
        zt::write_file(p, content);
        return zarn_read_internal_config(p.c_str());
    }
    zt::TempDir dir;
};

struct ConfigCase {
    const char *name;
    std::string content;
    Config expected;
};

const std::string kLongKey(29997, 'k');

const ConfigCase kConfigCases[] = {
    {"last line of a key wins, value keeps later '='", "a=1\na = 2\nb=x=y\n", {{"a", "2"}, {"b", "x=y"}}},
    {"line without '=' is skipped", "no equals here\nc=3\n", {{"c", "3"}}},
    {"line starting with '=' gives the empty key", "= v\n", {{"", "v"}}},
    {"number sign is part of the key", "#k=1\n# x = y\n", {{"#k", "1"}, {"# x", "y"}}},
    {"blank and white-space lines", "\n\n  \t \nk=v", {{"k", "v"}}},
    {"white space around key and value trimmed", " k \t=\t v w \r\n", {{"k", "v w"}}},
    {"empty value", "k=\nj =  \n", {{"k", ""}, {"j", ""}}},
    {"longer then shorter value for one key", "a=1\na=a much longer value\na=s\n", {{"a", "s"}}},
    {"empty file", "", {}},
    {"last line without newline", "x=1\ny=2", {{"x", "1"}, {"y", "2"}}},
    {"'=' after the newline belongs to the next line", "key\n=v\n", {{"", "v"}}},
    // 29997 + "=v" is 29999 characters: one piece, then the newline alone is skipped.
    {"line of 29999 characters is one line", kLongKey + "=v\n", {{kLongKey, "v"}}},
    // Two characters more: the first 29999 (no '=') are one piece, "=vv" the next.
    {"longer line is read in pieces", kLongKey + "kk=vv\n", {{"", "vv"}}},
    {"piece boundary right after '='", kLongKey + "k=" + "value\n", {{kLongKey + "k", ""}}},
};

TEST_F(ConfigTest, Lines)
{
    for (const ConfigCase &c : kConfigCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.content), 0);
        EXPECT_EQ(loaded_config(), c.expected);
    }
}

TEST_F(ConfigTest, SecondReadReplacesTheFirst)
{
    ASSERT_EQ(read("a=1\nb=2\n", "first.conf"), 0);
    ASSERT_STREQ(zarn_get_config_key("a"), "1");
    ASSERT_EQ(read("c=3\nb=22\n", "second.conf"), 0);
    EXPECT_EQ(loaded_config(), (Config{{"b", "22"}, {"c", "3"}}));
    EXPECT_EQ(zarn_get_config_key("a"), nullptr);
}

TEST_F(ConfigTest, UnreadableFileLeavesAnEmptyConfiguration)
{
    ASSERT_EQ(read("a=1\n"), 0);
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"missing file", dir / "missing.conf"},
        {"directory", dir.path()},
        // Devices and FIFOs are not read: /dev/zero never ends a line and a FIFO without
        // a writer would block the open, either one hanging PHP at start.
        {"endless device", "/dev/zero"},
        {"FIFO without a writer", dir / "fifo.conf"},
        {"symlink to a device", dir / "zero.conf"},
    };
    ASSERT_EQ(mkfifo((dir / "fifo.conf").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero.conf").c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read("a=1\n"), 0);
        EXPECT_EQ(zarn_read_internal_config(c.path.c_str()), 0);
        EXPECT_TRUE(loaded_config().empty());
        EXPECT_EQ(zarn_get_config_key("a"), nullptr);
    }
    ASSERT_EQ(read("a=1\n"), 0);
    EXPECT_EQ(zarn_read_internal_config(nullptr), 0);
    EXPECT_TRUE(loaded_config().empty());
}

// A symlink to a regular file is read as that file: only the kind of the file counts.
TEST_F(ConfigTest, SymlinkToARegularFileIsRead)
{
    zt::write_file(dir / "real.conf", "k = v\n");
    ASSERT_EQ(symlink("real.conf", (dir / "link.conf").c_str()), 0);
    EXPECT_EQ(zarn_read_internal_config((dir / "link.conf").c_str()), 0);
    EXPECT_EQ(loaded_config(), (Config{{"k", "v"}}));
}

TEST_F(ConfigTest, FreeEmptiesAndCanRepeat)
{
    ASSERT_EQ(read("a=1\n"), 0);
    zarn_free_internal_config();
    EXPECT_EQ(zarn_get_config_key("a"), nullptr);
    EXPECT_TRUE(loaded_config().empty());
    zarn_free_internal_config();
    EXPECT_EQ(zarn_get_config_key(nullptr), nullptr);
    ASSERT_EQ(read("a=2\n"), 0);
    EXPECT_STREQ(zarn_get_config_key("a"), "2");
}

TEST_F(ConfigTest, ManyKeys)
{
    std::string content;
    Config expected;
    for (int i = 0; i < 3000; i++) {
        content += "key" + std::to_string(i) + " = value " + std::to_string(i * 7) + "\n";
        expected["key" + std::to_string(i)] = "value " + std::to_string(i * 7);
    }
    ASSERT_EQ(read(content), 0);
    EXPECT_EQ(loaded_config(), expected);
}

// ---- zarn_getenv ---------------------------------------------------------------------------

struct EnvCase {
    const char *name;
    const char *value;          // null: unset
    const char *default_value;  // may be null
    const char *expected;       // null: null result
};

const EnvCase kEnvCases[] = {
    {"plain value", "abc-1_Z", "dflt", "abc-1_Z"},
    {"plain value, null default", "abc-1_Z", nullptr, "abc-1_Z"},
    {"slash falls back", "a/b", "dflt", "dflt"},
    {"space falls back", "a b", "dflt", "dflt"},
    {"dot falls back", "1.2", "dflt", "dflt"},
    {"byte above 127 falls back", "caf\xc3\xa9", "dflt", "dflt"},
    {"shell syntax falls back", "$(id)", "dflt", "dflt"},
    {"rejected value, null default", "a/b", nullptr, nullptr},
    {"rejected value, empty default", "a;b", "", nullptr},
    {"empty value falls back", "", "dflt", "dflt"},
    {"unset falls back", nullptr, "dflt", "dflt"},
    {"default is not checked", nullptr, "any/thing here", "any/thing here"},
    {"unset, null default", nullptr, nullptr, nullptr},
    {"unset, empty default", nullptr, "", nullptr},
};

TEST(Getenv, Values)
{
    const char *var = "ZARN_CONTEXT_TEST_VAR";
    for (const EnvCase &c : kEnvCases) {
        SCOPED_TRACE(c.name);
        if (c.value)
            ASSERT_EQ(setenv(var, c.value, 1), 0);
        else
            ASSERT_EQ(unsetenv(var), 0);
        char *got = zarn_getenv(var, c.default_value);
        if (!c.expected) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.expected);
            EXPECT_NE(got, c.default_value) << "a copy, not the default itself";
            EXPECT_NE(got, getenv(var)) << "a copy, not the environment's text";
        }
        free(got);
    }
    unsetenv(var);
}

TEST(Getenv, NoName)
{
    setenv("ZARN_CONTEXT_TEST_VAR", "x", 1);
    EXPECT_EQ(zarn_getenv(nullptr, "dflt"), nullptr);
    EXPECT_EQ(zarn_getenv("", "dflt"), nullptr);
    unsetenv("ZARN_CONTEXT_TEST_VAR");
}

TEST(TestMode, AlwaysOff)
{
    EXPECT_EQ(zarn_is_test_env_enabled(), 0);
    zarn_check_test_enabled();
    EXPECT_EQ(zarn_is_test_env_enabled(), 0);
}

// A process that has set nothing: empty queue that takes a first add, no current file, no
// marks directory, test mode off, empty buffers and configuration.
TEST(FreshProcess, StartingState)
{
    zt::RunResult r = zt::run({CONTEXT_FRESH_PROBE});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "queue_len=0\n"
              "queue=[]\n"
              "queue_upper=[]\n"
              "queue_added=[x|x|]\n"
              "fname=[] len=0 source=0 item=0\n"
              "malware_fd=-1 dir=0\n"
              "test_env=0\n"
              "prepared=0 fixed=0\n"
              "config_a=0\n");
}

}  // namespace
