// The debug log: file naming per process, the modes, the cuts, and what happens when the file
// cannot be opened.
#include <fcntl.h>
#include <printf.h>
#include <sys/wait.h>
#include <functional>
#include <unistd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "log_fixture.h"

namespace {

using dlt::LogTest;

struct ModeRow {
    const char *name;
    int mode;
    bool stamped;
    const char *end;  // what follows the message
};

const ModeRow kModes[] = {
    {"stamped line", 1, true, "\n"},
    {"stamped piece", 2, true, ""},
    {"bare piece", 0, false, ""},
    {"line end", 3, false, "\n"},
    {"other mode", 7, false, "\n"},
    {"negative mode", -1, false, "\n"},
};

TEST_F(LogTest, EveryModeWritesItsShape)
{
    for (const ModeRow &row : kModes) {
        SCOPED_TRACE(row.name);
        clear();
        long long before = dlt::now_ms();
        EXPECT_EQ(zarn_write_debug_log(base().c_str(), row.mode, "call %s #%d", "fopen", 42), 0);
        long long after = dlt::now_ms();
        std::string expected = std::string("call fopen #42") + row.end;
        if (row.stamped)
            dlt::expect_stamped(written(), expected, before, after);
        else
            EXPECT_EQ(written(), expected);
    }
}

// Messages are appended: a stamped piece, bare pieces and a line end make one line, and the
// next message starts after it.
TEST_F(LogTest, MessagesAppend)
{
    zt::write_file(file(), "earlier\n");
    long long before = dlt::now_ms();
    zarn_write_debug_log(base().c_str(), 2, "head:");
    zarn_write_debug_log(base().c_str(), 0, "%s,", "one");
    zarn_write_debug_log(base().c_str(), 0, "%s,", "two");
    zarn_write_debug_log(base().c_str(), 3, "");
    zarn_write_debug_log(base().c_str(), 9, "last");
    long long after = dlt::now_ms();
    std::string text = written();
    ASSERT_EQ(text.rfind("earlier\n", 0), 0u) << text;
    dlt::expect_stamped(text.substr(8), "head:one,two,\nlast\n", before, after);
}

// Each process writes a file of its own, named after its process id.
TEST_F(LogTest, EachProcessHasItsOwnFile)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        zarn_write_debug_log(base().c_str(), 0, "from the child");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    zarn_write_debug_log(base().c_str(), 0, "from the parent");
    EXPECT_EQ(zt::read_file(file_of(base(), child)), "from the child");
    EXPECT_EQ(written(), "from the parent");
    EXPECT_EQ(zt::list_dir(dir.path()).size(), 2u);
}

// The message buffer holds 15999 bytes and a NUL; longer messages lose their tail, and a
// stamped line still gets its newline.
TEST_F(LogTest, LongMessagesAreCut)
{
    const struct {
        const char *name;
        size_t length;
        size_t kept;
    } rows[] = {
        {"one below the buffer", 15998, 15998},
        {"fills the buffer", 15999, 15999},
        {"one over", 16000, 15999},
        {"far over", 40000, 15999},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string message;
        for (size_t i = 0; i < row.length; i++)
            message += (char)('a' + i % 26);
        for (int mode : {0, 1}) {
            SCOPED_TRACE(mode);
            clear();
            long long before = dlt::now_ms();
            EXPECT_EQ(zarn_write_debug_log(base().c_str(), mode, "%s", message.c_str()), 0);
            long long after = dlt::now_ms();
            if (mode == 0)
                EXPECT_EQ(written(), message.substr(0, row.kept));
            else
                dlt::expect_stamped(written(), message.substr(0, row.kept) + "\n", before, after);
        }
    }
}

// A file that cannot be opened loses the message: the call still returns 0, and nothing is
// created anywhere.
TEST_F(LogTest, UnopenableFileIsASilentNoOp)
{
    zt::write_file(dir / "plain", "x");
    zt::make_dirs(dir / "taken.dbg." + std::to_string(getpid()));
    const struct {
        const char *name;
        std::string base;
    } rows[] = {
        {"missing directory", dir / "no/such/dbg"},
        {"a file as directory", dir / "plain/dbg"},
        {"a directory in the way", dir / "taken.dbg"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        for (int mode : {0, 1, 2, 5})
            EXPECT_EQ(zarn_write_debug_log(row.base.c_str(), mode, "lost %d", mode), 0);
    }
    EXPECT_EQ(zt::list_dir(dir.path()), (std::vector<std::string>{"plain", "taken.dbg." + std::to_string(getpid())}));
    EXPECT_EQ(zt::read_file(dir / "plain"), "x");
    EXPECT_TRUE(zt::list_dir(dir / "taken.dbg." + std::to_string(getpid())).empty());
}

// The log is this user's own: created 0600 whatever the umask, and never written through a
// symlink planted at its name, into a FIFO or device, or into a file another user owns (the
// log often sits in a directory every user can write to).
TEST_F(LogTest, CreatedPrivate)
{
    mode_t old = umask(0);
    zarn_write_debug_log(base().c_str(), 1, "private");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(written().find("private"), std::string::npos);
}

TEST_F(LogTest, PlantedFilesAreNotWritten)
{
    std::string target = dir / "victim";
    struct Row {
        const char *name;
        bool needs_root;  // to give a file to another user
        std::function<void()> plant;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"symlink to an existing file", false,
         [&] {
             zt::write_file(target, "victim's data\n");
             ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0);
         },
         [&] { EXPECT_EQ(zt::read_file(target), "victim's data\n"); }},
        {"dangling symlink", false,
         [&] { ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0); },
         [&] { EXPECT_FALSE(zt::file_exists(target)); }},
        {"FIFO without a reader", false, [&] { ASSERT_EQ(mkfifo(file().c_str(), 0666), 0); }, [] {}},
        {"another user's file", true,
         [&] {
             zt::write_file(file(), "theirs\n");
             ASSERT_EQ(chown(file().c_str(), 65534, 65534), 0);
         },
         [&] { EXPECT_EQ(zt::read_file(file()), "theirs\n"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && geteuid() != 0)
            continue;
        unlink(target.c_str());
        clear();
        row.plant();
        if (HasFatalFailure())
            continue;
        for (int mode : {0, 1, 3})
            EXPECT_EQ(zarn_write_debug_log(base().c_str(), mode, "secret parameter"), 0);
        row.check();
    }
    unlink(target.c_str());
    clear();
}

