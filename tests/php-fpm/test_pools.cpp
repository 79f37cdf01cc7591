// The extension under a real php-fpm that the test starts on 127.0.0.1: settings a pool gives
// for itself (php_value, php_admin_value) take effect in that pool's workers, or are refused
// with a warning in the pool's log; a request's own PHP_ADMIN_VALUE is refused; phpinfo()
// shows the values in force.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fastcgi.h"
#include "test_support.h"

namespace {

// The script reports what its worker really did. Each attempt prints "ran", or "blocked" with the
// exception's code. The root is printed as the word ROOT when it equals ZARN_TEST_ROOT, so the
// expected text holds no temporary path. phpinfo() output is buffered and searched as HTML table
// rows; a row that is not found prints "?" and so fails the comparison of bodies.
const char kScript[] = R"php(<?php
header('Content-Type: text/plain');
function attempt($label, $f) {
    try { $f(); echo "$label: ran\n"; }
    catch (ZarnBlockedError $e) { echo "$label: blocked ", $e->getCode(), "\n"; }
}
attempt('eval of decoded text', function () { eval(base64_decode('ZWNobyAiIjs=')); });
attempt('PHP code stored as a .php file', function () {
    $f = getenv('ZARN_TEST_OUT') . '/stored-' . getmypid() . '.php';
    file_put_contents($f, '<?php echo 1;');
    @unlink($f);
});
echo "ini zarn.mode=", ini_get('zarn.mode'), " zarn.root=", ini_get('zarn.root') === getenv('ZARN_TEST_ROOT') ? 'ROOT' : ini_get('zarn.root'), "\n";
ob_start();
phpinfo(INFO_MODULES);
$html = ob_get_clean();
foreach (['Mode', 'Groups checked', 'Level'] as $k) {
    preg_match('#<tr><td class="e">' . preg_quote($k, '#') . ' </td><td class="v">(.*?) </td></tr>#', $html, $m);
    echo "$k => ", $m[1] ?? '?', "\n";
}
)php";

// One pool's settings and the results expected of it, side by side. The name also serves as the
// section name in fpm.conf, the key in ports and the stem of the pool's log file, so it has to be
// unique within a test.
struct Pool {
    const char *name;
    std::vector<std::string> lines;  // the pool's own php_value / php_admin_value lines
    std::string body;                // what its worker answers
    std::vector<std::string> log;    // lines its log must hold
};

