// Loading while the rule files are replaced: worker processes load and release the rule set
// again and again while zarn-update swaps two versions into their root back to back. Every
// load must succeed and give one version's rule set whole, with that same version's whitelist
// (the load holds the shared lock from choosing the files through the whitelist, and the
// updater holds the exclusive lock over all its renames).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/rules/rule_records.h"
#include "packer/pack.h"
#include "test_support.h"
#include "zarn/foundation.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

extern char **environ;

namespace {

const std::string kOpts = "/usr/share/zarn-php-opts/";
// The signatures and whitelisted scripts of soak/pack-a.yaml and soak/pack-b.yaml.
constexpr int64_t kRulesSig[2] = {1001, 1002};
constexpr int64_t kPdSig[2] = {2001, 2002};
const char *const kWhitelisted[2] = {"/var/www/site/tools/cron.php", "/var/www/site/tools/other.php"};

void build(const std::string &root, const char *source, bool mmap = true)
{
    packer::PackOptions o;
    o.outroot = root;
    o.mmap = mmap;
    packer::write_pack(YAML::LoadFile(std::string(ZARN_SOURCE_DIR) + "/soak/" + source), o);
    zt::write_file(root + kOpts + ".zarn-lock", "");
}

// What one worker saw.
struct Seen {
    long loads = 0, failures = 0;
    long version[2] = {0, 0};  // loads of each version's rule set
    long mixed = 0;            // loads whose whitelist was the other version's
    char first_failure[200] = "";
};

void fail(Seen *s, const std::string &why)
{
    if (s->failures++ == 0)
        snprintf(s->first_failure, sizeof s->first_failure, "load %ld: %s", s->loads, why.c_str());
}

// Loads until both versions were seen and at least min_loads were made (at most max_loads).
Seen load_repeatedly(const std::string &root, bool pd, long min_loads, long max_loads)
{
    Seen s;
    zarn_set_root(root.c_str());
    static std::string no_pd;
    if (!pd) {
        no_pd = root + "/no-pd-database";
        zarn_pd_set_v2_database_paths(no_pd.c_str(), no_pd.c_str());
    }
    const int64_t *sigs = pd ? kPdSig : kRulesSig;
    while (s.loads < max_loads && (s.loads < min_loads || !s.version[0] || !s.version[1])) {
        s.loads++;
        int rc = zarn_make_global_copy(nullptr);
        if (rc != 0) {
            fail(&s, "code " + std::to_string(rc));
            continue;
        }
        if (zarn_get_database_version() != (pd ? 1 : 0))
            fail(&s, "database version " + std::to_string(zarn_get_database_version()));
        int64_t sig = zarn_get_current_db_sig();
        int v = sig == sigs[0] ? 0 : sig == sigs[1] ? 1 : -1;
        const map *wl = as_map(global_copy_root_rules_whitelist(global_copy));
        bool listed[2] = {map_get_(wl, kWhitelisted[0]) != nullptr, map_get_(wl, kWhitelisted[1]) != nullptr};
        if (v < 0)
            fail(&s, "signature " + std::to_string(sig));
        else if (listed[0] == listed[1])
            fail(&s, "a whitelist of neither version");
        else {
            s.version[v]++;
            if (!listed[v])
                s.mixed++;
        }
        zarn_free_global_copy();
    }
    return s;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

TEST(LoadsDuringUpdates, EveryLoadGivesOneVersionWhole)
{
    struct Case {
        const char *name;
        bool pd;
        bool b_mmap;  // false: B has no mmap dump, so it is read under the lock and each
                      // update adds or removes the dump
    };
    for (Case c : {Case{"rules files and mmap dumps", false, true}, Case{"B as a plain rules file", false, false},
                   Case{"pd database", true, true}}) {
        SCOPED_TRACE(c.name);
        zt::TempDir dir;
        const std::string a = dir / "A", b = dir / "B", live = dir / "live";
        build(a, "pack-a.yaml");
        build(b, "pack-b.yaml", c.b_mmap);
        build(live, "pack-a.yaml");

        pid_t updater = spawn({ZARN_UPDATE, "--root", live, "--version", a, "--version", b, "--interval-ms", "0"},
                              dir / "update.out");
        ASSERT_GT(updater, 0);

        const int kWorkers = 4;
        std::vector<pid_t> workers;
        std::vector<int> pipes;
        for (int w = 0; w < kWorkers; w++) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                Seen s = load_repeatedly(live, c.pd, 2000, 200000);
                ssize_t n = write(fds[1], &s, sizeof s);
                _exit(n == static_cast<ssize_t>(sizeof s) ? 0 : 1);
            }
            close(fds[1]);
            workers.push_back(pid);
            pipes.push_back(fds[0]);
        }
        for (int w = 0; w < kWorkers; w++) {
            SCOPED_TRACE("worker " + std::to_string(w));
            Seen s;
            ssize_t n = read(pipes[w], &s, sizeof s);
            close(pipes[w]);
            int status = 0;
            ASSERT_EQ(waitpid(workers[w], &status, 0), workers[w]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            ASSERT_EQ(n, static_cast<ssize_t>(sizeof s));
            printf("  worker %d: %ld loads, %ld of A, %ld of B, %ld with the other whitelist\n", w, s.loads,
                   s.version[0], s.version[1], s.mixed);
            EXPECT_EQ(s.failures, 0) << s.first_failure;
            EXPECT_EQ(s.mixed, 0) << "loads that paired a rule set with the other version's whitelist";
            EXPECT_GT(s.version[0], 0) << "never loaded version A in " << s.loads << " loads";
            EXPECT_GT(s.version[1], 0) << "never loaded version B in " << s.loads << " loads";
        }
        kill(updater, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(updater, &status, 0), updater);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zt::read_file(dir / "update.out.err");
        EXPECT_EQ(zt::read_file(dir / "update.out").rfind("updates: ", 0), 0u);
    }
}

}  // namespace
