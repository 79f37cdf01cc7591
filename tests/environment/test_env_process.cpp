// The snapshot in processes started with an exact environment: from the environment array
// and, with the array cleared, from the process's own environ file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string line(int index, const std::string &text)
{
    std::string stored = text.substr(0, 1024);
    int limit = (int)stored.size();
    return std::to_string(index) + " " + std::to_string(limit) + " " + std::to_string(stored.size()) + " " +
           stored + "\n";
}

std::string expected(const std::vector<std::string> &stored)
{
    std::string out;
    int index = 0;
    for (const std::string &s : stored)
        out += line(++index, s);
    return out + "count " + std::to_string(stored.size()) + " failed 0\n";
}

zt::RunResult probe(const std::string &mode, const std::vector<std::string> &env)
{
    std::vector<std::string> argv = {ZARN_ENV_PROBE, "exec", mode};
    argv.insert(argv.end(), env.begin(), env.end());
    return zt::run(argv);
}

size_t env_bytes(const std::vector<std::string> &env)
{
    size_t n = 0;
    for (const std::string &e : env)
        n += e.size() + 1;
    return n;
}

std::string pad(char c, size_t n)
{
    return std::string(n, c);
}

struct Case {
    const char *what;
    std::vector<std::string> env;
    std::vector<std::string> stored;
};

// An environment of more than total bytes, with saved entries at its start, across the
// point total and at its end.
Case beyond(const char *what, size_t total)
{
    Case c{what, {}, {}};
    c.env.push_back("HTTP_HOST=first.example");
    c.env.push_back("PATH=/usr/bin:/bin");
    c.env.push_back("PAD=" + pad('p', total - 4000));
    c.env.push_back("REQUEST_URI=/" + pad('u', 1500));  // crosses total, stored cut to 1024
    c.env.push_back("MORE=" + pad('m', 3000));
    c.env.push_back("QUERY_STRING");                    // no '='
    c.env.push_back("http_host=lower");
    c.env.push_back("SCRIPT_FILENAME=/srv/www/index.php");
    c.stored = {c.env[0], c.env[3], c.env[5], c.env[7]};
    return c;
}

std::vector<Case> cases()
{
    std::vector<Case> out = {
        {"small",
         {"HTTP_HOST=h", "HTTPS_HOST=x", "HTTP_HOSTS=x", "http_host=x", "PATH=/bin", "SERVER_PORT=8080"},
         {"HTTP_HOST=h", "SERVER_PORT=8080"}},
        {"nothing saved", {"PATH=/bin", "HOME=/"}, {}},
        {"empty environment", {}, {}},
        {"entries without '='", {"QUERY_STRING", "NOT_A_NAME", "REMOTE_ADDR"}, {"QUERY_STRING", "REMOTE_ADDR"}},
        {"empty entries", {"", "HTTP_HOST=h", ""}, {"HTTP_HOST=h"}},
        {"long entry", {"HTTP_TEST_SUITE=" + pad('t', 5000)}, {"HTTP_TEST_SUITE=" + pad('t', 5000)}},
        beyond("beyond 4096 bytes", 4096),
        beyond("beyond 8192 bytes", 8192),
        beyond("beyond 16384 bytes", 16384),
        beyond("far beyond", 100000),
    };
    // Exactly one buffer's worth: the reader must read once more to see the end.
    Case exact{"exactly 4096 bytes", {"SERVER_NAME=exact", ""}, {"SERVER_NAME=exact"}};
    exact.env[1] = "PAD=" + pad('e', 4096 - env_bytes({exact.env[0]}) - 5);
    out.push_back(exact);
    return out;
}

TEST(EnvProcess, SnapshotFromTheEnvironmentArray)
{
    for (const Case &c : cases()) {
        zt::RunResult r = probe("array", c.env);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, expected(c.stored)) << c.what;
    }
}

TEST(EnvProcess, SnapshotFromTheEnvironFileWhenTheArrayIsCleared)
{
    for (const Case &c : cases()) {
        zt::RunResult r = probe("proc", c.env);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, expected(c.stored)) << c.what << " (" << env_bytes(c.env) << " bytes)";
    }
}

TEST(EnvProcess, EnvironmentsOfTheTestedSizes)
{
    // Guards the cases above: the environments really are as large as they claim.
    std::vector<Case> all = cases();
    EXPECT_GT(env_bytes(all[6].env), 4096u);
    EXPECT_GT(env_bytes(all[7].env), 8192u);
    EXPECT_GT(env_bytes(all[8].env), 16384u);
    EXPECT_EQ(env_bytes(all.back().env), 4096u);
}

TEST(EnvProcess, TwoInitsFromTheEnvironFileKeepOneSnapshot)
{
    Case c = beyond("twice", 8192);
    zt::RunResult r = probe("proc-twice", c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected(c.stored));
}

}  // namespace
