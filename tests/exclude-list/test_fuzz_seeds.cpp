// The exclude-list fuzzer's seeds are files written by the filter compiler: this test checks
// that the committed seeds are what it writes for their pattern lists (and that they are the
// compiled forms of the joined texts the fuzzer knows), and rewrites them when
// ZARN_UPDATE_SEEDS is set (ZARN_UPDATE_SEEDS=1 ./test_exclude_list --gtest_filter='ExcludeSeeds.*').
#include <pcre.h>

#include <cstdlib>

#include "exclude_test_util.h"

using namespace et;

namespace {

struct Seed {
    const char *file;
    const char *lines;   // the filter compiler's input
    const char *joined;  // the text it compiles: one of the fuzzer's known texts
    size_t cut;          // 0: the whole file
};

const Seed kSeeds[] = {
    {"one-line.bin", "tmp\n", "(tmp)", 0},
    {"three-lines.bin", "^/srv/\n\\.inc$\nevil[0-9]+\\.php$\n", "(^/srv/)|\\.inc$|evil[0-9]+\\.php$", 0},
    {"named-groups.bin", "(?<dir>/var/tmp)/(?<fil>[a-z]+)\n", "((?<dir>/var/tmp)/(?<fil>[a-z]+))", 0},
    {"ten-groups.bin", "^/home/[^/]+/public_html/cache/\n/wp-content/uploads/.*\\.php$\n(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\n",
     "(^/home/[^/]+/public_html/cache/)|/wp-content/uploads/.*\\.php$|(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", 0},
    {"one-line-cut.bin", "tmp\n", "(tmp)", 40},
};

std::string pcre_bytes(const char *text)
{
    const char *err = nullptr;
    int off = 0;
    pcre *re = pcre_compile(text, 0, &err, &off, nullptr);
    if (!re)
        return "";
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    std::string bytes((const char *)re, size);
    pcre_free(re);
    return bytes;
}

TEST(ExcludeSeeds, CommittedSeedsAreFilterCompilerOutput)
{
    const std::string dir = std::string(ZARN_SOURCE_DIR) + "/fuzz/rules/corpus/exclude_list/";
    bool update = std::getenv("ZARN_UPDATE_SEEDS") != nullptr;
    for (const Seed &s : kSeeds) {
        SCOPED_TRACE(s.file);
        std::string bytes = compiled_file(s.lines);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, pcre_bytes(s.joined));
        if (s.cut)
            bytes.resize(s.cut);
        if (update)
            zt::write_file(dir + s.file, bytes);
        std::string have;
        ASSERT_TRUE(zt::read_file(dir + s.file, &have)) << "missing seed; run with ZARN_UPDATE_SEEDS=1";
        EXPECT_EQ(have, bytes) << "stale seed; run with ZARN_UPDATE_SEEDS=1";
    }
}

}  // namespace
