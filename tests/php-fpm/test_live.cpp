// The extension in long-lived php-fpm workers behind nginx, both started by the test on
// 127.0.0.1: a new pack installed under load reaches every worker without a restart, with no
// failed request and no request judged by two versions; hits go to the event log; a recorded
// trace replays with the verdicts the workers gave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fastcgi.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Two evaluations of decoded text with a pause between them: both must be judged by the same
// version of the rules (10003 in A, 20003 in B).
const char kScript[] = R"php(<?php
header('Content-Type: text/plain');
function attempt($f) {
    try { $f(); return "ran"; }
    catch (ZarnBlockedError $e) { return "blocked " . $e->getCode(); }
}
$a = attempt(function () { eval(base64_decode('ZWNobyAiIjs=')); });
usleep(2000);
$b = attempt(function () { eval(base64_decode('ZWNobyAiIjs=')); });
echo "$a\n$b\n";
)php";

// Starts a program with stdout and stderr sent to the file out, and returns its pid, or -1 if fork
// fails. argv[0] must be a path, since execv doesn't search PATH; a program that can't be started
// shows as exit status 127.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::vector<std::string> &env = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        // Close-on-exec applies to this descriptor but not to the copies dup2 makes, so the
        // program inherits the file as 1 and 2 only.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the exit handlers and the stdio buffers inherited from the test process,
        // which would otherwise run or be flushed twice.
        _exit(127);
    }
    return pid;
}

// SIGQUIT asks both nginx and php-fpm for a graceful stop. After 100 waits of 50 ms, about 5 s,
// the process is killed.
void stop(pid_t pid)
{
    // A pid of -1 means that nothing was started; passed to kill, it would signal every process
    // the test may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGQUIT);
    int status;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the loop has already reaped the process, waitpid now returns -1 rather than 0, so a pid
    // no longer ours isn't killed.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// One HTTP/1.0 GET; the status code and the body, or status 0 when it failed.
struct Http {
    int status = 0;
    std::string body;
};
Http http_get(int port, const std::string &path)
{
    Http h;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return h;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each read at 10 s, so a server that hangs can't block a client thread for good.
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return h;
    }
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: live.example\r\n\r\n";
    if (write(fd, req.data(), req.size()) != (ssize_t)req.size()) {
        close(fd);
        return h;
    }
    std::string resp;
    char buf[4096];
    // With HTTP/1.0 and no keep-alive the server closes the connection after the response, so end
    // of file marks the end of the body.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        resp.append(buf, (size_t)n);
    close(fd);
    // "HTTP/1.1 200" is 12 characters long with the status code starting at offset 9; anything
    // shorter has no complete code and leaves status 0.
    if (resp.rfind("HTTP/1.", 0) != 0 || resp.size() < 12)
        return h;
    h.status = atoi(resp.c_str() + 9);
    size_t at = resp.find("\r\n\r\n");
    h.body = at == std::string::npos ? "" : resp.substr(at + 4);
    return h;
}

// Parsing without exceptions turns a malformed line into a discarded value, which callers can test
// for with is_discarded. A file that can't be opened gives an empty list.
std::vector<json> json_lines(const std::string &path)
{
    std::vector<json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(json::parse(line, nullptr, false));
    return out;
}

// Pss and Rss (kB) of the mappings of files under dir in process pid.
std::pair<long, long> mapped_kb(pid_t pid, const std::string &dir)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool ours = false;
    long pss = 0, rss = 0;
    while (std::getline(in, line)) {
        // A mapping starts with a line such as "7f12a000-7f12b000 r--p ...", followed by its
        // fields. Some field names, "AnonHugePages" for one, also begin with a hex digit, so a
        // dash within the first 17 characters is required too: an address has at most 16 digits.
        // The flag then holds for the fields up to the next mapping.
        if (!line.empty() && isxdigit((unsigned char)line[0]) && line.find('-') < 17) {
            ours = line.find(dir) != std::string::npos;
        } else if (ours && line.rfind("Pss:", 0) == 0) {
            // The colon in the prefix keeps longer names such as "Pss_Anon:" out of the sum.
            pss += atol(line.c_str() + 4);
        } else if (ours && line.rfind("Rss:", 0) == 0) {
            rss += atol(line.c_str() + 4);
        }
    }
    return {pss, rss};
}

