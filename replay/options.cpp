/*
 * Turns the argument list into an Options value, or ends the process with a message. A single loop
 * splits off an inline value, then matches the option name and pulls its value through small
 * lambdas that share the loop index and the inline state. Checks that involve several options, and
 * defaults derived from other options, wait until the loop is done, so the order of options on the
 * command line does not matter to them.
 */
#include "replay/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace replay {

namespace {

const char kUsage[] =
    "usage: zarn-replay [OPTIONS] TRACE.jsonl...\n"
    "  --root DIR              data directory root (default: the fixed paths)\n"
    "  --source auto|pd|rules  rule source: the library's choice, the pd database (must load),\n"
    "                          or the standard rules files even when a pd database is present\n"
    "  --app NAME              application name (its own rules whitelist)\n"
    "  --json FILE             one JSON object per call and request start (\"-\": stdout)\n"
    "  --quiet                 no table on stdout\n"
    "  --explain               add the deciding details to each result\n"
    "  --count                 counting on; the summary lists the slowest rules\n"
    "  --debug-log BASE        debug log base path\n"
    "  --repeat N              replay the traces N times\n"
    "  --duration SECONDS      replay the traces again and again until SECONDS have passed\n"
    "  --reload-every K        release and reload the whole rule set every K requests\n"
    "  --workers N             fork N workers that each load and replay; report their Pss\n"
    "  --summary-json FILE     one JSON object per worker at the end\n"
    "  --level N               default check level of requests (0)\n"
    "  --key N                 default group key of requests (default: every group of the rule set)\n"
    "  --log                   ask for log results when no rule fires\n"
    "  --action N              the action handed to zarn_result_action (1)\n"
    "  --marks DIR             marks directory (default ROOT/marks when --root is given)\n"
    "  --config FILE           internal configuration file to read at process start\n"
    "  --jit                   compile the rules file's patterns to machine code at load, as the\n"
    "                          extension's zarn.jit=1 does\n"
    "  --compare ROOT2         replay the traces once against --root and once against ROOT2\n"
    "                          and list the results whose verdict, rule or action differ\n"
    "Options taking a value also accept the form --option=VALUE.\n"
    "Exit status: 0; 1 a bad trace line; 2 bad options; 3 --source pd and the pd database does\n"
    "not load; 4 no rule set loads at all (the message names the root and every file tried).\n";

// Does not return, which the callers rely on: the code after a failed check goes on as if the
// value were good.
[[noreturn]] void bad_options(const std::string &why)
{
    fprintf(stderr, "zarn-replay: %s\n%s", why.c_str(), kUsage);
    exit(2);
}

// Accepts a whole decimal number of at least min and leaves *out untouched on failure. The caller
// checks any upper limit below that of long.
bool parse_long(const char *text, long min, long *out)
{
    char *end = nullptr;
    // strtol reports overflow only through errno and does not reset it on success, so an old error
    // has to be cleared first.
    errno = 0;
    long v = strtol(text, &end, 10);
    // end == text catches text without digits, such as an empty value, and *end catches trailing
    // characters, as in "12x".
    if (errno || end == text || *end || v < min)
        return false;
    *out = v;
    return true;
}

}  // namespace

Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --option=VALUE is the same as --option VALUE.
        std::string inline_value;
        bool has_inline = false;
        // Only arguments starting with "--" are split, so a trace path containing '=' stays whole.
        // The split is at the first '=': "--app=a=b" gives the value "a=b".
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_inline = true;
        }
        // Returns the inline value if there is one, otherwise consumes the next argument, even one
        // that starts with a dash; this is how "--key -1" works. The pointer to an inline value is
        // good only for this pass of the loop.
        auto value = [&]() -> const char * {
            if (has_inline) {
                // Marks the inline value as used; one still marked after the option is handled is
                // reported as an error below.
                has_inline = false;
                return inline_value.c_str();
            }
            if (i + 1 >= argc)
                bad_options(a + " needs a value");
            return argv[++i];
        };
        auto number = [&](long min) {
            const char *v = value();
            long n;
            // The order matters: n is set only when parse_long succeeds, so the limit must be
            // tested second. The limit keeps the number within a 32-bit int.
            if (!parse_long(v, min, &n) || n > 2147483647L)
                bad_options("bad value for " + a + ": " + v);
            return n;
        };
        auto signed_int = [&]() {
            const char *v = value();
            long n;
            // Both ends of the 32-bit range are checked, so the cast to int below loses nothing.
            if (!parse_long(v, -2147483647L - 1, &n) || n > 2147483647L)
                bad_options("bad value for " + a + ": " + v);
            return static_cast<int>(n);
        };
        if (a == "--root") {
            o.root = value();
        } else if (a == "--source") {
            std::string s = value();
            if (s == "auto")
                o.source = Source::automatic;
            else if (s == "pd")
                o.source = Source::pd;
            else if (s == "rules")
                o.source = Source::rules;
            else
                bad_options("bad value for --source: " + s);
        } else if (a == "--app") {
            o.app = value();
        } else if (a == "--json") {
            o.json_path = value();
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--explain") {
            o.explain = true;
        } else if (a == "--count") {
            o.count = true;
        } else if (a == "--debug-log") {
            o.debug_log = value();
        } else if (a == "--repeat") {
            o.repeat = number(1);
        } else if (a == "--duration") {
            const char *v = value();
            char *end = nullptr;
            double d = strtod(v, &end);
            // Written as !(d > 0) so that "nan", which strtod accepts, is refused along with zero
            // and negatives; the upper limit also refuses "inf".
            if (end == v || *end || !(d > 0) || d > 1e7)
                bad_options(std::string("bad value for --duration: ") + v);
            o.duration = d;
        } else if (a == "--reload-every") {
            // The minimum of 1 leaves 0 to mean that the option was not given, which the --compare
            // check below relies on.
            o.reload_every = number(1);
        } else if (a == "--workers") {
            o.workers = number(1);
            if (o.workers > 1024)
                bad_options("--workers takes at most 1024");
        } else if (a == "--summary-json") {
            o.summary_json = value();
        } else if (a == "--level") {
            o.level = signed_int();
        } else if (a == "--key") {
            o.key = signed_int();
        } else if (a == "--log") {
            o.log = 1;
        } else if (a == "--action") {
            o.action = signed_int();
        } else if (a == "--marks") {
            o.marks = value();
            o.marks_given = true;
        } else if (a == "--compare") {
            o.compare_root = value();
            // An empty compare_root means no comparison to main, so "--compare=" would otherwise
            // be silently ignored.
            if (o.compare_root.empty())
                bad_options("--compare needs a root");
        } else if (a == "--config") {
            o.config = value();
        } else if (a == "--jit") {
            o.jit = true;
        } else if (a == "--help" || a == "-h") {
            // Takes effect as soon as it is reached, so no trace file is needed, but a bad option
            // before it still wins.
            fputs(kUsage, stdout);
            // A lone "-" is not taken as an option and ends up among the trace paths.
            exit(0);
        } else if (a.size() > 1 && a[0] == '-') {
            bad_options("unknown option " + a);
        } else {
            o.traces.push_back(a);
        }
        // Reached with has_inline still set when an option did not ask for its value, as with
        // "--quiet=1", which is refused here.
        if (has_inline)
            bad_options(a + " takes no value");
    }
    if (o.traces.empty())
        bad_options("no trace file");
    // The library's paths and the mappings listed in /proc/PID/smaps are compared as
    // absolute paths, so a relative root is anchored at the working directory once, here.
    if (!o.root.empty() && o.root[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            bad_options("cannot resolve the relative root " + o.root);
        o.root = std::string(cwd) + "/" + o.root;
    }
    // Runs after the root was made absolute, so the default is absolute too. The flag is tested
    // rather than an empty marks, so "--marks=" keeps the empty value.
    if (!o.marks_given && !o.root.empty())
        o.marks = o.root + "/marks";
    if (!o.compare_root.empty()) {
        // Values are compared with the defaults, so an explicit "--repeat 1" is still accepted.
        if (o.workers > 0 || o.duration > 0 || o.repeat > 1 || o.reload_every > 0)
            bad_options("--compare replays once in one process: no --workers, --duration, --repeat or --reload-every");
        if (o.compare_root[0] != '/') {
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd))
                bad_options("cannot resolve the relative root " + o.compare_root);
            o.compare_root = std::string(cwd) + "/" + o.compare_root;
        }
        // With --marks both sides of the comparison use the same directory; without it each root
        // has its own.
        o.compare_marks = o.marks_given ? o.marks : o.compare_root + "/marks";
    }
    return o;
}

}  // namespace replay
