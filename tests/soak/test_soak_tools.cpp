// The soak test's own tools run as processes: zarn-update (swaps the rule files of a live
// root under the lock) and zarn-soak-check (judges replayed results against the versions).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "packer/pack.h"
#include "test_support.h"

namespace {

// Starts and ends with a slash, so a path is root + kOpts + file name, with a root that has no
// trailing slash.
const std::string kOpts = "/usr/share/zarn-php-opts/";
// Every file a version of the soak pack has, relative to a root.
const std::vector<std::string> kVersionFiles = {kOpts + ".rules", kOpts + ".rulesdump", kOpts + ".rules.v2",
                                                kOpts + "rules_whitelist"};

std::string pack_source(const char *name) { return std::string(ZARN_SOURCE_DIR) + "/soak/" + name; }

// Writes one version of the soak pack under root; only narrows the parts written, and {"rules",
// "whitelists"} gives a version without .rules.v2. No lock file is made here, so a fresh live root
// has none until the updater or a test creates it.
void build(const std::string &root, const char *source, std::set<std::string> only = {})
{
    packer::PackOptions o;
    o.outroot = root;
    o.only = std::move(only);
    packer::write_pack(YAML::LoadFile(pack_source(source)), o);
}

// An unreadable file yields the text "(missing)", so two files that are both missing compare
// equal. Callers that care must check existence as well, as same_files does.
std::string bytes_of(const std::string &path)
{
    std::string b;
    return zt::read_file(path, &b) ? b : std::string("(missing)");
}

// Whether every file of kVersionFiles is the same under a and b (present in both or in neither).
::testing::AssertionResult same_files(const std::string &a, const std::string &b)
{
    for (const std::string &rel : kVersionFiles) {
        bool in_a = zt::file_exists(a + rel), in_b = zt::file_exists(b + rel);
        // Presence is compared first, so a file found on one side is reported with the root that
        // has it. After this check in_a also stands for in_b.
        if (in_a != in_b)
            return ::testing::AssertionFailure() << rel << (in_a ? " only under " + a : " only under " + b);
        if (in_a && bytes_of(a + rel) != bytes_of(b + rel))
            return ::testing::AssertionFailure() << rel << " differs";
    }
    return ::testing::AssertionSuccess();
}

// Copies the version files of root from into root to. (Building the pack again would not do:
// where an mmap dump was converted may differ between two builds.)
void copy_version(const std::string &from, const std::string &to)
{
    // A file that from lacks is left as it is in to, not deleted. That suffices while from has
    // every file kind, as A does; after a smaller version it would leave stale files behind. The
    // lock file is not in the list and is not copied.
    for (const std::string &rel : kVersionFiles)
        if (zt::file_exists(from + rel))
            zt::write_file(to + rel, zt::read_file(from + rel));
}

// Three roots in one temporary directory: versions A and B, and a live root that starts as a byte
// copy of A. dir must stay the first member, because the paths after it are built from it in
// declaration order.
struct Roots {
    zt::TempDir dir;
    std::string a = dir / "A", b = dir / "B", live = dir / "live";
    Roots()
    {
        build(a, "pack-a.yaml");
        build(b, "pack-b.yaml");
        copy_version(a, live);
    }
    // Runs the updater to its end with no pause between swaps. Callers pass --updates in extra so
    // that the run stops by itself; without a count the updater goes on until it is signalled.
    zt::RunResult update(std::vector<std::string> extra) const
    {
        std::vector<std::string> argv = {ZARN_UPDATE, "--root", live, "--version", a, "--version", b,
                                         "--interval-ms", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return zt::run(argv);
    }
};

// Starting from A, the first update installs B and the next one A again, so an odd count must
// leave B and an even count A: three updates go A, B, A, B.
TEST(SoakUpdater, AlternatesTheVersionsAndCountsTheUpdates)
{
    Roots r;
    ASSERT_FALSE(same_files(r.a, r.b));  // the versions must differ in every file kind
    // If a file kind were equal in both versions, a swap that skipped it would go unnoticed by
    // same_files. A kind missing from both also fails here, since both sides then read
    // "(missing)".
    for (const std::string &rel : kVersionFiles)
        EXPECT_NE(bytes_of(r.a + rel), bytes_of(r.b + rel)) << rel;

    struct Case {
        const char *updates;
        bool b_installed;
    };
    for (Case c : {Case{"1", true}, Case{"2", false}, Case{"3", true}}) {
        SCOPED_TRACE(c.updates);
        // The case before may have left B installed (one update does), so the live root is put
        // back to A before the next count is tried.
        copy_version(r.a, r.live);
        zt::RunResult res = r.update({"--updates", c.updates, "--status", r.dir / "status.json"});
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, std::string("updates: ") + c.updates + "\n");
        EXPECT_TRUE(same_files(r.live, c.b_installed ? r.b : r.a));
        // The comma after the number is part of the search, so a count of 1 is not satisfied by 10
        // or 12.
        EXPECT_NE(zt::read_file(r.dir / "status.json").find(std::string("\"updates\":") + c.updates + ","),
                  std::string::npos);
        // Nothing but the live files and the lock file it created is left behind.
        EXPECT_EQ(zt::list_dir(r.live + kOpts),
                  (std::vector<std::string>{".rules", ".rules.v2", ".rulesdump", ".zarn-lock", "rules_whitelist"}));
    }
}

TEST(SoakUpdater, AFileTheVersionLacksIsRemovedAndComesBack)
{
    Roots r;
    zt::TempDir d;
    std::string no_pd = d / "B-no-pd";
    // Leaving out the pd part gives a version with no .rules.v2, while the live root, a copy of A,
    // has one for the updater to remove.
    build(no_pd, "pack-b.yaml", {"rules", "whitelists"});
    // Run directly because Roots::update is tied to versions A and B.
    zt::RunResult res = zt::run({ZARN_UPDATE, "--root", r.live, "--version", r.a, "--version", no_pd,
                                 "--interval-ms", "0", "--updates", "1"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_FALSE(zt::file_exists(r.live + kOpts + ".rules.v2"));
    EXPECT_EQ(bytes_of(r.live + kOpts + ".rules"), bytes_of(no_pd + kOpts + ".rules"));

    // The live root now holds the smaller version, which is therefore listed first; the single
    // update installs A, and the full comparison below shows that .rules.v2 came back.
    res = zt::run({ZARN_UPDATE, "--root", r.live, "--version", no_pd, "--version", r.a, "--interval-ms", "0",
                   "--updates", "1"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(same_files(r.live, r.a));
}

// Holds a shared lock in this process and runs the updater as another one. The conflict needs two
// processes, because fcntl record locks do not conflict within the process that owns them.
TEST(SoakUpdater, TakesTheLockExclusively)
{
    Roots r;
    // A reader's shared lock, as the library holds it while it reads a plain rules file.
    std::string lock = r.live + kOpts + ".zarn-lock";
    // The live root has no lock file yet, and the open below does not create one.
    zt::write_file(lock, "");
    int fd = open(lock.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Zeroed l_start and l_len with SEEK_SET cover the whole file however long it grows, so the
    // lock also works on this empty file.
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    // The lock belongs to the process and goes away when the process closes any descriptor of this
    // file, so nothing here may open and close the lock file before the updater has run.
    ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);

    // With --no-wait the updater gives up with status 3 when the lock is taken. Without it this
    // call would wait for a lock that is released only further down.
    zt::RunResult res = r.update({"--updates", "1", "--no-wait"});
    EXPECT_EQ(res.status, 3);
    EXPECT_NE(res.err.find("locked by another process"), std::string::npos) << res.err;
    EXPECT_TRUE(same_files(r.live, r.a));  // nothing was replaced

    // Closing the descriptor drops the shared lock; the same command must now succeed, which shows
    // that the lock alone caused the refusal.
    close(fd);
    res = r.update({"--updates", "1", "--no-wait"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(same_files(r.live, r.b));
}

TEST(SoakUpdater, RefusesBadUse)
{
    Roots r;
    zt::TempDir empty;
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        int status;
    };
    // Status 2 stands for a bad command line, status 1 for a well-formed one whose version holds
    // no rule files. None of these lists sets a valid update count, so an updater that accepted
    // one would keep swapping instead of returning.
    const std::vector<Case> cases = {
        {"no root", {ZARN_UPDATE, "--version", r.a, "--version", r.b}, 2},
        {"one version", {ZARN_UPDATE, "--root", r.live, "--version", r.a}, 2},
        {"unknown option", {ZARN_UPDATE, "--root", r.live, "--version", r.a, "--version", r.b, "--fast"}, 2},
        {"bad interval", {ZARN_UPDATE, "--root", r.live, "--version", r.a, "--version", r.b, "--interval-ms", "x"}, 2},
        {"negative count", {ZARN_UPDATE, "--root", r.live, "--version", r.a, "--version", r.b, "--updates", "-1"}, 2},
        {"missing value", {ZARN_UPDATE, "--root", r.live, "--version", r.a, "--version"}, 2},
        {"version without rule files", {ZARN_UPDATE, "--root", r.live, "--version", r.a, "--version", empty.path()}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zt::RunResult res = zt::run(c.argv);
        EXPECT_EQ(res.status, c.status) << res.err;
        EXPECT_FALSE(res.err.empty());
        // The live root is shared by all cases, so it must still equal A after every refusal,
        // including the one found only when a version's files are looked at.
        EXPECT_TRUE(same_files(r.live, r.a));
    }
}

// ---- the checker ----

// A result line as zarn-replay writes it.
std::string result(int line, const std::string &message, const std::string &signature, int worker = 0,
                   const std::string &source = "rules")
{
    // An empty message means the call passed: verdict 0 and rule 0. Any other message makes it a
    // hit with verdict 1 and rule 30001.
    std::string verdict = message.empty() ? "0" : "1";
    std::string rule = message.empty() ? "0" : "30001";
    // Texts go into the JSON unescaped, so message and source must hold no quotes or backslashes.
    // The signature is inserted bare and must read as a number.
    return "{\"worker\":" + std::to_string(worker) + ",\"pass\":1,\"line\":" + std::to_string(line) +
           ",\"kind\":\"call\",\"function\":\"eval\",\"verdict\":" + verdict + ",\"rule\":" + rule +
           ",\"message\":\"" + message + "\",\"recognizer\":\"\",\"class\":0,\"action\":0,\"source\":\"" + source +
           "\",\"signature\":" + signature + "}\n";
}

struct CheckFiles {
    zt::TempDir dir;
    std::string expect_a = dir / "expect-A.jsonl", expect_b = dir / "expect-B.jsonl";
    CheckFiles()
    {
        // Line 3 tells the versions apart; line 4 passes in both.
        zt::write_file(expect_a, result(3, "hit A", "1001") + result(4, "", "1001") + result(3, "hit A", "1001"));
        zt::write_file(expect_b, result(3, "hit B", "1002") + result(4, "", "1002"));
    }
    zt::RunResult tally(const std::vector<std::string> &results, const std::string &out) const
    {
        std::vector<std::string> argv = {ZARN_SOAK_CHECK, "tally", "--expect", "A=" + expect_a,
                                         "--expect", "B=" + expect_b, "--out", out};
        argv.insert(argv.end(), results.begin(), results.end());
        return zt::run(argv);
    }
    // workers is the number of workers that were started. A worker without a summary counts as a
    // crash, so two workers with one summary give one crash.
    zt::RunResult report(const std::string &tally_file, const std::string &summary, int workers) const
    {
        return zt::run({ZARN_SOAK_CHECK, "report", "--tally", tally_file, "--summary", summary, "--workers",
                        std::to_string(workers)});
    }
};

// A worker's summary: it replayed calls calls and one request start.
std::string summary(int worker, int calls, const std::string &loads_failed = "[]")
{
    // The request start is one of the calls given, so the two fields add up to that number:
    // summary(0, 3) says 2 calls and 1 request, which matches three result lines. loads_failed is
    // pasted in as a ready JSON array.
    return "{\"worker\":" + std::to_string(worker) + ",\"calls\":" + std::to_string(calls - 1) +
           ",\"requests\":1,\"reloads\":1,\"loads_failed\":" + loads_failed +
           ",\"seconds\":1.0,\"calls_per_second\":10.0}\n";
}

// Every case runs tally and then report on hand-made results. The report must end with status 0
// for a pass or 1 for a fault, and must hold the listed texts.
TEST(SoakChecker, JudgesEachResultAgainstTheVersions)
{
    struct Case {
        const char *name;
        std::string results;
        std::string summaries;
        int workers;
        int status;
        std::vector<std::string> expected;  // texts the report must hold
    };
    const std::string both = result(3, "hit A", "1001") + result(4, "", "1001") + result(3, "hit B", "1002");
    // The expected texts include the report's column padding, so a change to its layout must be
    // made here too. The torn line is cut after 40 characters, inside its "kind" field, and has no
    // newline, so it has to come last. A result with source "none" is accepted only if a summary
    // lists a failed load.
    const std::vector<Case> cases = {
        {"both versions, all consistent", both, summary(0, 3), 1, 0,
         {"of neither version       0", "of another version       0", "crashes                  0", "PASS"}},
        {"only one version seen", result(3, "hit A", "1001"), summary(0, 1), 1, 1,
         {"never saw a second version", "FAIL"}},
        {"a verdict of neither version", both + result(3, "hit C", "1001"), summary(0, 4), 1, 1,
         {"of neither version       1", "hit C", "FAIL"}},
        {"B's verdict under A's signature", both + result(3, "hit B", "1001"), summary(0, 4), 1, 1,
         {"of another version       1", "FAIL"}},
        {"an unknown trace line", both + result(9, "", "1001"), summary(0, 4), 1, 1, {"of neither version       1"}},
        {"a torn line", both + result(3, "hit A", "1001").substr(0, 40), summary(0, 4), 1, 1,
         {"torn result lines        1", "FAIL"}},
        {"a worker that never reported", both, summary(0, 3), 2, 1, {"crashes                  1", "FAIL"}},
        {"results missing", both, summary(0, 5), 1, 1, {"do not match the calls and requests replayed (5)", "FAIL"}},
        {"no rule set after a failed load", both + result(3, "", "0", 0, "none"),
         summary(0, 4, "[{\"code\":2,\"reason\":\"no rules file\"}]"), 1, 0,
         {"results with no rule set 1", "code 2: no rules file (1)", "PASS"}},
        {"no rule set and no failed load", both + result(3, "", "0", 0, "none"), summary(0, 4), 1, 1,
         {"although no load failed", "FAIL"}},
        {"no summary at all", both, "", 1, 1, {"crashes                  1", "no summary"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for every case, so the case without a summary cannot pick up the file of
        // an earlier one.
        CheckFiles f;
        zt::write_file(f.dir / "results.0", c.results);
        // Empty summaries mean that no file is created at all, and the report must cope with the
        // missing path.
        if (!c.summaries.empty())
            zt::write_file(f.dir / "summary.jsonl", c.summaries);
        zt::RunResult t = f.tally({f.dir / "results.0"}, f.dir / "tally.json");
        // Tally succeeds even when results are wrong or torn; it only counts them, and the verdict
        // is left to the report.
        ASSERT_EQ(t.status, 0) << t.err;
        zt::RunResult r = f.report(f.dir / "tally.json", f.dir / "summary.jsonl", c.workers);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string &text : c.expected)
            EXPECT_NE(r.out.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << r.out;
    }
}

// A result only a mix of one version's rule files with the other's whitelist explains is a
// mixed result: named with --mixed, it fails the report.
TEST(SoakChecker, CountsMixedResults)
{
    CheckFiles f;
    const std::string mix = f.dir / "expect-A-wlB.jsonl";
    zt::write_file(mix, result(3, "hit M", "1001") + result(4, "", "1001"));
    const std::string both = result(3, "hit A", "1001") + result(4, "", "1001") + result(3, "hit B", "1002");
    zt::write_file(f.dir / "results.0", both + result(3, "hit M", "1001"));
    zt::write_file(f.dir / "summary.jsonl", summary(0, 4));
    // One tally with three expectations serves all the cases below, because --mixed is an option
    // of the report. CheckFiles::tally passes only two expectations.
    zt::RunResult t = zt::run({ZARN_SOAK_CHECK, "tally", "--expect", "A=" + f.expect_a, "--expect", "B=" + f.expect_b,
                               "--expect", "A-wlB=" + mix, "--out", f.dir / "tally.json", f.dir / "results.0"});
    ASSERT_EQ(t.status, 0) << t.err;
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> expected;
    };
    // Unless its name is given with --mixed, the third expectation counts as one more valid
    // version, so the same tally passes when another name or none is given.
    const Case cases[] = {
        {"the mix named", {"--mixed", "A-wlB"}, 1, {"mixed results            1", "FAULT: mixed results", "FAIL"}},
        {"another name", {"--mixed", "B-wlA"}, 0, {"mixed results            0", "PASS"}},
        {"no mix named", {}, 0, {"PASS"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {ZARN_SOAK_CHECK, "report", "--tally", f.dir / "tally.json", "--summary",
                                         f.dir / "summary.jsonl", "--workers", "1"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        zt::RunResult r = zt::run(argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string &text : c.expected)
            EXPECT_NE(r.out.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << r.out;
    }
}

TEST(SoakChecker, RefusesExpectationsItCannotTrust)
{
    struct Case {
        const char *name;
        std::string expect;
        const char *why;
    };
    const std::vector<Case> cases = {
        {"passes differ", result(3, "hit A", "1001") + result(3, "", "1001"), "different results in different passes"},
        {"two signatures", result(3, "hit A", "1001") + result(4, "", "1002"), "an expectation must come from one"},
        {"not a result", "{\"kind\":\"call\"}\n", "not a result line"},
        {"empty", "", "holds no results"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CheckFiles f;
        // Replaces the good file for A written by the constructor. B's file stays good and the one
        // result below agrees with it, so A's expectation is the only reason to refuse.
        zt::write_file(f.expect_a, c.expect);
        zt::write_file(f.dir / "results.0", result(3, "hit B", "1002"));
        zt::RunResult t = f.tally({f.dir / "results.0"}, f.dir / "tally.json");
        EXPECT_EQ(t.status, 2);
        EXPECT_NE(t.err.find(c.why), std::string::npos) << t.err;
    }
}

// Tally and summary files come from other processes: a field of the wrong type is refused
// with a message, not an abort.
TEST(SoakChecker, RefusesWronglyTypedReportInput)
{
    CheckFiles f;
    struct Case {
        const char *name, *tally, *summary;
    };
    // The first two cases have the wrong type in the tally and an empty summary; the third has an
    // acceptable tally, so the report must get as far as the summary to find its number.
    const Case cases[] = {
        {"a count that is a string", "{\"lines\":\"many\"}\n", ""},
        {"an expectation signature that is an object", "{\"lines\":1,\"expectations\":{\"A\":{}}}\n", ""},
        {"a failed load whose reason is a number", "{\"lines\":1}\n",
         "{\"worker\":0,\"loads_failed\":[{\"code\":2,\"reason\":7}]}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zt::write_file(f.dir / "tally.json", c.tally);
        zt::write_file(f.dir / "summary.jsonl", c.summary);
        zt::RunResult r = f.report(f.dir / "tally.json", f.dir / "summary.jsonl", 1);
        // Status 2 means the input was refused, as distinct from status 1, which is a verdict of
        // FAIL on readable input.
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("zarn-soak-check: unexpected content: "), std::string::npos) << r.err;
    }
}

TEST(SoakChecker, ReadsFifosAsTheyAreWrittenAndAddsUpFiles)
{
    CheckFiles f;
    const int kFiles = 3;
    std::vector<std::string> fifos;
    for (int i = 0; i < kFiles; i++) {
        fifos.push_back(f.dir / ("results." + std::to_string(i)));
        ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
    }
    // The writers open their FIFO (which waits for the reader) and write many lines.
    std::vector<std::thread> writers;
    // The threads read fifos by reference, so the vector must be complete before the first one
    // starts; i is captured by value because the loop goes on changing it.
    for (int i = 0; i < kFiles; i++)
        writers.emplace_back([&, i] {
            int fd = open(fifos[i].c_str(), O_WRONLY);
            if (fd < 0)
                return;
            std::string lines;
            // Odd n gives A's result and even n gives B's, so each writer supplies 1000 of both
            // and the report sees two versions.
            for (int n = 0; n < 2000; n++)
                lines += result(3, n % 2 ? "hit A" : "hit B", n % 2 ? "1001" : "1002", i);
            size_t done = 0;
            while (done < lines.size()) {
                // A line here is 177 bytes, so a writer has 354,000 bytes to send, more than a
                // pipe normally holds. The write blocks until the checker drains the FIFO, and a
                // partial write goes on from done.
                ssize_t w = write(fd, lines.data() + done, lines.size() - done);
                if (w <= 0)
                    break;
                done += static_cast<size_t>(w);
            }
            // Closing the last write end gives the checker its end of file; tally cannot finish
            // before that has happened on every FIFO.
            close(fd);
        });
    zt::RunResult t = f.tally(fifos, f.dir / "tally.json");
    // Joined before the status is asserted: a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the whole program.
    for (std::thread &w : writers)
        w.join();
    ASSERT_EQ(t.status, 0) << t.err;
    std::string summaries;
    // Each summary stands for 1999 calls and 1 request. Three of them give the 5997 calls and the
    // 6000 results looked for below.
    for (int i = 0; i < kFiles; i++)
        summaries += summary(i, 2000);
    zt::write_file(f.dir / "summary.jsonl", summaries);
    zt::RunResult r = f.report(f.dir / "tally.json", f.dir / "summary.jsonl", kFiles);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("results checked          6000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("calls replayed           5997"), std::string::npos) << r.out;
}

TEST(SoakChecker, ReleaseEndsTheWaitForAWriterThatNeverCame)
{
    CheckFiles f;
    std::string fifo = f.dir / "results.0";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    zt::RunResult t;
    bool done = false;
    // No writer opens this FIFO, so tally stays blocked and has to run on its own thread while
    // this one sends the release. t is assigned before done is set, and the release store pairs
    // with the acquire load in the loop.
    std::thread reader([&] {
        t = f.tally({fifo}, f.dir / "tally.json");
        __atomic_store_n(&done, true, __ATOMIC_RELEASE);
    });
    // Until the checker has opened the FIFO there is nobody to release; try again until then.
    while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
        // Release reports success even when no reader has the FIFO open, so its status cannot tell
        // whether it worked; only done ends the loop.
        zt::RunResult rel = zt::run({ZARN_SOAK_CHECK, "release", fifo});
        ASSERT_EQ(rel.status, 0);
        std::this_thread::yield();
    }
    reader.join();
    // A results file without lines is a valid input with a count of 0, whereas an empty
    // expectation file is refused.
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(zt::read_file(f.dir / "tally.json").find("\"lines\":0"), std::string::npos);
}

}  // namespace
