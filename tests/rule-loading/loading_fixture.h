// Fixtures for the loading tests: packs written by the builder into a temporary root, the
// library pointed at that root, and a few views of the process (descriptors, mappings).
#pragma once

#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/foundation/fixed_paths.h"
#include "core/rules/rule_records.h"
#include "pack.h"
#include "rules/region_builder.h"
#include "test_support.h"
#include "zarn/brp.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace rlt {

// A small rule set with every kind of pattern that loading converts: parameter patterns, a
// main pattern, argument patterns, a rule's own and the global false-positive rules.
inline std::string rules_source(uint64_t signature)
{
    return R"(
signature: )" + std::to_string(signature) + R"(
functions:
  - {name: eval, letter: e, param_flags: 4}
  - {name: base64_decode, letter: b}
  - {name: fopen, letter: f}
param_patterns:
  - pattern: '(?i)php://input'
rules:
  - id: 10001
    message: decoded eval
    subject: 'e\|b\|'
    args: {regex: 'sys.*'}
    arg0: {regex: 'x+'}
    arg1: {prefix: 'y'}
    false_positives:
      /own.php:
        - subject: 'e\|'
  - id: 10002
    message: open
    subject: {prefix: "f|"}
groups:
  - {id: 1, name: all, always: true, rules: [10001, 10002]}
false_positives:
  /global.php:
    - subject: 'f\|'
)";
}

// Script rules: "*" for every script, one script with a set of its own, one without rules,
// one naming a set whose files are removed by some tests.
inline const char *script_rules_source()
{
    return R"(
script_rules:
  index:
    "*": everywhere
    /var/www/a.php: only-a
    /var/www/b.php: only-a
    /var/www/none.php: null
    /var/www/late.php: late
  sets:
    everywhere:
      - {id: 501, message: first, subject: 'x\|'}
    only-a:
      - {id: 502, message: second, subject: {prefix: "e|"}}
    late:
      - {id: 503, message: third, subject: {first: m}}
)";
}

inline std::string opts_path(const std::string &root, const char *fixed)
{
    return root + fixed;
}

// Sets a file's modification time to t seconds (sub-second part given by nsec).
inline void set_mtime(const std::string &path, time_t t, long nsec = 0)
{
    struct timespec ts[2];
    ts[0].tv_sec = t;
    ts[0].tv_nsec = nsec;
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Number of open descriptors of this process.
inline int open_fd_count()
{
    return (int)zt::list_dir("/proc/self/fd").size();
}

// Lines of /proc/self/maps that name a file under dir, and all lines.
inline int mappings_under(const std::string &dir)
{
    std::string maps = zt::read_file("/proc/self/maps");
    int n = 0;
    for (size_t at = maps.find(dir); at != std::string::npos; at = maps.find(dir, at + 1))
        n++;
    return n;
}
inline int mapping_count()
{
    std::string maps = zt::read_file("/proc/self/maps");
    int n = 0;
    for (char c : maps)
        n += c == '\n';
    return n;
}

// Copies the library's extra record out of the region (it lies at an unaligned address) and
// runs pcre_exec on a compiled_regex record.
inline int run_compiled_regex(const uint8_t *crx, const char *subject, int options)
{
    if (compiled_regex_code_len(crx) <= 0)
        return -100;
    const uint8_t *extra = compiled_regex_extra(crx);
    pcre_extra ex;
    const pcre_extra *use = nullptr;
    if (extra) {
        memcpy(&ex, extra, sizeof ex);
        use = &ex;
    }
    int ov[30];
    return pcre_exec((const pcre *)compiled_regex_code(crx), use, subject, (int)strlen(subject), 0, options, ov, 30);
}

class LoadingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zarn_free_global_copy();
        ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
    }
    void TearDown() override
    {
        zarn_free_global_copy();
        zarn_set_root(nullptr);
    }
    packer::PackOptions options(bool versioned = false, bool deflt = true, bool mmap = true) const
    {
        packer::PackOptions o;
        o.outroot = dir.path();
        o.default_generation = deflt;
        o.versioned_generation = versioned;
        o.mmap = mmap;
        return o;
    }
    // Writes a pack. The mmap dumps record the addresses at which this process converted
    // them; those ranges stay reserved until the next load (make), so that nothing else of
    // this process (the sanitizers' allocators in particular) settles there in between.
    void pack(const std::string &source, const packer::PackOptions &o)
    {
        keep_places();
        packer::write_pack(YAML::Load(source), o);
    }
    void keep_places()
    {
        if (!places)
            places = std::make_unique<packer::MmapPlaces>();
    }
    void free_places() { places.reset(); }
    int make(const global_copy_args *args)
    {
        free_places();
        return zarn_make_global_copy(args);
    }
    // The default rules file (signature 1) and the script rules, written together so that
    // their mmap dumps get distinct addresses and can be mapped at the same time.
    void pack_script_rules(bool mmap = true)
    {
        pack(rlt::rules_source(1) + rlt::script_rules_source(), options(false, true, mmap));
    }
    std::string path(const char *fixed) const { return dir.path() + fixed; }
    void make_lock_file() { zt::write_file(path(ZARN_PATH_LOCK_FILE), ""); }
    // The state after a failed load or a release: nothing of a rule set is left.
    void expect_unloaded(const std::string &what) const
    {
        EXPECT_EQ(global_copy, nullptr) << what;
        EXPECT_EQ(global_copy_region, nullptr) << what;
        EXPECT_EQ(global_func_dict, nullptr) << what;
        EXPECT_EQ(global_domain_dict, nullptr) << what;
        EXPECT_EQ(global_func_mark_dict, nullptr) << what;
        EXPECT_EQ(global_fp_table, nullptr) << what;
        EXPECT_EQ(global_target_set, nullptr) << what;
        EXPECT_EQ(script_index, nullptr) << what;
        EXPECT_EQ(script_index_region, nullptr) << what;
    }
    zt::TempDir dir;
    std::unique_ptr<packer::MmapPlaces> places;
};

}  // namespace rlt
