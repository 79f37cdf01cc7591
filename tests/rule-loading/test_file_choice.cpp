// Which standard rules file is loaded, in which form, and what a failed load leaves.
#include <unistd.h>

#include <cstdio>

#include "loading_fixture.h"
#include "rules/region_builder.h"

namespace {

using rlt::LoadingTest;

enum class Dump { none, older, equal, newer, without_rules };

struct ChoiceRow {
    const char *name;
    bool deflt, versioned;    // which generations exist (default signature 1, versioned 2)
    time_t deflt_t, versioned_t;
    long deflt_nsec;          // sub-second part of the default file's time
    Dump dump;                // the mmap dump beside every rules file present
    bool lock_file;
    int code;
    uint64_t signature;       // of the loaded set, for code 0
    bool mapped;              // loaded from the mmap dump
    const char *chosen;       // the path zarn_get_current_db_path names afterwards
};

constexpr time_t T = 1700000000;

const ChoiceRow kChoiceRows[] = {
    {"only default", true, false, T, 0, 0, Dump::none, true, 0, 1, false, ZARN_PATH_RULES_DEFAULT},
    {"only versioned", false, true, 0, T, 0, Dump::none, true, 0, 2, false, ZARN_PATH_RULES_VERSIONED},
    {"equal times take versioned", true, true, T, T, 0, Dump::none, true, 0, 2, false, ZARN_PATH_RULES_VERSIONED},
    {"same second takes versioned", true, true, T, T, 900000000, Dump::none, true, 0, 2, false,
     ZARN_PATH_RULES_VERSIONED},
    {"default newer", true, true, T + 5, T, 0, Dump::none, true, 0, 1, false, ZARN_PATH_RULES_DEFAULT},
    {"versioned newer", true, true, T, T + 5, 0, Dump::none, true, 0, 2, false, ZARN_PATH_RULES_VERSIONED},
    // Mapping takes no lock: these succeed without a lock file.
    {"newer dump mapped", true, false, T, 0, 0, Dump::newer, false, 0, 1, true, ZARN_PATH_RULES_DEFAULT},
    {"equal-time dump mapped", true, false, T, 0, 0, Dump::equal, false, 0, 1, true, ZARN_PATH_RULES_DEFAULT},
    {"versioned dump mapped", true, true, T, T, 0, Dump::equal, false, 0, 2, true, ZARN_PATH_RULES_VERSIONED},
    {"older dump ignored", true, false, T, 0, 0, Dump::older, true, 0, 1, false, ZARN_PATH_RULES_DEFAULT},
    {"older dump needs the lock", true, false, T, 0, 0, Dump::older, false, 2, 0, false, ZARN_PATH_RULES_DEFAULT},
    {"plain file needs the lock", true, false, T, 0, 0, Dump::none, false, 2, 0, false, ZARN_PATH_RULES_DEFAULT},
    {"dump without rules file", true, false, T, 0, 0, Dump::without_rules, true, 2, 0, false, nullptr},
    {"nothing", false, false, 0, 0, 0, Dump::none, true, 2, 0, false, nullptr},
};

class FileChoice : public LoadingTest {
protected:
    void lay_out(const ChoiceRow &row)
    {
        struct Gen {
            bool present;
            uint64_t sig;
            bool versioned;
            time_t t;
            long nsec;
            const char *rules, *dump;
        } gens[] = {
            {row.deflt, 1, false, row.deflt_t, row.deflt_nsec, ZARN_PATH_RULES_DEFAULT, ZARN_PATH_RULESDUMP_DEFAULT},
            {row.versioned, 2, true, row.versioned_t, 0, ZARN_PATH_RULES_VERSIONED, ZARN_PATH_RULESDUMP_VERSIONED},
        };
        for (const Gen &g : gens) {
            if (!g.present)
                continue;
            pack(rlt::rules_source(g.sig), options(g.versioned, !g.versioned, row.dump != Dump::none));
            rlt::set_mtime(path(g.rules), g.t, g.nsec);
            switch (row.dump) {
            case Dump::none:
                ASSERT_FALSE(zt::file_exists(path(g.dump)));
                break;
            case Dump::older: rlt::set_mtime(path(g.dump), g.t - 1); break;
            case Dump::equal: rlt::set_mtime(path(g.dump), g.t); break;
            case Dump::newer: rlt::set_mtime(path(g.dump), g.t + 10); break;
            case Dump::without_rules:
                rlt::set_mtime(path(g.dump), g.t);
                ASSERT_EQ(unlink(path(g.rules).c_str()), 0);
                break;
            }
        }
        if (row.lock_file)
            make_lock_file();
    }
};

TEST_F(FileChoice, Table)
{
    for (const ChoiceRow &row : kChoiceRows) {
        SCOPED_TRACE(row.name);
        zt::TempDir fresh;
        dir.dir.swap(fresh.dir);  // each row in a directory of its own (the old one goes with fresh)
        ASSERT_EQ(zarn_set_root(dir.path().c_str()), 0);
        current_db_path[0] = '\0';
        lay_out(row);

        int code = make(nullptr);
        ASSERT_EQ(code, row.code);
        EXPECT_EQ(database_version, 0);
        if (row.chosen) {
            EXPECT_EQ(std::string(zarn_get_current_db_path()), path(row.chosen));
        }
        if (code != 0) {
            expect_unloaded(row.name);
            continue;
        }
        ASSERT_NE(global_copy, nullptr);
        EXPECT_EQ(global_copy_root_db_sig(global_copy), row.signature);
        EXPECT_EQ(global_copy_release, row.mapped ? mmapdumpfile_free : free);
        EXPECT_EQ(rlt::mappings_under(dir.path()) > 0, row.mapped);
        EXPECT_EQ((void *)global_func_dict, (void *)global_copy_root_func_dict(global_copy));
        EXPECT_EQ((void *)global_domain_dict, (void *)global_copy_root_domain_dict(global_copy));
        EXPECT_EQ((void *)global_func_mark_dict, (void *)global_copy_root_func_mark_dict(global_copy));
        EXPECT_EQ((void *)global_fp_table, (void *)global_copy_root_fp_table(global_copy));
        EXPECT_EQ((void *)global_target_set, (void *)global_copy_root_target_set(global_copy));
        EXPECT_NE(map_get_(global_func_dict, "eval"), nullptr);
        zarn_free_global_copy();
        expect_unloaded(std::string(row.name) + " released");
        EXPECT_EQ(rlt::mappings_under(dir.path()), 0);
    }
}

// A region without numbered pointer 0 holds no rule set: code 3, and the region just read or
// mapped is released with everything else.
TEST_F(FileChoice, RegionWithoutRootIsRefused)
{
    for (bool mmap : {false, true}) {
        SCOPED_TRACE(mmap ? "mmap dump" : "plain file");
        pack(rlt::rules_source(7), options());
        ASSERT_EQ(make(nullptr), 0) << "an earlier set, released by the failed load";
        keep_places();
        packer::write_region_files([](packer::Region &r) { r.alloc(64); }, path(ZARN_PATH_RULES_DEFAULT),
                                   mmap ? path(ZARN_PATH_RULESDUMP_DEFAULT) : "");
        if (!mmap)
            unlink(path(ZARN_PATH_RULESDUMP_DEFAULT).c_str());
        make_lock_file();
        EXPECT_EQ(make(nullptr), 3);
        expect_unloaded("no root");
        EXPECT_EQ(rlt::mappings_under(dir.path()), 0);
    }
}

// A load that fails after the files were looked at leaves nothing of the earlier set.
TEST_F(FileChoice, FailedLoadReleasesEarlierSet)
{
    pack(rlt::rules_source(1), options());
    pack_script_rules();
    ASSERT_EQ(make(nullptr), 0);
    ASSERT_NE(script_index, nullptr);
    ASSERT_EQ(unlink(path(ZARN_PATH_RULES_DEFAULT).c_str()), 0);
    EXPECT_EQ(make(nullptr), 2);
    expect_unloaded("after code 2");
    EXPECT_EQ(rlt::mappings_under(dir.path()), 0);
}

// A second load without a release in between replaces the set, also when both come from the
// same mmap dump (whose address the first mapping holds).
TEST_F(FileChoice, LoadWhileLoadedReplacesTheSet)
{
    pack(rlt::rules_source(1), options());
    pack_script_rules();
    ASSERT_EQ(make(nullptr), 0);
    ASSERT_EQ(global_copy_release, mmapdumpfile_free);
    int maps = rlt::mappings_under(dir.path());
    ASSERT_EQ(make(nullptr), 0);
    EXPECT_EQ(global_copy_release, mmapdumpfile_free) << "the mapping was given up before mapping again";
    EXPECT_EQ(rlt::mappings_under(dir.path()), maps);
    EXPECT_NE(script_index, nullptr);
}

}  // namespace
