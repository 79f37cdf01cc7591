// The shared lock while a plain rules file is read, and what a release leaves behind.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "loading_fixture.h"

namespace {

using rlt::LoadingTest;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A child process that holds an exclusive record lock over the whole lock file until told to
// let go.
struct LockHolder {
    pid_t pid = -1;
    int go_fd = -1;

    explicit LockHolder(const std::string &lock_path)
    {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            int fd = open(lock_path.c_str(), O_RDWR);
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1)
                _exit(2);
            char c;
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_fd = go[1];
        char ok = '0';
        if (read(ready[0], &ok, 1) != 1 || ok != '1') {
            release();
            pid = -1;
        }
        close(ready[0]);
    }
    void release()
    {
        if (go_fd >= 0) {
            close(go_fd);  // end of file tells the child to exit, which drops its lock
            go_fd = -1;
        }
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            pid = 0;
        }
    }
    ~LockHolder() { release(); }
};

uint64_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_ino : 0;
}

// Whether /proc/locks shows a blocked request ("->") of this process on the inode.
bool blocked_on(uint64_t inode)
{
    std::istringstream in(zt::read_file("/proc/locks"));
    std::string line;
    std::string pid = " " + std::to_string(getpid()) + " ";
    std::string ino = ":" + std::to_string(inode) + " ";
    while (std::getline(in, line))
        if (line.find("->") != std::string::npos && line.find(pid) != std::string::npos &&
            line.find(ino) != std::string::npos)
            return true;
    return false;
}

// Whether this process holds or waits for any record lock on the inode.
bool any_lock_on(uint64_t inode)
{
    std::istringstream in(zt::read_file("/proc/locks"));
    std::string line;
    std::string pid = " " + std::to_string(getpid()) + " ";
    std::string ino = ":" + std::to_string(inode) + " ";
    while (std::getline(in, line))
        if (line.find(pid) != std::string::npos && line.find(ino) != std::string::npos)
            return true;
    return false;
}

// The descriptor of this process open on path, or -1.
int fd_open_on(const std::string &path)
{
    for (const std::string &name : zt::list_dir("/proc/self/fd")) {
        char target[4096];
        std::string link = "/proc/self/fd/" + name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n) == path)
            return std::stoi(name);
    }
    return -1;
}

class LockTest : public LoadingTest {
protected:
    void SetUp() override
    {
        LoadingTest::SetUp();
        if (!zt::file_exists("/proc/locks"))
            GTEST_SKIP() << "no /proc/locks here";
        pack(rlt::rules_source(1), options());
        make_lock_file();
        lock_path = path(ZARN_PATH_LOCK_FILE);
        inode = inode_of(lock_path);
    }
    std::string lock_path;
    uint64_t inode = 0;
};

