// Shared by the pd database loader tests: small builder-made databases, the loader's state
// saved and restored around each test, and the proof that nothing of a file stays loaded.
#pragma once

#include "pd/pd_database.h"

#include "core/foundation/loadstore.h"
#include "core/rules/pd_database.h"
#include "test_support.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace pdl {

using namespace packer::pd;

inline HsPattern pat(const std::string &expr, uint32_t bit, const std::string &confirm = "")
{
    HsPattern p;
    p.expression = expr;
    p.bit = bit;
    if (!confirm.empty())
        p.confirm = confirm;
    return p;
}

// A database that reaches every kind of structure: initial words, groups, a confirm entry
// with study data (when with_confirm), the database list, exclude and domain databases, a
// request-init record, the fopen record and two more records with suppression and candidate
// entries, names and messages.
inline PdModel full_model(bool with_confirm = true, int32_t signature = 42)
{
    PdModel m;
    m.signature = signature;
    m.initial_bits = {1, 8, 9, 12};
    m.groups = {{1, 1}, {7, 0}};
    HsDatabase params{"params", {pat("\\.php$", 16), pat("/uploads/", 17)}};
    if (with_confirm)
        params.patterns.push_back(pat("base64_decode", 18, "(?:eval|assert)\\s*\\(\\s*base64_decode"));
    m.databases = {params, {"script", {pat("^/tmp/", 19)}}, {"excl", {pat("^/var/www/vendor/", 0)}},
                   {"dom", {pat("^mail\\.example\\.net$", 0)}}};
    m.exclude_db = 2;
    m.domain_db = 3;
    PdRecord rinit;
    rinit.flags = PD_FLAG_SCRIPT;
    rinit.script_db = 1;
    rinit.candidates = {{120001, 0, 0, 0, std::string("Request from /tmp"), {19}}};
    m.rinit = rinit;
    PdRecord fopen;
    fopen.name = "fopen";
    fopen.letter = 'f';
    fopen.flags = PD_FLAG_READ_ONLY_OPEN | PD_FLAG_DANGER_FILE;
    m.fopen = fopen;
    PdRecord up;
    up.name = "move_uploaded_file";
    up.letter = 'm';
    up.flags = PD_FLAG_PARAMS | PD_FLAG_EXCLUDE_ARGS;
    up.params_db = 0;
    up.suppress = {{16, {7}}};
    up.candidates = {{51001, 1, 2, 1, std::string("Upload of a PHP file"), {16, 17}}, {51002, 0, 0, 0, std::nullopt, {16}}};
    PdRecord ev;
    ev.name = "eval";
    ev.letter = 'e';
    ev.flags = PD_FLAG_PARAM0 | PD_FLAG_CAPTURE_PARAMS;
    ev.param0_db = 0;
    ev.candidates = {{52001, 0, 0, 0, std::string("eval of decoded text"), {18}}};
    m.records = {up, ev};
    return m;
}

inline std::string build(const PdModel &m, PdLayout *layout = nullptr)
{
    return build_pd_database(m, layout);
}

// The loader's process-wide state is restored after every test, so that tests do not see each
// other's paths, root or database.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_paths[0] = v2_database_paths[0];
        saved_paths[1] = v2_database_paths[1];
        saved_root = zarn_get_root();
        saved_path = zarn_get_current_db_path();
        zarn_pd_database_deinit();
    }
    void TearDown() override
    {
        zarn_pd_database_deinit();
        v2_database_paths[0] = saved_paths[0];
        v2_database_paths[1] = saved_paths[1];
        zarn_set_root(saved_root.c_str());
        memcpy(current_db_path, saved_path.c_str(), saved_path.size() + 1);
    }
    // Points both slots at files of our directory (neither needs to exist).
    void use_paths(const std::string &a, const std::string &b)
    {
        first = a;
        second = b;
        zarn_pd_set_v2_database_paths(first.c_str(), second.c_str());
    }
    int load_bytes(const std::string &bytes)
    {
        zt::write_file(dir / "db", bytes);
        use_paths(dir / "db", dir / "absent");
        return zarn_pd_database_init();
    }

    zt::TempDir dir;
    std::string first, second;
    const char *saved_paths[2] = {nullptr, nullptr};
    std::string saved_root, saved_path;
};

// Lines of /proc/self/maps that name path.
inline std::string real(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

inline int mappings_of(const std::string &given)
{
    std::string path = real(given);
    std::ifstream in("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            ++n;
    return n;
}

// Descriptors of this process open on path.
inline int descriptors_of(const std::string &given)
{
    std::string path = real(given);
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, (size_t)len) == path)
            ++n;
    }
    closedir(d);
    return n;
}

// Nothing of path is loaded: the state is the initial one and the file is neither mapped nor
// open.
inline void expect_unloaded(const std::string &path)
{
    EXPECT_EQ(pd_database_map, nullptr);
    EXPECT_EQ(pd_database_len, 0u);
    EXPECT_EQ(pd_database_fd, -1);
    EXPECT_EQ(pd_database_scratch, nullptr);
    EXPECT_EQ(pd_database_confirm_count, 0u);
    EXPECT_EQ(mappings_of(path), 0);
    EXPECT_EQ(descriptors_of(path), 0);
}

}  // namespace pdl
