// The event log: what one line holds, how any bytes become valid JSON, how fields are cut,
// and how the file is treated (mode, symlinks, other files, failures, many writers).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "events_support.h"
#include "zarn/context.h"
#include "zarn/environment.h"
#include "zarn/events.h"
#include "zarn/params.h"

namespace {

using nlohmann::json;

// A filled-in hit that tests copy and then change field by field. Its texts are string literals,
// so the pointers stay good in each copy. The longest text here is 24 bytes, which fits the limits
// of 64 and 256 used below but not the limit of 16.
zarn_event hit_event()
{
    zarn_event ev;
    // Zeroing first leaves the params slots past the second, and any field not set below, null or
    // 0 rather than stack garbage.
    memset(&ev, 0, sizeof ev);
    ev.kind = ZARN_EVENT_HIT;
    // Microseconds since the Unix epoch: 1797000000 seconds is 2026-12-11 14:40:00 UTC, and the
    // last six digits, 123456, are the fraction the test expects after the point.
    ev.time_usec = 1797000000123456LL;
    ev.method = "POST";
    ev.uri = "/wp-admin/upload.php?x=1";
    ev.server_name = "site.example";
    ev.remote_addr = "203.0.113.7";
    ev.script = "/var/www/site/upload.php";
    ev.function = "move_uploaded_file";
    ev.rule_id = 10001;
    ev.message = "PHP upload";
    ev.recognizer = "Common recognizer";
    ev.action = "blocked";
    ev.rule_source = "pd";
    ev.signature = -5;
    ev.param_count = 2;
    ev.params[0] = "/tmp/phpA1";
    // Params carry their own length and so may hold NUL bytes; the count leaves out the literal's
    // terminator.
    ev.param_lens[0] = 10;
    ev.params[1] = "shell.php";
    ev.param_lens[1] = 9;
    return ev;
}

TEST(EventLog, OneLineHoldsEveryField)
{
    zt::TempDir dir;
    std::string path = dir / "events.jsonl";
    zarn_event_log *log = zarn_event_log_open(path.c_str(), 256);
    ASSERT_NE(log, nullptr);
    zarn_event ev = hit_event();
    ASSERT_EQ(zarn_event_log_write(log, &ev), 0);
    // The same struct is written again, so whatever is not reset here keeps its value from the
    // hit.
    ev.kind = ZARN_EVENT_REQUEST;
    ev.function = nullptr;
    ev.rule_id = 0;
    // Null texts have to come out as JSON null, not as empty strings or missing keys.
    ev.message = ev.recognizer = ev.action = nullptr;
    // The two params pointers are still set; the count alone decides that the array is empty.
    ev.param_count = 0;
    ASSERT_EQ(zarn_event_log_write(log, &ev), 0);
    zarn_event_log_close(log);

    auto lines = evt::lines_of(path);
    // Fatal, because lines[0] and lines[1] are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    json hit = evt::parse(lines[0]);
    ASSERT_FALSE(hit.is_discarded()) << lines[0];
    EXPECT_EQ(hit["time"], "2026-12-11T14:40:00.123456Z");
    EXPECT_EQ(hit["event"], "hit");
    EXPECT_EQ(hit["pid"], (int)getpid());
    EXPECT_EQ(hit["method"], "POST");
    EXPECT_EQ(hit["uri"], "/wp-admin/upload.php?x=1");
    EXPECT_EQ(hit["server_name"], "site.example");
    EXPECT_EQ(hit["remote_addr"], "203.0.113.7");
    EXPECT_EQ(hit["script"], "/var/www/site/upload.php");
    EXPECT_EQ(hit["function"], "move_uploaded_file");
    EXPECT_EQ(hit["rule_id"], 10001);
    EXPECT_EQ(hit["message"], "PHP upload");
    EXPECT_EQ(hit["recognizer"], "Common recognizer");
    EXPECT_EQ(hit["action"], "blocked");
    EXPECT_EQ(hit["rule_source"], "pd");
    EXPECT_EQ(hit["signature"], -5);
    EXPECT_EQ(hit["params"], json::array({"/tmp/phpA1", "shell.php"}));
    EXPECT_EQ(hit["cut"], false);
    json req = evt::parse(lines[1]);
    ASSERT_FALSE(req.is_discarded()) << lines[1];
    EXPECT_EQ(req["event"], "request");
    EXPECT_TRUE(req["function"].is_null());
    EXPECT_TRUE(req["action"].is_null());
    EXPECT_EQ(req["params"], json::array());
}

// Any bytes in any field give a line that a strict parser reads, and the text it reads back.
TEST(EventLog, AnyBytesBecomeValidJson)
{
    struct Row {
        const char *name;
        // A std::string, so that a row can hold a NUL; such rows give the length explicitly, since
        // a plain literal would end at the NUL.
        std::string in;
        std::string out;  // what the parser gives back (UTF-8)
        bool cut;
    };
    // Valid UTF-8 passes unchanged, while each byte outside a valid sequence becomes the code
    // point of the same number: 0xff turns into U+00FF, which reads back as c3 bf. The cutting
    // rows are built around a limit of 16: 15 x's plus a three-byte sequence would make 18, so the
    // whole sequence goes, while 13 plus 3 is exactly 16 and only the y is lost. The literal with
    // 0xff is split because a following b would be read as part of the hex escape.
    const Row rows[] = {
        {"plain", "abc", "abc", false},
        {"quote and backslash", "a\"b\\c", "a\"b\\c", false},
        {"controls", std::string("\n\r\t\x01\x1f\x7f", 6), std::string("\n\r\t\x01\x1f\x7f", 6), false},
        {"NUL inside", std::string("a\0b", 3), std::string("a\0b", 3), false},
        {"UTF-8 two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", false},
        {"stray high byte", "a\xff" "b", "a\xc3\xbf" "b", false},
        {"lone continuation byte", "\x80", "\xc2\x80", false},
        {"overlong slash", "\xc0\xaf", "\xc3\x80\xc2\xaf", false},
        {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80", false},
        {"sequence cut short at the end", "ab\xe2\x82", "ab\xc3\xa2\xc2\x82", false},
        {"cut at 16 bytes", std::string(40, 'x'), std::string(16, 'x'), true},
        {"cut before a sequence that would not fit", std::string(15, 'x') + "\xe2\x82\xac", std::string(15, 'x'), true},
        {"cut after a sequence that fits", std::string(13, 'x') + "\xe2\x82\xac" "y", std::string(13, 'x') + "\xe2\x82\xac", true},
        {"sixteen bytes exactly", std::string(16, 'q'), std::string(16, 'q'), false},
    };
    zt::TempDir dir;
    std::string path = dir / "events.jsonl";
    // The limit of 16 bytes per text that the cutting rows count on; changing it means changing
    // those rows.
    zarn_event_log *log = zarn_event_log_open(path.c_str(), 16);
    ASSERT_NE(log, nullptr);
    for (const Row &r : rows) {
        zarn_event ev = hit_event();
        ev.uri = r.in.c_str();  // a text field up to its NUL
        ev.params[0] = r.in.data();
        // The full size, so the param shows what happens to bytes after a NUL, which uri cannot.
        ev.param_lens[0] = r.in.size();
        ev.param_count = 1;
        // Every other field within the limit, so that "cut" is this row's.
        ev.message = "short";
        // The texts kept from hit_event(), method, remote_addr, action and rule_source, already
        // fit; the longest is the 11-byte address.
        ev.script = "/s.php";
        ev.function = "fopen";
        ev.recognizer = "Common";
        ev.server_name = "h";
        ASSERT_EQ(zarn_event_log_write(log, &ev), 0) << r.name;
    }
    zarn_event_log_close(log);
    auto lines = evt::lines_of(path);
    // One line per row lets index i pair the two below. It would also fail if the newline in the
    // controls row were written raw, as that would split its line.
    ASSERT_EQ(lines.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < lines.size(); i++) {
        const Row &r = rows[i];
        json j = evt::parse(lines[i]);
        ASSERT_FALSE(j.is_discarded()) << r.name << ": " << lines[i];
        EXPECT_EQ(j["params"][0].get<std::string>(), r.out) << r.name;
        // Without a NUL, find gives npos and substr returns the whole text. For the NUL row it
        // gives "a", which differs from the input, so uri is not compared there.
        std::string uri_in = r.in.substr(0, r.in.find('\0'));
        if (uri_in == r.in) {
            EXPECT_EQ(j["uri"].get<std::string>(), r.out) << r.name;
        }
        // In the NUL row uri ends early at its terminator, and that does not count as a cut.
        EXPECT_EQ(j["cut"].get<bool>(), r.cut) << r.name;
        EXPECT_EQ(lines[i].find('\0'), std::string::npos) << r.name << ": a raw NUL in the line";
    }
}

// One way the log's path can look before the first write, and whether events should get through to
// it.
struct FileCase {
    const char *name;
    // Prepares the directory; returns the path given to the log.
    std::string (*prepare)(const std::string &dir);
    bool written;  // the event reaches the path
};

// Creates nothing, so the log has to make the file itself, which is what the mode check needs.
std::string plain_path(const std::string &dir) { return dir + "/events.jsonl"; }
std::string missing_dir(const std::string &dir) { return dir + "/no/such/dir/events.jsonl"; }
// The link's target has known content, so that a write through the link would show up in it.
// EXPECT is used in these helpers because a fatal gtest assertion can only stand in a function
// returning void.
std::string symlink_to_victim(const std::string &dir)
{
    zt::write_file(dir + "/victim", "precious\n");
    EXPECT_EQ(symlink((dir + "/victim").c_str(), (dir + "/events.jsonl").c_str()), 0);
    return dir + "/events.jsonl";
}
// Here the target does not exist. If the log followed the link and created it, the victim check at
// the end of the test would find a file without the expected text.
std::string dangling_symlink(const std::string &dir)
{
    EXPECT_EQ(symlink((dir + "/victim").c_str(), (dir + "/events.jsonl").c_str()), 0);
    return dir + "/events.jsonl";
}
// Nobody reads this FIFO, so a plain blocking open for writing would hang the test instead of
// failing.
std::string fifo(const std::string &dir)
{
    EXPECT_EQ(mkfifo((dir + "/events.jsonl").c_str(), 0600), 0);
    return dir + "/events.jsonl";
}
std::string directory(const std::string &dir)
{
    zt::make_dirs(dir + "/events.jsonl");
    return dir + "/events.jsonl";
}
// The earlier line ends in a newline, so the two appended events make three lines in all.
std::string existing_file(const std::string &dir)
{
    zt::write_file(dir + "/events.jsonl", "{\"earlier\":1}\n");
    return dir + "/events.jsonl";
}

// Where the log may and may not write, and that a refused or failing file costs the event
// only: the result says so once, and the next events are lost silently until one gets through.
TEST(EventLog, FileCare)
{
    const FileCase cases[] = {
        {"new file", plain_path, true},
        {"existing file appended to", existing_file, true},
        {"missing directory", missing_dir, false},
        {"symlink to another file", symlink_to_victim, false},
        {"dangling symlink", dangling_symlink, false},
        {"FIFO (would block)", fifo, false},
        {"directory", directory, false},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        zt::TempDir dir;
        std::string path = c.prepare(dir.path());
        // With no umask, the mode of a new file is exactly the one the log asks for; a strict
        // umask could hide a request for wider rights. The old value returns only after both
        // writes, since the file may be created as late as the first of them.
        mode_t old = umask(0);
        zarn_event_log *log = zarn_event_log_open(path.c_str(), 64);
        // Opening succeeds even for a path that cannot be used; the trouble shows in the result of
        // the write.
        ASSERT_NE(log, nullptr);
        zarn_event ev = hit_event();
        // Initializers in one declaration run from left to right, so first really is the earlier
        // write.
        int first = zarn_event_log_write(log, &ev), second = zarn_event_log_write(log, &ev);
        umask(old);
        if (c.written) {
            EXPECT_EQ(first, 0);
            EXPECT_EQ(second, 0);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            // The existing file got its mode from the test helper, so only a file made by the log
            // is checked.
            if (std::string(c.name) == "new file") {
                EXPECT_EQ(st.st_mode & 07777, 0600u) << "created 0600 whatever the umask";
            }
            auto lines = evt::lines_of(path);
            // Two lines for the new file, three for the one that already had a line. Fatal,
            // because back() on an empty vector is undefined.
            ASSERT_GE(lines.size(), 2u);
            EXPECT_FALSE(evt::parse(lines.back()).is_discarded());
            EXPECT_EQ(zarn_event_log_lost(log), 0u);
        } else {
            EXPECT_EQ(first, 1) << "the first failure is for the caller to report";
            EXPECT_EQ(second, -1) << "a repeated failure is not";
            EXPECT_NE(std::string(zarn_event_log_error(log)).find(path), std::string::npos)
                << "the message names the file: " << zarn_event_log_error(log);
            // Both failed writes count, including the one that was not reported.
            EXPECT_EQ(zarn_event_log_lost(log), 2u);
        }
        zarn_event_log_close(log);
        // The file is there in the symlink case, and in the dangling one only if the log wrongly
        // made it.
        if (zt::file_exists(dir / "victim")) {
            EXPECT_EQ(zt::read_file(dir / "victim"), "precious\n");
        }
    }
}

// A directory that appears later: the log starts writing, and a new failure is reported again.
TEST(EventLog, RecoversWhenTheDirectoryAppears)
{
    zt::TempDir dir;
    std::string path = dir / "later/events.jsonl";
    zarn_event_log *log = zarn_event_log_open(path.c_str(), 64);
    zarn_event ev = hit_event();
    EXPECT_EQ(zarn_event_log_write(log, &ev), 1);
    zt::make_dirs(dir / "later");
    // The same handle now succeeds, so the log must try the path again on a later write, not just
    // once.
    EXPECT_EQ(zarn_event_log_write(log, &ev), 0);
    // The event that failed earlier is gone, not queued for later.
    EXPECT_EQ(evt::lines_of(path).size(), 1u);
    zarn_event_log_close(log);
}

// A full disk, made by a file size limit in a child: the line that stops short is ended by
// the next line that gets through, so every whole event stays a line of its own.
TEST(EventLog, FullDiskLosesOnlyTheEvent)
{
    zt::TempDir dir;
    std::string path = dir / "events.jsonl";
    // The size limit and the ignored signal belong to the process, so a child keeps them away from
    // the other tests.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Going over the limit raises SIGXFSZ, which kills the process by default; when ignored,
        // the write fails with an error the log can handle.
        signal(SIGXFSZ, SIG_IGN);
        zarn_event_log *log = zarn_event_log_open(path.c_str(), 256);
        zarn_event ev = hit_event();
        int ok = zarn_event_log_write(log, &ev) == 0;
        struct stat st;
        // The size after one whole line, from which the limit is worked out.
        stat(path.c_str(), &st);
        struct rlimit lim;
        getrlimit(RLIMIT_FSIZE, &lim);
        struct rlimit small = lim;
        // Just 40 bytes of the second line fit. Only the soft limit is lowered, so the child may
        // raise it again afterwards.
        small.rlim_cur = (rlim_t)st.st_size + 40;  // part of the next line fits
        setrlimit(RLIMIT_FSIZE, &small);
        ok = ok && zarn_event_log_write(log, &ev) == 1;   // stops short: reported
        ok = ok && zarn_event_log_write(log, &ev) == -1;  // nothing fits: already reported
        setrlimit(RLIMIT_FSIZE, &lim);
        ok = ok && zarn_event_log_write(log, &ev) == 0;
        ok = ok && zarn_event_log_lost(log) == 2;
        zarn_event_log_close(log);
        // Leaves without running the exit handlers and buffers inherited from the test program.
        // The exit code carries the verdict, since a gtest failure recorded in the child would not
        // reach the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the results of the writes";
    auto lines = evt::lines_of(path);
    // A whole line, the torn one and another whole one; the write made at the limit left nothing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(evt::parse(lines[0]).is_discarded());
    EXPECT_TRUE(evt::parse(lines[1]).is_discarded()) << "the torn line: " << lines[1];
    // Exactly the bytes that fitted under the limit, so the next write added a newline and nothing
    // else to the torn line.
    EXPECT_EQ(lines[1].size(), 40u);
    EXPECT_FALSE(evt::parse(lines[2]).is_discarded());
}

// Many processes writing long lines at once: every line whole, none lost.
TEST(EventLog, WorkersLinesNeverInterleave)
{
    zt::TempDir dir;
    std::string path = dir / "events.jsonl";
    constexpr int kWorkers = 8, kEvents = 100;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWorkers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The limit is well above the 2000 bytes of a param, so nothing is cut and the lines
            // stay long.
            zarn_event_log *log = zarn_event_log_open(path.c_str(), 8192);
            // Each worker has its own letter, from a to h, so text from another one would stand
            // out.
            std::string big(2000, (char)('a' + w));
            zarn_event ev = hit_event();
            // Ten params of 2000 bytes give lines of over 20000 bytes; all ten point to the same
            // string, which outlives the writes.
            for (int i = 0; i < 10; i++) {
                ev.params[i] = big.data();
                ev.param_lens[i] = big.size();
            }
            ev.param_count = 10;
            int bad = 0;
            for (int i = 0; i < kEvents; i++) {
                // Worker and event in one number: worker 3, event 7 gives 300007, and dividing by
                // 100000 gives 3 back. This holds while kEvents stays below 100000.
                ev.rule_id = w * 100000 + i;
                bad += zarn_event_log_write(log, &ev) != 0;
            }
            zarn_event_log_close(log);
            _exit(bad ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // An unfinished tail is kept too, so that it would upset the count or fail to parse rather
    // than go unseen.
    auto lines = evt::lines_of(path, true);
    ASSERT_EQ(lines.size(), (size_t)kWorkers * kEvents);
    std::vector<int> per_worker(kWorkers);
    for (const std::string &l : lines) {
        json j = evt::parse(l);
        ASSERT_FALSE(j.is_discarded()) << l.substr(0, 200);
        int id = j["rule_id"].get<int>();
        int w = id / 100000;
        // Guards the index into per_worker, should a damaged line give a strange rule_id.
        ASSERT_TRUE(w >= 0 && w < kWorkers);
        EXPECT_EQ(j["params"][9].get<std::string>(), std::string(2000, (char)('a' + w)));
        per_worker[w]++;
    }
    for (int w = 0; w < kWorkers; w++)
        EXPECT_EQ(per_worker[w], kEvents) << "worker " << w;
}

// Filled from the library's own state: the saved server variables, the current script, the
// captured parameters.
TEST(EventLog, FilledFromTheRequest)
{
    // This state belongs to the whole process, so the test sets it up from nothing and clears it
    // at the end.
    zarn_init_global_server_no_env();
    for (const char *v : {"REQUEST_METHOD=GET", "REQUEST_URI=/index.php?q=%27", "SERVER_NAME=shop.example",
                          "REMOTE_ADDR=198.51.100.4", "HTTP_HOST=ignored.example"})
        zarn_add_value_to_global_server(v, (int)strlen(v));
    zarn_set_cur_php_fname("/var/www/shop/index.php", nullptr, 1);
    // Drops params left by earlier code, or the count of two below would be off.
    zarn_free_func_params_new();
    zarn_add_func_param_new("first", 5, nullptr);
    zarn_add_func_param_new("second value", 12, nullptr);
    check_result r;
    memset(&r, 0, sizeof r);
    r.verdict = 1;
    r.rule_id = 4242;
    r.message = "the message";
    r.recognizer = "Common recognizer";
    // Left uninitialised: zarn_event_fill has to set each field read below.
    zarn_event ev;
    zarn_event_fill(&ev, ZARN_EVENT_HIT, &r, "eval", "logged");
    EXPECT_STREQ(ev.method, "GET");
    EXPECT_STREQ(ev.uri, "/index.php?q=%27");
    EXPECT_STREQ(ev.server_name, "shop.example");
    EXPECT_STREQ(ev.remote_addr, "198.51.100.4");
    EXPECT_STREQ(ev.script, "/var/www/shop/index.php");
    EXPECT_STREQ(ev.function, "eval");
    EXPECT_STREQ(ev.action, "logged");
    EXPECT_EQ(ev.rule_id, 4242);
    EXPECT_STREQ(ev.message, "the message");
    ASSERT_EQ(ev.param_count, 2);
    // Built from pointer and length, without relying on a terminator.
    EXPECT_EQ(std::string(ev.params[0], ev.param_lens[0]), "first");
    EXPECT_EQ(std::string(ev.params[1], ev.param_lens[1]), "second value");
    // The two captured params are still there, so the zero count comes from the event kind; the
    // null result gives rule_id 0.
    zarn_event_fill(&ev, ZARN_EVENT_REQUEST, nullptr, nullptr, nullptr);
    EXPECT_EQ(ev.param_count, 0) << "a request start has no parameters";
    EXPECT_EQ(ev.rule_id, 0);
    zarn_free_func_params_new();
    zarn_set_cur_php_fname(nullptr, nullptr, 1);
    zarn_clean_global_server();
}

}  // namespace