// Finds the direct children by reading the parent pid of every numeric entry in /proc. A process
// that ends during the walk can't be read and is skipped.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    for (const std::string &name : zt::list_dir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat;
        if (!zt::read_file("/proc/" + name + "/stat", &stat))
            continue;
        // The command name stands in parentheses and may itself contain spaces or parentheses, so
        // parsing starts after the last one; the state and the parent pid follow.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        int ppid = 0;
        char state;
        if (sscanf(stat.c_str() + close_paren + 2, "%c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(atoi(name.c_str()));
    }
    return out;
}

// The workers' reload interval: 1 s, or ZARN_LIVE_RELOAD_INTERVAL for measuring another.
std::string reload_interval()
{
    const char *v = getenv("ZARN_LIVE_RELOAD_INTERVAL");
    return v && *v ? v : "1";
}

class Live : public ::testing::Test {
protected:
    // Runs after a failed start too; a server that never started still has pid -1, which stop
    // ignores. nginx goes first, so it isn't left passing requests to a pool that has gone.
    void TearDown() override
    {
        stop(nginx);
        stop(fpm);
    }

    // Pack A is the example pack (its "no code from /tmp" rule narrowed to files directly in
    // /tmp, as the pool test does); B the same with rule 10003 renumbered 20003.
    void build_packs()
    {
        std::string pack = zt::read_file(std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml");
        const std::string from = "^/(tmp|var/tmp|dev/shm)/", to = "^/(tmp|var/tmp|dev/shm)/[^/]+$";
        // The search goes on after the replacement because the new text begins with the old one;
        // from the same position it would find it again without end.
        for (size_t at = pack.find(from); at != std::string::npos; at = pack.find(from, at + to.size()))
            pack.replace(at, from.size(), to);
        std::string b = pack;
        // Both numbers have five digits, so moving on by 5 steps past the replacement.
        for (size_t at = b.find("10003"); at != std::string::npos; at = b.find("10003", at + 5))
            b.replace(at, 5, "20003");
        zt::write_file(dir / "a.yaml", pack);
        zt::write_file(dir / "b.yaml", b);
        // Each version is built into a directory of its own, from which it can be installed or
        // replayed later. The root the workers read is a separate build of A, made below.
        for (const char *v : {"a", "b"}) {
            zt::RunResult r = zt::run({ZARN_PACK, dir / (std::string(v) + ".yaml"), dir / v});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        zt::RunResult r = zt::run({ZARN_PACK, dir / "a.yaml", dir / "root"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void start()
    {
        build_packs();
        // A failed ASSERT leaves only the function it is in, so the caller has to ask whether
        // build_packs gave up; the test body does the same after start.
        if (HasFatalFailure())
            return;
        zt::write_file(dir / "www/t.php", kScript);
        fpm_port = fcgi::free_port();
        log_port = fcgi::free_port();
        // Two pools under one master. The first has four workers; pm = static keeps the same
        // processes alive, so they must take up the new pack by themselves. The second has a
        // single worker that logs instead of blocking and records its requests.
        std::string conf = "[global]\npid = " + dir / "fpm.pid" + "\nerror_log = " + dir / "fpm.log" + "\n";
        conf += "[block]\nlisten = 127.0.0.1:" + std::to_string(fpm_port) +
                "\npm = static\npm.max_children = 4\nclear_env = no\n"
                "php_admin_value[error_log] = " + dir / "block.log" + "\nphp_admin_flag[log_errors] = on\n";
        conf += "[log]\nlisten = 127.0.0.1:" + std::to_string(log_port) +
                "\npm = static\npm.max_children = 1\nclear_env = no\n"
                "php_admin_value[error_log] = " + dir / "log.log" + "\nphp_admin_flag[log_errors] = on\n"
                "php_admin_value[zarn.mode] = log\nphp_admin_value[zarn.record] = " + dir / "recorded.jsonl" +
                "\nphp_admin_value[zarn.record_every] = 1\n";
        zt::write_file(dir / "fpm.conf", conf);
        // -n ignores any php.ini on the machine, and -F keeps the master in the foreground, so
        // that the pid from spawn is the master's: stop and children_of depend on that. The -d
        // settings apply to both pools; the mode and the recording are set per pool in the
        // configuration.
        std::vector<std::string> argv = {ZARN_PHP_FPM, "-n", "-F", "-O", "-y", dir / "fpm.conf",
                                         "-d", std::string("extension=") + ZARN_PHP_EXT,
                                         "-d", "zarn.root=" + dir / "root",
                                         "-d", "zarn.reload_interval=" + reload_interval(),
                                         "-d", "zarn.event_log=" + dir / "events.jsonl"};
        if (geteuid() == 0)
            argv.push_back("-R");
        fpm = spawn(argv, dir / "fpm.stderr");
        ASSERT_TRUE(fcgi::wait_listening(fpm_port, 10000)) << zt::read_file(dir / "fpm.stderr");
        ASSERT_TRUE(fcgi::wait_listening(log_port, 10000)) << zt::read_file(dir / "fpm.stderr");

        http_port = fcgi::free_port();
        zt::make_dirs(dir / "nginx/logs");
        // Started as root, nginx would otherwise run its workers under an unprivileged account,
        // hence the user line. The temporary paths all point into the test's directory so that the
        // built-in locations aren't needed. PHP requests go to the blocking pool's port only.
        std::string ng = std::string(geteuid() == 0 ? "user root root;\n" : "") +
                         "worker_processes 2;\npid " + dir / "nginx/nginx.pid" + ";\nerror_log " +
                         dir / "nginx/error.log" + ";\nevents { worker_connections 256; }\nhttp {\n"
                         "  access_log off;\n  client_body_temp_path " + dir / "nginx/body" + ";\n"
                         "  fastcgi_temp_path " + dir / "nginx/fcgi" + ";\n  proxy_temp_path " + dir / "nginx/proxy" +
                         ";\n  uwsgi_temp_path " + dir / "nginx/uwsgi" + ";\n  scgi_temp_path " + dir / "nginx/scgi" +
                         ";\n  server {\n    listen 127.0.0.1:" + std::to_string(http_port) + ";\n    root " + dir / "www" +
                         ";\n    location ~ \\.php$ {\n      fastcgi_pass 127.0.0.1:" + std::to_string(fpm_port) + ";\n"
                         "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                         "      fastcgi_param SCRIPT_NAME $fastcgi_script_name;\n"
                         "      fastcgi_param REQUEST_URI $request_uri;\n      fastcgi_param QUERY_STRING $query_string;\n"
                         "      fastcgi_param REQUEST_METHOD $request_method;\n"
                         "      fastcgi_param SERVER_NAME $host;\n      fastcgi_param REMOTE_ADDR $remote_addr;\n"
                         "      fastcgi_param SERVER_PROTOCOL $server_protocol;\n"
                         "      fastcgi_param GATEWAY_INTERFACE CGI/1.1;\n    }\n  }\n}\n";
        zt::write_file(dir / "nginx/nginx.conf", ng);
        // "daemon off;" keeps nginx in the foreground, so the pid is that of its master and stop
        // reaches it.
        nginx = spawn({ZARN_NGINX, "-p", dir / "nginx", "-e", dir / "nginx/error.log", "-c", dir / "nginx/nginx.conf",
                       "-g", "daemon off;"},
                      dir / "nginx.stderr");
        ASSERT_TRUE(fcgi::wait_listening(http_port, 10000)) << zt::read_file(dir / "nginx.stderr");
    }

    // Talks to the logging pool directly, without nginx. The server name, address and query differ
    // from those of the load, which lets the event lines be traced back to this pool.
    fcgi::Response log_pool_get()
    {
        return fcgi::request(log_port, {{"SCRIPT_FILENAME", dir / "www/t.php"}, {"SCRIPT_NAME", "/t.php"},
                                        {"REQUEST_URI", "/t.php?from=log"}, {"REQUEST_METHOD", "GET"},
                                        {"QUERY_STRING", "from=log"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
                                        {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_NAME", "log.example"},
                                        {"REMOTE_ADDR", "192.0.2.9"}});
    }

    zt::TempDir dir;
    pid_t fpm = -1, nginx = -1;
    int fpm_port = 0, log_port = 0, http_port = 0;
};

TEST_F(Live, NewPackUnderLoadEventsAndRecordedTraffic)
{
    start();
    if (HasFatalFailure())
        return;

    // Traffic of the logging pool, recorded, before anything changes.
    for (int i = 0; i < 3; i++) {
        fcgi::Response r = log_pool_get();
        ASSERT_TRUE(r.ok) << r.error;
        // In log mode a hit doesn't stop the evaluation, so both attempts of the script report
        // "ran".
        EXPECT_NE(r.out.find("ran\nran\n"), std::string::npos) << r.out;
    }

    // Load: clients in a loop through nginx while pack B is installed.
    std::atomic<bool> done{false};
    std::atomic<long> failed{0}, mixed{0}, total{0};
    // Guards seen, which the client threads append to while the main thread reads it; the counters
    // and the stop flag are atomic instead.
    std::mutex m;
    std::vector<std::pair<Clock::time_point, std::string>> seen;  // (when answered, first line)
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; c++) {
        clients.emplace_back([&] {
            while (!done) {
                Http h = http_get(http_port, "/t.php?q=1");
                Clock::time_point at = Clock::now();
                ++total;
                size_t nl = h.body.find('\n');
                std::string first = nl == std::string::npos ? "" : h.body.substr(0, nl);
                // For the body "blocked 10003\nblocked 10003\n" first has no newline while second
                // keeps its own, hence the newline added in the comparison below.
                std::string second = nl == std::string::npos ? "" : h.body.substr(nl + 1);
                // Anything but a blocked first attempt counts as failed, including an answer of
                // "ran", which would mean a moment without rules. Such answers are not added to
                // seen.
                if (h.status != 200 || first.rfind("blocked ", 0) != 0) {
                    ++failed;
                    continue;
                }
                if (second != first + "\n")
                    ++mixed;
                std::lock_guard<std::mutex> g(m);
                seen.emplace_back(at, first);
            }
        });
    }
    // Gives the old pack time to answer some requests, which the later check for "blocked 10003"
    // events relies on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    zt::RunResult up = zt::run({ZARN_UPDATE, "--root", dir / "root", "--version", dir / "a", "--version", dir / "b",
                                "--updates", "1", "--interval-ms", "1"});
    // Taken after the command has returned, so the delays printed below count from the finished
    // installation.
    Clock::time_point installed = Clock::now();
    ASSERT_EQ(up.status, 0) << up.err;
    // Every worker has picked B up once a full round of requests after one interval gives B.
    Clock::time_point deadline = installed + std::chrono::seconds(15 + atoi(reload_interval().c_str()));
    bool all_b = false;
    while (!all_b && Clock::now() < deadline) {
        // The pause comes before the lock is taken, so the clients can go on adding answers
        // meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> g(m);
        int recent_b = 0, recent = 0;
        // Looks at the newest 40 answers, from the end backwards. Requiring recent == 40 as well
        // keeps a short list from passing.
        for (auto it = seen.rbegin(); it != seen.rend() && recent < 40; ++it, ++recent)
            recent_b += it->second == "blocked 20003";
        all_b = recent == 40 && recent_b == 40;
    }
    // Once the flag is set and the threads are joined nothing else touches seen, so it is read
    // without the lock from here on.
    done = true;
    for (std::thread &t : clients)
        t.join();
    EXPECT_TRUE(all_b) << "the workers did not all move to the new pack";
    EXPECT_EQ(failed.load(), 0) << "of " << total.load() << " requests\n" << zt::read_file(dir / "block.log");
    EXPECT_EQ(mixed.load(), 0) << "requests judged by two versions";

    // The first request answered with B after the install, and the first after which every
    // answer is B: printed for the operations figures.
    Clock::time_point first_b{}, last_a{};
    for (const auto &s : seen) {
        if (s.first < installed)
            continue;
        if (s.second == "blocked 20003" && first_b == Clock::time_point{})
            first_b = s.first;
        // Threads take the time before they get the lock, so entries may be slightly out of time
        // order; max finds the latest all the same.
        if (s.second == "blocked 10003")
            last_a = std::max(last_a, s.first);
    }
    auto ms = [&](Clock::time_point t) {
        return t == Clock::time_point{} ? 0.0 : std::chrono::duration<double, std::milli>(t - installed).count();
    };
    printf("[ figures  ] requests %ld; install -> first request judged by the new pack %.0f ms; -> last judged by the "
           "old one %.0f ms\n",
           total.load(), ms(first_b), ms(last_a));

    // The workers share the pages of the mapped rule files.
    long pss = 0, rss = 0;
    // Rss counts a shared page in full for each process, while Pss divides it among the processes
    // that map it. Four workers fully sharing 400 kB give an Rss sum of 1600 and a Pss sum of 400;
    // the check below asks only for half, so some private pages are tolerated.
    int mapping = 0;
    for (pid_t w : children_of(fpm)) {
        auto [p, r] = mapped_kb(w, dir / "root");
        pss += p;
        rss += r;
        mapping += r > 0;
    }
    printf("[ figures  ] %d workers mapping the rule files: Pss %ld kB in all, Rss %ld kB in all\n", mapping, pss, rss);
    // The master's children include the logging pool's worker, so there can be five; at least as
    // many as the blocking pool has must map the files.
    EXPECT_GE(mapping, 4);
    EXPECT_LE(pss * 2, rss) << "the mapped rule files are not shared";

    // Event lines: blocked hits of both versions from the block pool, logged hits from the
    // logging pool, each naming its request.
    std::map<std::string, int> kinds;
    for (const json &e : json_lines(dir / "events.jsonl")) {
        // Stops at a line that isn't valid JSON, such as one torn by workers writing at the same
        // time.
        ASSERT_FALSE(e.is_discarded());
        if (e["event"] != "hit")
            continue;
        // Counts by action and rule, under keys such as "blocked 20003".
        kinds[e["action"].get<std::string>() + " " + std::to_string(e["rule_id"].get<long>())]++;
        if (e["action"] == "logged") {
            EXPECT_EQ(e["server_name"], "log.example");
            EXPECT_EQ(e["remote_addr"], "192.0.2.9");
            EXPECT_EQ(e["uri"], "/t.php?from=log");
        } else {
            EXPECT_EQ(e["method"], "GET");
            EXPECT_EQ(e["uri"], "/t.php?q=1");
        }
        EXPECT_EQ(e["script"], dir / "www/t.php");
        EXPECT_EQ(e["function"], "eval");
        EXPECT_EQ(e["rule_source"], "pd");
    }
    // Three requests with two evaluations each make six, all logged before the new pack was
    // installed.
    EXPECT_EQ(kinds["logged 10003"], 6) << "two per request of the logging pool";
    EXPECT_GT(kinds["blocked 10003"], 0);
    EXPECT_GT(kinds["blocked 20003"], 0);

    // The recorded requests replay with the verdicts the logging pool gave them.
    std::vector<json> recorded = json_lines(dir / "recorded.jsonl");
    ASSERT_GE(recorded.size(), 3u);
    // Replays against the separate build of A, because the root has moved on to B by now.
    zt::RunResult replay = zt::run({ZARN_REPLAY, "--root", dir / "a", "--quiet", "--json", dir / "replayed.jsonl",
                                    dir / "recorded.jsonl"});
    ASSERT_EQ(replay.status, 0) << replay.err;
    std::vector<std::string> hits;
    for (const json &r : json_lines(dir / "replayed.jsonl"))
        if (r["verdict"] == 1)
            hits.push_back(r["function"].get<std::string>() + " " + std::to_string(r["rule"].get<long>()));
    // The same six hits are expected as the event log holds for the logging pool, with no other
    // function or rule among them.
    EXPECT_EQ(hits, std::vector<std::string>(6, "eval 10003")) << zt::read_file(dir / "recorded.jsonl");
    // Against the new pack, the comparison names what changes.
    zt::RunResult cmp = zt::run({ZARN_REPLAY, "--root", dir / "a", "--compare", dir / "b", dir / "recorded.jsonl"});
    ASSERT_EQ(cmp.status, 0) << cmp.err;
    EXPECT_NE(cmp.out.find("6 of "), std::string::npos) << cmp.out;
    EXPECT_NE(cmp.out.find("-> rule 20003"), std::string::npos) << cmp.out;
}

}  // namespace
