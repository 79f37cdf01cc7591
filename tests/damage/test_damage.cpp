// Damaged data files of every kind, loaded the way a worker loads them: the replay driver runs
// the example traces over a root in which one file is damaged (cut, bits flipped, 8-byte
// words set to 0, all ones or a small offset, random bytes inside a stored compiled pattern).
// Every run must end normally within its time limit and without a sanitizer report: a
// damaged file is refused or, where the damage leaves it loadable, used without harm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "packer/pack.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kOpts = "usr/share/zarn-php-opts/";
const std::string kScripts = kOpts + "phpolvane.compiled.rules/";

struct Kind {
    const char *name;
    std::string file;                 // relative to the root
    std::vector<std::string> remove;  // files taken away so that this one is read
    const char *source;               // zarn-replay --source
};

const std::vector<Kind> &kinds()
{
    static const std::vector<Kind> k = {
        {"rules file", kOpts + ".rules", {kOpts + ".rulesdump"}, "rules"},
        {"mmap dump", kOpts + ".rulesdump", {}, "rules"},
        {"pd database", kOpts + ".rules.v2", {}, "auto"},
        {"script rules mmap dump", kScripts + "everywhere.sruledump", {}, "rules"},
        {"script rules file",
         kScripts + "everywhere.srule",
         {kScripts + "everywhere.sruledump", kScripts + "contact-form.sruledump", kScripts + "legacy-upload.sruledump"},
         "rules"},
        {"script index mmap dump", kScripts + "autorules.slistdump", {}, "rules"},
        {"script index file", kScripts + "autorules.slist", {kScripts + "autorules.slistdump"}, "rules"},
        {"rules whitelist", kOpts + "rules_whitelist", {}, "auto"},
        {"application whitelist", kOpts + "applications/shop_rules_whitelist", {}, "auto"},
        {"compiled exclude pattern", kOpts + "pd-combined-compiled", {}, "auto"},
    };
    return k;
}

struct Damage {
    std::string name;
    std::string bytes;
};

// Offsets of the stored compiled patterns in an unscrambled file: PCRE's magic in this host's
// order, followed by a recorded size that fits.
std::vector<std::pair<size_t, size_t>> patterns_in(const std::string &b)
{
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t at = 0; (at = b.find("ERCP", at)) != std::string::npos; at++) {
        if (at + 64 > b.size())
            break;
        uint32_t size;
        memcpy(&size, b.data() + at + 4, 4);
        if (size >= 64 && size <= b.size() - at)
            out.emplace_back(at, size);
    }
    return out;
}

std::vector<Damage> damages_of(const std::string &good, uint32_t seed)
{
    std::vector<Damage> out;
    std::mt19937 rng(seed);
    const size_t n = good.size();
    for (size_t cut : {size_t(0), size_t(1), size_t(8), size_t(31), size_t(32), size_t(33), size_t(64), n / 3,
                       n / 2, n - 1}) {
        if (cut < n)
            out.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    }
    for (int i = 0; i < 16; i++) {
        std::string b = good;
        size_t at = rng() % n;
        b[at] ^= (char)(1u << (rng() % 8));
        out.push_back({"bit flipped at " + std::to_string(at), b});
    }
    const uint64_t words[] = {0, ~0ull, 16};
    for (int i = 0; i < 8 && n >= 8; i++) {
        size_t at = (rng() % (n - 7)) & ~size_t(7);
        for (uint64_t w : words) {
            std::string b = good;
            memcpy(&b[at], &w, 8);
            out.push_back({"word " + std::to_string(w) + " at " + std::to_string(at), b});
        }
    }
    auto pats = patterns_in(good);
    for (size_t p = 0; p < pats.size() && p < 6; p++) {
        for (int i = 0; i < 4; i++) {
            std::string b = good;
            auto [at, size] = pats[p];
            size_t k = at + 64 + rng() % (size - 64 > 0 ? size - 64 : 1);
            b[k] = (char)rng();
            b[at + 64 + rng() % (size - 64)] = (char)rng();
            out.push_back({"pattern bytes at " + std::to_string(k), b});
        }
    }
    return out;
}

