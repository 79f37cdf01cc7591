/*
 * Forks worker processes that each load the rules and replay the trace, and compares the memory
 * they use together with what private copies would take. Three pipes per worker set the order: the
 * worker reports its figures on the ready pipe and then blocks on the go pipe, the parent measures
 * all workers and closes the go pipes, and each worker finishes and sends its summary on the
 * result pipe. End of file is the signal on all three, so every process must close the pipe ends
 * it does not use.
 */
#include "replay/workers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/replace_file.h"
#include "replay/driver.h"
#include "replay/memory.h"
#include "zarn/rules.h"

namespace replay {

namespace {

// Collects everything up to end of file, so it returns only once all write ends of the pipe are
// closed. False means a read error; out then keeps what had arrived.
bool read_all(int fd, std::string &out)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, const std::string &s)
{
    return zarn_write_all(fd, s.data(), s.size()) == 0;
}

// One worker: its pipes and what it told the parent.
struct Worker {
    pid_t pid = -1;
    // The parent's ends: ready_fd and result_fd are read, go_fd is only ever closed.
    int ready_fd = -1, go_fd = -1, result_fd = -1;
    // Sizes in kB. The anonymous figures stay 0 when a worker ends before reporting.
    long long anon_before = 0, anon_loaded = 0, pss = -1, db_rss = 0, db_pss = 0;
    std::string db_path, summary;
    // The exit code, or 128 plus the signal number.
    int status = -1;
};

}  // namespace