class FpmPools : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The guard matters: with fpm still -1, kill() would signal every process this user may
        // signal.
        if (fpm > 0) {
            kill(fpm, SIGQUIT);
            int status;
            // waitpid() gives 0 while the master still runs, so this polls for up to 100 x 50 ms =
            // 5 s and stops as soon as the child is reaped.
            for (int i = 0; i < 100 && waitpid(fpm, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // After a reap in the loop this call returns -1, not 0, and the SIGKILL is skipped.
            // Only a master that outlived the 5 s gets here with 0.
            if (waitpid(fpm, &status, WNOHANG) == 0) {
                kill(fpm, SIGKILL);
                waitpid(fpm, &status, 0);
            }
        }
    }

    // The example pack under ROOT; its "no code from /tmp" rule narrowed to files directly in
    // /tmp, so that the test's own tree under /tmp is an ordinary site.
    void build_root()
    {
        std::string pack = zt::read_file(std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml");
        const std::string from = "^/(tmp|var/tmp|dev/shm)/", to = "^/(tmp|var/tmp|dev/shm)/[^/]+$";
        // The new text begins with the old one, so the search has to go on behind the replacement;
        // from the same place it would find the same match for ever. With the new pattern
        // /tmp/a.php still matches, but /tmp/x/www/t.php does not.
        for (size_t at = pack.find(from); at != std::string::npos; at = pack.find(from, at + to.size()))
            pack.replace(at, from.size(), to);
        zt::write_file(dir / "pack.yaml", pack);
        zt::RunResult r = zt::run({ZARN_PACK, dir / "pack.yaml", dir / "root"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Builds the root and the script, writes fpm.conf, forks the master and returns once every
    // pool's port accepts connections. extra_args must be filled before the call; get() works only
    // after it.
    void start(const std::vector<Pool> &pools)
    {
        build_root();
        zt::write_file(dir / "www/t.php", kScript);
        zt::make_dirs(dir / "out");
        std::string conf = "[global]\npid = " + dir / "fpm.pid" + "\nerror_log = " + dir / "fpm.log" + "\n";
        for (const Pool &p : pools) {
            int port = fcgi::free_port();
            ports[p.name] = port;
            // One static worker per pool means that successive requests to a pool meet the same
            // process. clear_env = no lets the worker see ZARN_TEST_OUT and ZARN_TEST_ROOT, which
            // the script reads with getenv().
            conf += std::string("[") + p.name + "]\nlisten = 127.0.0.1:" + std::to_string(port) +
                    "\npm = static\npm.max_children = 1\nclear_env = no\n";
            // The pool's log first: the warnings of the settings after it go there.
            conf += "php_admin_value[error_log] = " + dir / (std::string(p.name) + ".log") + "\n";
            conf += "php_admin_flag[log_errors] = on\n";
            for (const std::string &l : p.lines)
                conf += l + "\n";
        }
        zt::write_file(dir / "fpm.conf", conf);
        // -n keeps any php.ini of the machine out. -F keeps the master in the foreground, so the
        // forked pid stays the one that TearDown() signals and waits for.
        std::vector<std::string> argv = {ZARN_PHP_FPM, "-n", "-F", "-O", "-y", dir / "fpm.conf",
                                         "-d", "extension=sockets", "-d", std::string("extension=") + ZARN_PHP_EXT,
                                         "-d", "zarn.root=" + dir / "root"};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        if (geteuid() == 0)
            argv.push_back("-R");  // workers as root: the test's tree is private to this user
        fpm = fork();
        ASSERT_GE(fpm, 0);
        if (fpm == 0) {
            // Set in the child, so that the test process keeps its own environment.
            setenv("ZARN_TEST_OUT", (dir / "out").c_str(), 1);
            setenv("ZARN_TEST_ROOT", (dir / "root").c_str(), 1);
            // The copies made by dup2() do not inherit close-on-exec: descriptors 1 and 2 stay
            // open in php-fpm while this one closes at execv().
            int out = open((dir / "fpm.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            std::vector<char *> args;
            for (std::string &a : argv)
                args.push_back(a.data());
            // execv() finds the end of the argument list by this null pointer.
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv() failed. _exit() skips the exit handlers and stream
            // flushing that belong to the parent's copy of the test program.
            _exit(127);
        }
        for (const auto &kv : ports)
            ASSERT_TRUE(fcgi::wait_listening(kv.second, 10000))
                << "pool " << kv.first << " does not listen\n" << zt::read_file(dir / "fpm.stderr");
    }

    fcgi::Response get(const std::string &pool, std::map<std::string, std::string> extra = {})
    {
        std::map<std::string, std::string> params = {
            {"SCRIPT_FILENAME", dir / "www/t.php"}, {"SCRIPT_NAME", "/t.php"}, {"REQUEST_URI", "/t.php"},
            {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}, {"SERVER_PROTOCOL", "HTTP/1.1"},
            {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_NAME", "localhost"}, {"REMOTE_ADDR", "127.0.0.1"},
        };
        // Assignment replaces a default of the same name, which is how a test asks for another
        // SCRIPT_FILENAME; new names are added.
        for (const auto &kv : extra)
            params[kv.first] = kv.second;
        return fcgi::request(ports.at(pool), params);
    }

    static std::string body(const fcgi::Response &r)
    {
        // The headers end at the first empty line, and 4 is the length of that separator: "A:
        // b\r\n\r\nhi" gives "hi". Output without a separator is returned whole, so a failure
        // message shows it.
        size_t at = r.out.find("\r\n\r\n");
        return at == std::string::npos ? r.out : r.out.substr(at + 4);
    }

    // TearDown() runs before the fixture's members are destroyed, so the server is stopped before
    // this directory goes.
    zt::TempDir dir;
    std::vector<std::string> extra_args;  // more -d settings for the master
    pid_t fpm = -1;
    std::map<std::string, int> ports;
};

// The number after "blocked" is the exception's code; for the eval it is the rule number that the
// log line of the "logging" pool names.
const char kBlocked[] = "eval of decoded text: blocked 10003\nPHP code stored as a .php file: blocked 10002\n";
const char kRan[] = "eval of decoded text: ran\nPHP code stored as a .php file: ran\n";

TEST_F(FpmPools, PoolSettingsTakeEffectOrAreRefused)
{
    // In "groups" the mode stays block, yet both attempts run, because only group 3 is checked. In
    // "wrong" ini_get() still shows the raw "Log" while phpinfo() shows the mode in force, block;
    // the refused root leaves the master's value, hence ROOT.
    const std::vector<Pool> pools = {
        {"plain", {}, std::string(kBlocked) + "ini zarn.mode=block zarn.root=ROOT\nMode => block\n"
                                              "Groups checked => every group: 1,2,3,4\nLevel => 0\n", {}},
        {"logging", {"php_admin_value[zarn.mode] = log"},
         std::string(kRan) + "ini zarn.mode=log zarn.root=ROOT\nMode => log\nGroups checked => every group: 1,2,3,4\n"
                             "Level => 0\n",
         {"zarn: logged rule 10003 (Evaluation of base64-decoded text) on eval in " + dir / "www/t.php"}},
        {"groups", {"php_value[zarn.groups] = 3", "php_admin_value[zarn.level] = 0"},
         std::string(kRan) + "ini zarn.mode=block zarn.root=ROOT\nMode => block\nGroups checked => 3\nLevel => 0\n", {}},
        {"wrong",
         {"php_admin_value[zarn.mode] = Log", "php_admin_value[zarn.root] = /nowhere", "php_admin_value[zarn.enabled] = 0"},
         std::string(kBlocked) + "ini zarn.mode=Log zarn.root=ROOT\nMode => block\nGroups checked => every group: 1,2,3,4\n"
                                 "Level => 0\n",
         {"zarn: zarn.mode=\"Log\" is not block or log; using block",
          "zarn: zarn.root=\"/nowhere\" given for this pool is refused: the rule set is loaded and hooked once",
          "zarn: zarn.enabled=\"0\" given for this pool is refused"}},
    };
    start(pools);
    // A failed ASSERT inside start() leaves only start(), so the test has to ask before it goes
    // on.
    if (HasFatalFailure())
        return;
    for (const Pool &p : pools) {
        SCOPED_TRACE(p.name);
        fcgi::Response r = get(p.name);
        ASSERT_TRUE(r.ok) << r.error << "\n" << zt::read_file(dir / "fpm.stderr");
        EXPECT_EQ(body(r), p.body) << r.err;
        std::string log;  // a pool that logged nothing has no log file
        zt::read_file(dir / (std::string(p.name) + ".log"), &log);
        for (const std::string &line : p.log)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\nlog:\n" << log << "\nphp-fpm:\n"
                                                         << zt::read_file(dir / "fpm.stderr");
        // "zarn: zarn." opens the warnings about settings. Other lines of the extension, such as
        // "zarn: logged rule", are not excluded by this search.
        if (p.log.empty()) {
            EXPECT_EQ(log.find("zarn: zarn."), std::string::npos) << log;
        }
    }

    // A request's own PHP_ADMIN_VALUE (from whoever talks FastCGI to the pool) changes nothing.
    fcgi::Response r = get("plain", {{"PHP_ADMIN_VALUE", "zarn.mode=log"}});
    ASSERT_TRUE(r.ok) << r.error;
    // sizeof counts the closing NUL, hence the - 1. Only the two attempt lines are compared: both
    // still blocked means the request did not switch the mode to log.
    EXPECT_EQ(body(r).substr(0, sizeof kBlocked - 1), kBlocked);
    // This request has to come after the loop over the pools, since it puts a "zarn: zarn." line
    // into plain.log, which the loop requires to be absent.
    EXPECT_NE(zt::read_file(dir / "plain.log").find("zarn: zarn.mode=\"log\" given for one request or directory is refused"),
              std::string::npos) << zt::read_file(dir / "plain.log");
}

// A script in an upload directory is stopped at request start on every request, also once
// opcache holds it: put there by opcache_compile_file() from another script, or by an earlier
// request of another pool: opcache serves a cached script without compiling it again.
TEST_F(FpmPools, RequestStartHoldsForScriptsOpcacheServes)
{
    // Without file_update_protection=0 opcache would not cache files written a moment ago.
    // display_errors=1 brings the block message into the response body, where the test looks for
    // it.
    extra_args = {"-d", "zend_extension=opcache", "-d", "opcache.enable=1", "-d", "opcache.file_update_protection=0",
                  "-d", "opcache.validate_timestamps=0", "-d", "display_errors=1"};
    const std::string shell = dir / "www/wp-content/uploads/2026/shell.php";
    zt::make_dirs(dir / "www/wp-content/uploads/2026");
    zt::write_file(shell, "<?php echo 'upload script ran';\n");
    zt::write_file(dir / "www/warm.php",
                   "<?php var_export(opcache_compile_file('" + shell + "')); echo ' ', "
                   "var_export(opcache_is_script_cached('" + shell + "'), true);\n");
    start({{"plain", {}, "", {}}});
    if (HasFatalFailure())
        return;
    auto request = [&](const std::string &script) {
        return get("plain", {{"SCRIPT_FILENAME", script}, {"SCRIPT_NAME", "/x.php"}, {"REQUEST_URI", "/x.php"}});
    };
    const std::string blocked = "Request blocked by rule 10014: Request to a PHP script in an upload directory";
    // The first request comes before warm.php, so it covers the script while this test has not yet
    // put it into the cache.
    fcgi::Response r = request(shell);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(body(r).find(blocked), std::string::npos) << body(r);
    r = request(dir / "www/warm.php");
    ASSERT_TRUE(r.ok) << r.error;
    // The first "true" is the result of opcache_compile_file(), the second says the script is
    // cached. Without this the loop below could pass with nothing cached.
    EXPECT_EQ(body(r), "true true");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        r = request(shell);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_NE(body(r).find(blocked), std::string::npos) << body(r);
        // The message alone would not show that the script was stopped before its own output, so
        // that output must be absent as well.
        EXPECT_EQ(body(r).find("upload script ran"), std::string::npos) << body(r);
    }
}

}  // namespace