class Damaged : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new zt::TempDir();
        pristine_ = root_->path() + "/pristine";
        packer::PackOptions o;
        o.outroot = pristine_;
        o.complete_root = true;  // with the lock file, as zarn-pack writes a root
        packer::write_pack(YAML::LoadFile(std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml"), o);
        zt::RunOptions ro;
        ro.env = {"ZARN_ROOT=" + pristine_};
        zt::RunResult r = zt::run({ZARN_FILTER_COMPILER}, ro);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto &e : fs::directory_iterator(std::string(ZARN_SOURCE_DIR) + "/examples/traces"))
            traces_.push_back(e.path().string());
        std::sort(traces_.begin(), traces_.end());
    }
    static void TearDownTestSuite()
    {
        delete root_;
        root_ = nullptr;
    }

    // Runs the driver over a copy of the pristine root with the kind's file replaced by each
    // damage in turn, on a few threads; returns the failures.
    std::vector<std::string> run_kind(const Kind &k, const std::vector<Damage> &ds)
    {
        const unsigned workers = 6;
        std::vector<std::string> roots;
        for (unsigned w = 0; w < workers; w++) {
            std::string r = root_->path() + "/w" + std::to_string(w);
            fs::remove_all(r);
            fs::copy(pristine_, r, fs::copy_options::recursive);
            for (const std::string &rel : k.remove)
                fs::remove(r + "/" + rel);
            roots.push_back(r);
        }
        std::atomic<size_t> next{0};
        std::mutex mu;
        std::vector<std::string> failures;
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; w++)
            threads.emplace_back([&, w] {
                for (size_t i; (i = next++) < ds.size();) {
                    const std::string target = roots[w] + "/" + k.file;
                    zt::write_file(target + ".tmp", ds[i].bytes);
                    fs::rename(target + ".tmp", target);
                    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "30", ZARN_REPLAY, "--root",
                                                     roots[w], "--source", k.source, "--quiet", "--repeat", "2"};
                    argv.insert(argv.end(), traces_.begin(), traces_.end());
                    zt::RunResult r = zt::run(argv);
                    std::string why;
                    if (r.signal)
                        why = "died with signal " + std::to_string(r.signal);
                    else if (r.status == 124 || r.status == 137)
                        why = "hung (stopped at the time limit)";
                    // 4: the damaged file was refused and no rule set loaded, which the driver
                    // says and ends with; any other status is a fault.
                    else if (r.status != 0 && r.status != 4)
                        why = "status " + std::to_string(r.status);
                    else if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error") != std::string::npos)
                        why = "sanitizer report";
                    if (!why.empty()) {
                        std::lock_guard<std::mutex> g(mu);
                        failures.push_back(ds[i].name + ": " + why + "\n" + r.err.substr(0, 2000));
                    }
                }
            });
        for (auto &t : threads)
            t.join();
        return failures;
    }

    static zt::TempDir *root_;
    static std::string pristine_;
    static std::vector<std::string> traces_;
};

zt::TempDir *Damaged::root_ = nullptr;
std::string Damaged::pristine_;
std::vector<std::string> Damaged::traces_;

TEST_F(Damaged, EveryKindOfFileLoadsSafely)
{
    uint32_t seed = 2281;
    for (const Kind &k : kinds()) {
        SCOPED_TRACE(k.name);
        std::string good;
        ASSERT_TRUE(zt::read_file(pristine_ + "/" + k.file, &good)) << k.file;
        std::vector<Damage> ds = damages_of(good, seed++);
        ASSERT_GT(ds.size(), 20u);
        std::vector<std::string> failures = run_kind(k, ds);
        for (const std::string &f : failures)
            ADD_FAILURE() << k.name << ": " << f;
        printf("  %-26s %zu damaged files, %zu failures\n", k.name, ds.size(), failures.size());
    }
}

// The unscrambled files hold stored patterns the damages above reach into.
TEST_F(Damaged, StoredPatternsAreFound)
{
    for (const char *rel : {".rulesdump", ".rules.v2", "pd-combined-compiled"}) {
        std::string b = zt::read_file(pristine_ + "/" + kOpts + rel);
        EXPECT_FALSE(patterns_in(b).empty()) << rel;
    }
}

}  // namespace