// While another process holds the lock exclusively, reading the plain rules file waits (the
// kernel lists the request as blocked), and completes once the lock is given up.
TEST_F(LockTest, PlainFileWaitsForAnExclusiveLock)
{
    ASSERT_EQ(unlink(path(ZARN_PATH_RULESDUMP_DEFAULT).c_str()), 0);
    LockHolder holder(lock_path);
    ASSERT_GT(holder.pid, 0);

    std::atomic<bool> done{false};
    int code = -1;
    std::thread loader([&] {
        code = make(nullptr);
        done = true;
    });
    bool blocked = false;
    for (int i = 0; i < 20000 && !blocked && !done; i++) {
        blocked = blocked_on(inode);
        if (!blocked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(blocked) << "the read should wait for the lock";
    EXPECT_FALSE(done);
    // The descriptor held while waiting is not inherited by programs the process starts.
    int fd = fd_open_on(lock_path);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        int flags = fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "lock file descriptor without close-on-exec";
    }
    holder.release();
    loader.join();
    EXPECT_EQ(code, 0);
    ASSERT_NE(global_copy, nullptr);
    EXPECT_EQ(global_copy_release, free);
    EXPECT_FALSE(any_lock_on(inode)) << "the lock is given up once the file is read";
    EXPECT_EQ(fd_open_on(lock_path), -1);
}

// A load sees one version of the files: mapping the mmap dump, like reading the plain file,
// waits while an updater holds the lock exclusively, and completes once it is given up.
TEST_F(LockTest, MappingWaitsForAnExclusiveLock)
{
    LockHolder holder(lock_path);
    ASSERT_GT(holder.pid, 0);
    std::atomic<bool> done{false};
    int code = -1;
    std::thread loader([&] {
        code = make(nullptr);
        done = true;
    });
    bool blocked = false;
    for (int i = 0; i < 20000 && !blocked && !done; i++) {
        blocked = blocked_on(inode);
        if (!blocked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(blocked) << "mapping should wait for the lock";
    EXPECT_FALSE(done);
    holder.release();
    loader.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(global_copy_release, mmapdumpfile_free);
    EXPECT_FALSE(any_lock_on(inode)) << "the lock is given up once the load is done";
    EXPECT_EQ(fd_open_on(lock_path), -1);
}

// Without a lock file the mmap dump is still mapped (it needs no lock to be read whole), but
// a plain rules file is not read.
TEST_F(LockTest, WithoutLockFileOnlyTheDumpLoads)
{
    ASSERT_EQ(unlink(lock_path.c_str()), 0);
    EXPECT_EQ(make(nullptr), 0);
    EXPECT_EQ(global_copy_release, mmapdumpfile_free);
    zarn_free_global_copy();
    ASSERT_EQ(unlink(path(ZARN_PATH_RULESDUMP_DEFAULT).c_str()), 0);
    EXPECT_EQ(make(nullptr), 2);
    EXPECT_EQ(global_copy, nullptr);
}

// ---- Release -------------------------------------------------------------------------------

struct KindRow {
    const char *name;
    bool mmap;          // the pack has its mmap dumps
    bool explicit_path; // the rules file is named by the caller
};

const KindRow kKinds[] = {
    {"mapped dumps", true, false},
    {"plain files", false, false},
    {"explicit file", false, true},
};

class ReleaseTest : public LoadingTest {
protected:
    void lay_out(const KindRow &k)
    {
        pack(rlt::rules_source(1), options(false, true, k.mmap));
        pack_script_rules(k.mmap);
        make_lock_file();
    }
    // One load, the lookups that pull in the script rule files, one release.
    void cycle(const KindRow &k)
    {
        std::string rules = path(ZARN_PATH_RULES_DEFAULT);
        global_copy_args args = {rules.c_str(), nullptr};
        ASSERT_EQ(make(k.explicit_path ? &args : nullptr), 0);
        static const char all[] = "*", a[] = "/var/www/a.php", none[] = "/var/www/none.php";
        ASSERT_NE(zarn_get_script_rules(all, all), nullptr);
        ASSERT_NE(zarn_get_script_rules(a, a), nullptr);
        ASSERT_EQ(zarn_get_script_rules(none, none), nullptr);
        zarn_free_global_copy();
    }
};

TEST_F(ReleaseTest, LeavesNothingBehind)
{
    for (const KindRow &k : kKinds) {
        SCOPED_TRACE(k.name);
        lay_out(k);
        int fds = rlt::open_fd_count();
        cycle(k);
        expect_unloaded(k.name);
        EXPECT_EQ(rlt::mappings_under(dir.path()), 0);
        EXPECT_EQ(rlt::open_fd_count(), fds);
        static const unsigned char zero[16] = {0};
        EXPECT_EQ(memcmp(script_rules_cache.bytes, zero, sizeof zero), 0) << "the cache's table and nodes are released";
    }
}

TEST_F(ReleaseTest, ThousandCyclesDoNotGrow)
{
    for (const KindRow &k : kKinds) {
        SCOPED_TRACE(k.name);
        lay_out(k);
        cycle(k);  // the first cycle may set up lasting state (allocator arenas and the like)
        int fds = rlt::open_fd_count();
        int maps = rlt::mapping_count();
        for (int i = 0; i < 1000; i++) {
            cycle(k);
            if (HasFatalFailure())
                return;
        }
        EXPECT_EQ(rlt::open_fd_count(), fds);
        EXPECT_EQ(rlt::mappings_under(dir.path()), 0);
        // The address sanitizer's allocator keeps released blocks in quarantine and maps more
        // memory for a long while; the process-wide count is meaningful without it (the
        // sanitizer build checks the heap with its leak check instead).
        if (!kSanitized) {
            EXPECT_LE(rlt::mapping_count(), maps);
        }
    }
}

// Release with nothing loaded only resets what is there to reset.
TEST_F(ReleaseTest, ReleaseWithNothingLoaded)
{
    zarn_free_global_copy();
    zarn_free_global_copy();
    expect_unloaded("twice");
}

}  // namespace