// Without a base path or a format nothing is written, not even into the working directory.
TEST_F(LogTest, NullBasePathOrFormatWritesNothing)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(zarn_write_debug_log(nullptr, mode, "lost"), 0);
        EXPECT_EQ(zarn_write_debug_log(base().c_str(), mode, nullptr), 0);
    }
    std::vector<std::string> left = zt::list_dir(dir.path());
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(left.empty()) << left.front();
}

// The file name ("base.pid") is cut to 4095 characters: a long base path loses the end of the
// process id, or all of it, or its own end.
TEST_F(LogTest, LongFileNamesAreCut)
{
    // Directories down to a depth of 3900 characters, so that the last component of each
    // base path below stays within the 255 a name may have.
    std::string deep = dir.path();
    while (3900 - (long)deep.size() > 201)
        deep += "/" + std::string(200, 'd');
    if (3900 - (long)deep.size() >= 2)
        deep += "/" + std::string(3900 - deep.size() - 1, 'e');
    zt::make_dirs(deep);
    const std::string pid = std::to_string(getpid());
    for (size_t length : {4090ul, 4093ul, 4094ul, 4095ul, 4100ul}) {
        SCOPED_TRACE(length);
        std::string base = deep + "/" + std::string(length - deep.size() - 1, 'f');
        std::string name = (base + "." + pid).substr(0, 4095);
        ASSERT_LE(name.size() - deep.size() - 1, (size_t)NAME_MAX);
        EXPECT_EQ(zarn_write_debug_log(base.c_str(), 0, "cut at %zu", length), 0);
        std::vector<std::string> names = zt::list_dir(deep);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(deep + "/" + names[0], name);
        EXPECT_EQ(zt::read_file(name), "cut at " + std::to_string(length));
        ASSERT_EQ(unlink(name.c_str()), 0);
    }
}

// ---- Close-on-exec ----------------------------------------------------------------------------
//
// A conversion of our own runs while the log formats its message, that is while the file is
// open: it finds the log's descriptor, and starts a program that lists the descriptors it
// inherited, as another thread forking and executing at that moment would.

struct OpenLogProbe {
    std::string path;   // the log file, as /proc/self/fd shows it
    int found = 0;      // descriptors open on it
    int cloexec = 0;    // ... of them marked close-on-exec
    std::string child;  // what the started program listed
};
OpenLogProbe probe;

int probe_print(FILE *stream, const struct printf_info *, const void *const *)
{
    for (const std::string &name : zt::list_dir("/proc/self/fd")) {
        char target[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, (size_t)n) != probe.path)
            continue;
        probe.found++;
        int flags = fcntl(atoi(name.c_str()), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC))
            probe.cloexec++;
    }
    probe.child = zt::run({"/bin/ls", "-l", "/proc/self/fd/"}).out;
    return fprintf(stream, "probed");
}

int probe_arginfo(const struct printf_info *, size_t, int *, int *)
{
    return 0;
}

TEST_F(LogTest, FileIsClosedOnExec)
{
    ASSERT_EQ(register_printf_specifier('W', probe_print, probe_arginfo), 0);
    zarn_write_debug_log(base().c_str(), 0, "first ");
    char *real = realpath(file().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    probe = OpenLogProbe{};
    probe.path = real;
    free(real);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        probe.found = probe.cloexec = 0;
        probe.child.clear();
        zarn_write_debug_log(base().c_str(), mode, "%W");
        EXPECT_EQ(probe.found, 1) << "the log is open while its message is formatted";
        EXPECT_EQ(probe.cloexec, 1);
        EXPECT_NE(probe.child.find("->"), std::string::npos) << probe.child;
        EXPECT_EQ(probe.child.find(probe.path), std::string::npos) << "inherited by the program: " << probe.child;
    }
    EXPECT_NE(written().find("first probed"), std::string::npos) << written();
    register_printf_specifier('W', nullptr, nullptr);
}

}  // namespace