int run_workers(const Options &o, const Trace &trace)
{
    std::vector<Worker> ws(static_cast<size_t>(o.workers));
    // Text still buffered at the fork would be copied into each child and could be printed more
    // than once.
    fflush(stdout);
    fflush(stderr);
    for (long w = 0; w < o.workers; ++w) {
        int ready[2], go[2], result[2];
        if (pipe2(ready, O_CLOEXEC) || pipe2(go, O_CLOEXEC) || pipe2(result, O_CLOEXEC)) {
            perror("zarn-replay: pipe");
            return 2;
        }
        pid_t pid = fork();
        if (pid < 0) {
            perror("zarn-replay: fork");
            return 2;
        }
        // The child never leaves this block: both ways out are _exit, so it cannot fall into the
        // parent's code below.
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            close(result[0]);
            // An inherited copy of an earlier worker's go pipe would keep that pipe open after the
            // parent closes its own end, and that worker would go on waiting.
            for (long k = 0; k < w; ++k) {  // the earlier workers' parent ends
                close(ws[k].ready_fd);
                close(ws[k].go_fd);
                close(ws[k].result_fd);
            }
            // Taken before anything is loaded, so that the later reading minus this one is the
            // growth caused by loading and one pass.
            long long before = rollup_kb(0, "Anonymous");
            process_start(o);
            Driver d(o, trace);
            d.worker = static_cast<int>(w);
            d.table = false;
            if (o.json_path == "-") {
                // Every worker writes to the one standard output: a line at a time, so that
                // lines (up to the pipe's atomic size) do not interleave.
                static char line_buffer[65536];
                setvbuf(stdout, line_buffer, _IOLBF, sizeof line_buffer);
            }
            if (!o.json_path.empty())
                d.json = open_output(with_worker(o.json_path, w));
            d.debug_base = with_worker(o.debug_log, w);
            if (!d.load()) {
                std::string files = describe_rule_files();
                int status = load_failure_status(o);
                if (status == 3)
                    fprintf(stderr, "zarn-replay: worker %ld: the pd database could not be loaded: %s\n", w,
                            files.c_str());
                else
                    fprintf(stderr, "zarn-replay: worker %ld: no rule set loaded%s (code %d: %s): %s%s\n", w,
                            status ? "" : " yet", d.failures.back().code, d.failures.back().reason.c_str(),
                            files.c_str(), status ? "" : "; reloads try again");
                // A status of 0 lets the worker go on without a rule set; any other ends it before
                // it reports.
                if (status)
                    _exit(status);
            }
            replay_all(d, o, trace.records.size(), false, [&] {
                // The path goes last because it may contain spaces; the parent takes the rest of
                // the line as the path.
                char msg[5000];
                snprintf(msg, sizeof msg, "%lld %lld %s\n", before, rollup_kb(0, "Anonymous"),
                         zarn_get_current_db_path());
                write_all(ready[1], msg);
                // Ends the parent's read_all on this pipe.
                close(ready[1]);
                char c;
                // No byte is ever sent: read returns 0 when the parent closes its end, and only an
                // interrupted read is repeated.
                while (read(go[0], &c, 1) < 0 && errno == EINTR) {
                }
            });
            d.release();
            write_all(result[1], d.summary_json());
            if (d.json && d.json != stdout)
                fclose(d.json);
            // _exit does not flush stdio buffers, so this has to happen first.
            fflush(stdout);
            _exit(0);
        }
        // While the parent held these write ends itself, its read_all calls would never see end of
        // file.
        close(ready[1]);
        close(go[0]);
        close(result[1]);
        ws[w].pid = pid;
        ws[w].ready_fd = ready[0];
        ws[w].go_fd = go[1];
        ws[w].result_fd = result[0];
    }
    // Every worker is loaded and has replayed once: measure them while they wait.
    for (Worker &w : ws) {
        std::string msg;
        read_all(w.ready_fd, msg);
        close(w.ready_fd);
        std::istringstream in(msg);
        in >> w.anon_before >> w.anon_loaded;
        // Drops the one space after the second number, so that db_path starts with the path
        // itself.
        in.get();
        std::getline(in, w.db_path);
    }
    // All readings are taken before any worker is released. Pss divides a shared page among the
    // processes mapping it, so a worker that left early would raise the figures of the others.
    for (Worker &w : ws) {
        w.pss = rollup_kb(w.pid, "Pss");
        mapping_kb(w.pid, w.db_path, &w.db_rss, &w.db_pss);
    }
    for (Worker &w : ws)
        close(w.go_fd);
    int ok = 0;
    uint64_t calls = 0;
    double seconds = 0;
    std::vector<std::string> summaries;
    for (Worker &w : ws) {
        // Read before waiting: a summary larger than the pipe's capacity would block the worker in
        // its write while the parent waited for its exit.
        read_all(w.result_fd, w.summary);
        close(w.result_fd);
        int st;
        while (waitpid(w.pid, &st, 0) < 0 && errno == EINTR) {
        }
        // A worker killed by signal 9 gets status 137.
        w.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (w.status == 0)
            ++ok;
        if (!w.summary.empty()) {
            summaries.push_back(w.summary);
            // The worker's own figures, read back from its summary line.
            size_t c = w.summary.find("\"calls\":"), s = w.summary.find("\"seconds\":");
            // Calls are added up, but the workers run side by side, so the slowest one's seconds
            // count for all. The offsets 8 and 10 are the lengths of the quoted names with their
            // colons.
            if (c != std::string::npos)
                calls += strtoull(w.summary.c_str() + c + 8, nullptr, 10);
            if (s != std::string::npos)
                seconds = std::max(seconds, strtod(w.summary.c_str() + s + 10, nullptr));
        }
    }
    // What holding the rule set costs: the anonymous memory that loading and one pass added to
    // each worker (heap region, scratch space, indexes: private by nature) plus the Pss of the
    // mapped rule files. A private copy per worker would cost that worker's anonymous growth
    // plus the full Rss of its mappings.
    long long pss = 0, set_cost = 0;
    for (const Worker &w : ws) {
        pss += w.pss > 0 ? w.pss : 0;
        set_cost += (w.anon_loaded - w.anon_before) + w.db_pss;
    }
    // The first worker stands for all in the private-copy figure; o.workers must be at least 1.
    const Worker &first = ws[0];
    long long private_set = (first.anon_loaded - first.anon_before) + first.db_rss;
    long long n = o.workers;
    fprintf(report_out(), "workers: %lld, exited 0: %d of %lld%s\n", n, ok, n, ok == n ? "" : " (FAILED)");
    for (const Worker &w : ws)
        if (w.status != 0)
            fprintf(report_out(), "worker pid %d: exit status %d\n", static_cast<int>(w.pid), w.status);
    fprintf(report_out(), "combined Pss: %lld kB (whole workers, loaded, after one pass)\n", pss);
    if (first.db_rss > 0)
        fprintf(report_out(), "mapped rule files %s*: Rss %lld kB per worker, combined Pss %lld kB\n", first.db_path.c_str(),
               first.db_rss, [&] {
                   long long t = 0;
                   for (const Worker &w : ws)
                       t += w.db_pss;
                   return t;
               }());
    fprintf(report_out(), "one worker's private rule set: %lld kB (anonymous growth over loading and one pass %lld kB + mapped "
           "rule files' Rss %lld kB)\n",
           private_set, first.anon_loaded - first.anon_before, first.db_rss);
    // With 4 workers, each with 4100 kB of growth, 8000 kB Rss and 2000 kB Pss, this compares 4 *
    // 6100 = 24400 kB with 4 * 12100 = 48400 kB, a ratio of 0.504.
    fprintf(report_out(), "rule set in %lld workers: %lld kB combined vs %lld kB for %lld private copies", n, set_cost,
           n * private_set, n);
    if (private_set > 0)
        fprintf(report_out(), ": Pss ratio %.3f", static_cast<double>(set_cost) / (n * private_set));
    fprintf(report_out(), "\n");
    write_summaries(o.summary_json, summaries);
    print_throughput(calls, seconds);
    // A worker's own failure status is the run's (3: the pd database demanded but not loaded).
    for (const Worker &w : ws)
        if (w.status != 0)
            return w.status;
    return 0;
}

}  // namespace replay
