// A rules file of realistic size: tens of thousands of rules make a region of well over
// 16 MiB, where the dump writer's relocation scan meets windows inside pointers that read as
// addresses by chance. Both dump forms must load and pass the pointer walk.
#include <sstream>

#include "loading_fixture.h"

namespace {

using rlt::LoadingTest;

const int kRules = 26000;

// Rules with two or three patterns each over eight functions, as a converted rule pack has.
// Half of them carry script suffixes of every length from 34 to 83: a text pointer followed by
// a length equal to the byte that names the region's place is what a careless relocation scan
// mistakes for an address (the library then refuses the file with code 2).
std::string large_source()
{
    static const char *const functions[] = {"eval", "system", "include", "fopen",
                                            "file_put_contents", "mail", "exec", "assert"};
    std::ostringstream s;
    s << "signature: 4242\nfunctions:\n";
    for (int f = 0; f < 8; f++)
        s << "  - {name: " << functions[f] << ", letter: " << (char)('a' + f) << ", param_flags: 4}\n";
    s << "rules:\n";
    for (int i = 0; i < kRules; i++) {
        s << "  - id: " << 100000 + i << "\n"
          << "    message: generated rule " << i << " against payload family " << i % 97 << "\n"
          << "    subject: '" << (char)('a' + i % 8) << "\\|" << std::string(i % 40, '.') << "'\n"
          << "    args: {regex: '(?i)(?:payload" << i << "|marker_" << i % 313 << "_[a-z]{2,8})'}\n";
        if (i % 2 == 0)
            s << "    arg0: {regex: '^/var/www/site" << i % 41 << "/.*\\.ph(p|tml)$'}\n";
        else
            s << "    script: {suffix: /wp-content/plugins/plugin-" << i % 97 << "/" << std::string(i % 50, 'x')
              << ".php}\n";
    }
    s << "groups:\n  - id: 1\n    name: all\n    always: true\n    rules: [";
    for (int i = 0; i < kRules; i++)
        s << (i ? ", " : "") << 100000 + i;
    s << "]\n";
    return s.str();
}

uint64_t rule_count()
{
    uint64_t n = 0;
    for (const uint8_t *r = global_copy_root_rules(global_copy); r != nullptr; r = rule_next(r))
        n++;
    return n;
}

class LargeRules : public LoadingTest {};

TEST_F(LargeRules, RegionOverSixteenMiBLoadsFromEitherDump)
{
    const std::string source = large_source();
    for (bool mmap : {true, false}) {
        SCOPED_TRACE(mmap ? "mmap dump" : "plain dump");
        pack(source, options(false, true, mmap));
        make_lock_file();
        ASSERT_EQ(make(nullptr), 0);
        ASSERT_NE(global_copy, nullptr);
        EXPECT_GT(brp_get_region_size(global_copy_region), 16u << 20);
        EXPECT_EQ(rule_count(), (uint64_t)kRules);
        zarn_free_global_copy();
        if (mmap)
            unlink(path(ZARN_PATH_RULESDUMP_DEFAULT).c_str());
    }
}

}  // namespace
