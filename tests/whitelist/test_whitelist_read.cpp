// Reading rules whitelist files written by the builder: what the map, the global item, the
// listing and the lookup give for both versions, and how damaged files are taken.
#include "whitelist_test_util.h"

#include "core/foundation/loadstore.h"
#include "core/foundation/map.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

using namespace wlt;

namespace {

// The reader leaves its results in globals (the version, the current and global items, the file
// buffer), so the fixture resets them around a test. Files go into a temporary directory that is a
// member and so lives as long as the test.
class WhitelistRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        wl_current_item = nullptr;
        wl_global_item = nullptr;
        zarn_free_wl_buffer();
        // Starting from 3 gives a known value; a test that checks whether a read changes the
        // version or leaves it alone first puts 4 here.
        wl_api_ver = 3;
    }
    void TearDown() override
    {
        wl_current_item = nullptr;
        zarn_free_wl_buffer();
    }
    std::string file(const Whitelist &wl, const std::string &name = "rules_whitelist")
    {
        std::string path = dir / name;
        write_whitelist(path, wl);
        return path;
    }
    std::string file_bytes(const std::string &bytes, const std::string &name = "rules_whitelist")
    {
        std::string path = dir / name;
        zt::write_file(path, bytes);
        return path;
    }
    zt::TempDir dir;
};

// Sets the current item to the script's item (none for a null script) and asks the lookup.
int lookup(map *m, const char *script, uint32_t id)
{
    // item_of gives null for a name that is not in the map, so a script without an entry is looked
    // up just like no current item. That is why "/elsewhere.php" can still be answered by the
    // global item.
    wl_current_item = script ? item_of(m, script) : nullptr;
    return zarn_is_file_white_listed(id);
}

struct Lookup {
    const char *script;  // null: no current item
    uint32_t id;
    int want;
};

struct Case {
    const char *name;
    Whitelist wl;
    std::vector<Lookup> lookups;
};

TEST_F(WhitelistRead, EntriesGiveMapGlobalItemAndLookups)
{
    // An entry with an empty name becomes the global item only if it has a nonzero id and no
    // global item was taken before; otherwise it lands in the map under "". In the v3 case with
    // {0, 7, 0, 8} and then {9}, 7 and 8 hold for any script, while 9 holds only when "" is the
    // current item.
    const Case cases[] = {
        {"v3 all-zero entry whitelists every rule",
         {3, {{"/a.php", {}}, {"/b.php", {4}}}},
         {{"/a.php", 1, 1}, {"/a.php", 0xFFFFFFFF, 1}, {"/b.php", 4, 1}, {"/b.php", 5, 0}, {nullptr, 4, 0}}},
        {"v4 zeros whitelist every rule, no ids whitelist nothing",
         {4, {{"/zeros.php", {0, 0}}, {"/none.php", {}}, {"/b.php", {4}}}},
         {{"/zeros.php", 77, 1}, {"/none.php", 4, 0}, {"/none.php", 0, 0}, {"/b.php", 4, 1}}},
        {"v4 no ids as the last entry",
         {4, {{"/b.php", {4}}, {"/none.php", {}}}},
         {{"/none.php", 4, 0}, {"/b.php", 4, 1}}},
        {"v3 first empty name with ids is the global item",
         {3, {{"/a.php", {3}}, {"", {0, 7, 0, 8}}, {"", {9}}}},
         {{"/a.php", 7, 1}, {"/a.php", 8, 1}, {"/a.php", 3, 1}, {"/a.php", 9, 0}, {nullptr, 7, 1}, {"", 9, 1},
          {"", 7, 1}, {"/elsewhere.php", 8, 1}}},
        {"v4 first empty name with ids is the global item",
         {4, {{"", {0, 7}}, {"/a.php", {3}}, {"", {9}}}},
         {{"/a.php", 7, 1}, {"/a.php", 3, 1}, {"/a.php", 9, 0}, {nullptr, 7, 1}, {nullptr, 9, 0}, {"", 9, 1}}},
        {"v3 empty name without ids goes into the map",
         {3, {{"", {}}, {"", {5}}}},
         // The all-zero entry came first: the later one with ids is the global item.
         {{"", 5, 1}, {"", 6, 1}, {nullptr, 5, 1}, {nullptr, 6, 0}}},
        {"v4 empty name with zero ids goes into the map",
         {4, {{"", {0}}, {"/a.php", {2}}}},
         {{"", 5, 1}, {"/a.php", 5, 0}, {nullptr, 5, 0}}},
        {"v4 empty name without ids goes into the map",
         {4, {{"", {}}, {"", {6}}}},
         {{"", 6, 1}, {"", 1, 0}, {nullptr, 6, 1}}},
        {"v3 later entry of the same name wins",
         {3, {{"/a.php", {1}}, {"/a.php", {2}}}},
         {{"/a.php", 1, 0}, {"/a.php", 2, 1}}},
        {"v4 later entry of the same name wins",
         {4, {{"/a.php", {1}}, {"/a.php", {}}}},
         {{"/a.php", 1, 0}}},
        {"global item holds for a script without an entry",
         {4, {{"", {5, 6}}, {"/a.php", {1}}}},
         {{nullptr, 6, 1}, {"/a.php", 6, 1}, {"/a.php", 1, 1}, {nullptr, 1, 0}}},
        {"no entry at all", {4, {}}, {{nullptr, 1, 0}, {nullptr, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Map m;
        std::string path = file(c.wl);
        EXPECT_EQ(zarn_read_whitelist_from_file(m.get(), path.c_str()), 0);
        EXPECT_EQ(wl_api_ver, c.wl.version);
        EXPECT_EQ(read_back(m.get()), model_of(c.wl));
        for (const Lookup &l : c.lookups)
            EXPECT_EQ(lookup(m.get(), l.script, l.id), l.want)
                << (l.script ? l.script : "(no current item)") << " id " << l.id;
        // The current item was reached through m, so it is dropped before the map is released.
        wl_current_item = nullptr;
        // Released by hand so that the cleared state can be checked. The destructor of Map then
        // calls the same function again on the zeroed record, which it has to accept.
        zarn_free_rules_whitelist(m.get());
        EXPECT_EQ(wl_global_item, nullptr);
        for (uint8_t b : m.m.bytes)
            ASSERT_EQ(b, 0) << "map record not cleared";
    }
}

TEST_F(WhitelistRead, ListingShowsEntriesInFileOrderBeforeSorting)
{
    struct ListCase {
        const char *name;
        // The ids are given out of order on purpose: the listing must show 7 before 9, as in the
        // file, although the stored item is sorted from high to low.
        Whitelist wl;
        std::string want;
    } cases[] = {
        {"v3 ids 7, 0, 9",
         {3, {{"/a.php", {7, 0, 9}}, {"/all.php", {}}}},
         "---\n# API_VER: 3\n\"/a.php\":\n# PAD\n- 7\n- 9\n\"/all.php\": []\n...\n"},
        {"v4 zeros are listed",
         {4, {{"", {0, 3}}, {"/n.php", {}}, {"/z.php", {0}}}},
         "---\n# API_VER: 4\n\"\":\n# PAD\n- 0\n- 3\n\"/n.php\": []\n\"/z.php\":\n# PAD\n- 0\n...\n"},
        {"v4 no entries", {4, {}}, "---\n# API_VER: 4\n...\n"},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        Map m;
        std::string listing = read_listing(m.get(), file(c.wl));
        EXPECT_EQ(listing, c.want);
        EXPECT_EQ(listing, model_listing(c.wl));
    }
    // The stored v3 item is sorted after it was listed: 9, 7 and thirty zeros.
    Map m;
    read_listing(m.get(), file({3, {{"/a.php", {7, 0, 9}}}}));
    // A version 3 item has 32 slots whatever number of ids was given, so the two nonzero ids are
    // followed by zeros.
    std::vector<uint32_t> want(32, 0);
    want[0] = 9;
    want[1] = 7;
    EXPECT_EQ(item_ids(item_of(m.get(), "/a.php"), 3), want);
}

TEST_F(WhitelistRead, PaddingLineFollowsTheIdsAddress)
{
    // A v4 entry's ids follow a name of L bytes: the name length moves their alignment.
    for (size_t len = 1; len <= 8; ++len) {
        SCOPED_TRACE(len);
        Map m;
        std::string path = file({4, {{std::string(len, 'p'), {1}}}});
        // The listing is read raw here, since read_listing would replace the padding line and its
        // address with a fixed marker.
        std::string raw;
        {
            zt::TempDir d;
            int fd = open((d / "l").c_str(), O_RDWR | O_CREAT, 0600);
            zarn_read_whitelist_from_file2(m.get(), path.c_str(), fd);
            close(fd);
            raw = zt::read_file(d / "l");
        }
        // The ids come after the version (4 bytes), the name length (2), the name with its NUL
        // (len + 1) and the count byte, so at offset len + 8. A name of 4 bytes puts them at 12,
        // one of 5 bytes at 13.
        const uint8_t *ids = wl_buffer + 4 + 2 + (len + 1) + 1;
        char line[96];
        snprintf(line, sizeof line, "# rules %s [%p]\n",
                 ((uintptr_t)ids % 4 == 0) ? "padding ok" : "bad padding warning", (const void *)ids);
        EXPECT_NE(raw.find(line), std::string::npos) << raw;
    }
}

TEST_F(WhitelistRead, MissingFileChangesNothingAndWritesNothing)
{
    Map m;
    std::string path = file({4, {{"/a.php", {1}}, {"", {2}}}});
    zarn_read_whitelist_from_file(m.get(), path.c_str());
    // Taken after a good read, so that the comparison at the end covers both the map entry and the
    // global item.
    Model before = read_back(m.get());
    std::string missing = dir / "no_such_whitelist";
    EXPECT_EQ(zarn_read_whitelist_from_file(m.get(), missing.c_str()), 0);
    // Not even the "---" and "..." markers are written, unlike for a file that exists but is
    // empty.
    EXPECT_EQ(read_listing(m.get(), missing), "");
    EXPECT_EQ(wl_api_ver, 4u);
    EXPECT_EQ(read_back(m.get()), before);
}

TEST_F(WhitelistRead, LookupSearchesSortedIdsExactly)
{
    // A fixed seed gives the same ids and probes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    struct IdSet {
        const char *name;
        std::vector<uint32_t> ids;
    } sets[] = {
        {"one", {5}},
        {"extremes", {1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF}},
        {"with zeros", {0, 0, 10, 20, 30}},
        {"32 ids", {}},
        {"255 ids", {}},
    };
    // Setting the lowest bit keeps the ids nonzero.
    for (uint32_t i = 0; i < 32; ++i)
        sets[3].ids.push_back(rng() | 1);
    // The ids lie in 1 to 2000 and may repeat, so the search also has to cope with duplicates. 255
    // is the most that the one-byte count of version 4 can hold.
    for (uint32_t i = 0; i < 255; ++i)
        sets[4].ids.push_back(rng() % 2000 + 1);
    for (unsigned version : {3u, 4u}) {
        for (const IdSet &s : sets) {
            // A version 3 entry has room for 32 ids, so the largest set runs for version 4 only.
            if (version == 3 && s.ids.size() > 32)
                continue;
            SCOPED_TRACE(std::string(s.name) + " v" + std::to_string(version));
            for (bool global : {false, true}) {
                Map m;
                // The same ids are stored once under a script and once under the empty name. In
                // the second case no current item is set, so only the global item can give the
                // answer.
                std::string key = global ? "" : "/s.php";
                zarn_read_whitelist_from_file(m.get(), file({version, {{key, s.ids}}}).c_str());
                const char *script = global ? nullptr : "/s.php";
                const uint8_t *item = global ? wl_global_item : item_of(m.get(), "/s.php");
                ASSERT_NE(item, nullptr);
                // What the item holds after sorting, unused version-3 slots (zeros) included.
                std::vector<uint32_t> stored = item_ids(item, version);
                for (uint32_t id : s.ids) {
                    // Zero is left to the probes below, where the stored slots decide. With the
                    // set {5}, version 3 stores 5 and 31 zeros, so a lookup of 0 gives 1; version
                    // 4 stores only 5, so it gives 0.
                    if (id != 0) {
                        EXPECT_EQ(lookup(m.get(), script, id), 1) << id;
                    }
                }
                // Most of the fixed probes are near misses: 4 and 6 around 5, 0xFFFFFFFE and
                // 0x80000001 next to the extremes, 2001 and 2002 just above the range of the 255
                // ids.
                std::vector<uint32_t> probes = {0, 2, 3, 4, 6, 0xFFFFFFFE, 0x80000001, 2001, 2002};
                for (int k = 0; k < 200; ++k)
                    probes.push_back(rng());
                for (uint32_t p : probes) {
                    // A plain linear search over the stored ids is the yardstick for the lookup.
                    bool in = std::find(stored.begin(), stored.end(), p) != stored.end();
                    EXPECT_EQ(lookup(m.get(), script, p), in ? 1 : 0) << p;
                }
                wl_current_item = nullptr;
            }
        }
    }
}

TEST_F(WhitelistRead, OtherVersionsLoadNothingAndAnswerNo)
{
    for (uint32_t version : {0u, 2u, 5u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(version);
        Map m;
        std::string bytes = packer::pd::build_rules_whitelist({4, {{"", {1}}, {"/a.php", {}}}});
        // Only the version field is replaced. The entries behind it stay well formed, so an empty
        // result can come only from the version number, which the reader still reports in the
        // listing and in wl_api_ver.
        store_u32(reinterpret_cast<uint8_t *>(bytes.data()), version);
        std::string path = file_bytes(bytes);
        EXPECT_EQ(read_listing(m.get(), path), "---\n# API_VER: " + std::to_string(version) + "\n...\n");
        EXPECT_EQ(wl_api_ver, version);
        EXPECT_EQ(map_node_count(m.get()), 0u);
        EXPECT_EQ(wl_global_item, nullptr);
        EXPECT_EQ(zarn_is_file_white_listed(1), 0);
    }
}

TEST_F(WhitelistRead, Version3SizeMustBeWholeEntries)
{
    // A version 3 entry takes 4228 bytes: 4 bytes, a 4096-byte name field and 32 ids of 4 bytes.
    // Two entries after the version make 8460 bytes. A size that does not fit rejects the whole
    // file: one byte short of two entries, the complete first one is not loaded either.
    std::string good = packer::pd::build_rules_whitelist({3, {{"/a.php", {1}}, {"/b.php", {2}}}});
    struct SizeCase {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"only the version", good.substr(0, 4)},
        {"one byte short of an entry", good.substr(0, 4 + 4227)},
        {"one byte past an entry", good.substr(0, 4 + 4228 + 1)},
        {"one byte short of two", good.substr(0, good.size() - 1)},
        {"one byte past two", good + std::string(1, '\0')},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Set to the other version so that the 3 checked below must come from the file.
        wl_api_ver = 4;
        Map m;
        EXPECT_EQ(read_listing(m.get(), file_bytes(c.bytes)), "---\n# API_VER: 3\n...\n");
        EXPECT_EQ(wl_api_ver, 3u);
        EXPECT_EQ(map_node_count(m.get()), 0u);
    }
}

TEST_F(WhitelistRead, EmptyFileListsOnlyTheMarkers)
{
    // Not the fixture's 3, so the check below shows that an empty file leaves the version as it
    // was.
    wl_api_ver = 4;
    Map m;
    EXPECT_EQ(read_listing(m.get(), file_bytes("")), "---\n...\n");
    EXPECT_EQ(wl_api_ver, 4u);
}

TEST_F(WhitelistRead, Version4CutAtEveryByteKeepsTheCompleteEntries)
{
    Whitelist wl{4,
                 {{"/a.php", {3, 1, 2}},
                  {"", {7}},
                  {"/none.php", {}},
                  {"/zero.php", {0}},
                  {"/b.php", {0xFFFFFFFF}},
                  {"", {8}},
                  {"/last.php", {}}}};
    std::string full = packer::pd::build_rules_whitelist(wl);
    // Where each entry ends in the file, and where the first id would start.
    std::vector<size_t> ends, first_id;
    // For "/a.php" with three ids the name takes 7 bytes, so its ids start at 4 + 3 + 7 = 14 and
    // the entry ends at 26. For an entry without ids both offsets are the same.
    size_t r = 4;
    for (const WhitelistEntry &e : wl.entries) {
        size_t l = e.script.size() + 1;
        first_id.push_back(r + 3 + l);
        r += 3 + l + 4 * e.rules.size();
        ends.push_back(r);
    }
    // The cuts start at 1 because an empty file gives a listing without a version line. Cuts of 1
    // to 3 bytes leave part of the version field, and the expected listing still says version 4.
    for (size_t cut = 1; cut <= full.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(full.size()));
        // An entry is taken when it is whole and its count byte is not the last byte read.
        Whitelist kept{4, {}};
        for (size_t i = 0; i < wl.entries.size(); ++i) {
            // The second condition matters for entries without ids: "/none.php" ends at 47, so a
            // cut at 47 drops it and a cut at 48 keeps it. The loop stops at the first entry that
            // is not taken, since later ones lie further back.
            if (ends[i] > cut || first_id[i] >= cut)
                break;
            kept.entries.push_back(wl.entries[i]);
        }
        // The last entry has no ids, so this holds only if the builder's file goes on for at least
        // one byte after that entry's count byte.
        if (cut == full.size()) {
            ASSERT_EQ(kept.entries.size(), wl.entries.size()) << "the builder's whole file must read back";
        }
        Map m;
        std::string path = file_bytes(full.substr(0, cut));
        EXPECT_EQ(read_listing(m.get(), path), model_listing(kept));
        EXPECT_EQ(read_back(m.get()), model_of(kept));
        zarn_free_rules_whitelist(m.get());
    }
}

TEST_F(WhitelistRead, NameWithoutEndStopsTheEntries)
{
    Whitelist v4{4, {{"/a.php", {1}}, {"/b.php", {2}}, {"/c.php", {3}}}};
    Whitelist first_only{4, {{"/a.php", {1}}}};
    std::string base = packer::pd::build_rules_whitelist(v4);
    const size_t second = 4 + 3 + 7 + 4;  // the second entry starts after "/a.php" and one id
    // Guards the offset worked out above: 7 is the length of "/b.php" with its NUL. If the layout
    // moved, the damage below would hit other bytes.
    ASSERT_EQ(load_u16(reinterpret_cast<const uint8_t *>(base.data()) + second), 7u);
    struct Damage {
        const char *name;
        Whitelist wl;
        std::string bytes;
        Whitelist want;
    } cases[] = {
        {"v4 name NUL overwritten", v4, base, first_only},
        {"v4 name length 0", v4, base, first_only},
        {"v3 name fills its field", {3, {{"/a.php", {1}}, {"/b.php", {2}}, {"/c.php", {3}}}}, "",
         {3, {{"/a.php", {1}}}}},
    };
    // Skips the 2-byte length and the six characters of the name to reach its NUL.
    cases[0].bytes[second + 2 + 6] = 'x';
    store_u16(reinterpret_cast<uint8_t *>(cases[1].bytes.data()) + second, 0);
    cases[2].bytes = packer::pd::build_rules_whitelist(cases[2].wl);
    // Skips the version, the first entry and the 4 bytes ahead of the second name, then fills the
    // whole name field so that no NUL is left in it. The intact third entry must be dropped as
    // well.
    memset(cases[2].bytes.data() + 4 + 4228 + 4, 'n', 4096);
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        Map m;
        EXPECT_EQ(read_listing(m.get(), file_bytes(c.bytes)), model_listing(c.want));
        EXPECT_EQ(read_back(m.get()), model_of(c.want));
    }
}

// Random well-formed whitelists from the builder read back exactly as written, entry for
// entry in the listing and item for item in the map.
TEST_F(WhitelistRead, BuilderOutputReadsBackAsWritten)
{
    std::mt19937 rng(2026);
    // Gives 0 to n - 1, so n must not be 0.
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    // The longest name has 4095 bytes, which with its NUL just fills the version 3 name field.
    const std::vector<std::string> names = {"", "/var/www/a.php", "/var/www/b.php", "/x", "/y/z.php",
                                            std::string(4095, 'l')};
    for (int round = 0; round < 300; ++round) {
        Whitelist wl{pick(2) ? 4u : 3u, {}};
        // Every 50th round has 30 to 39 entries, the others 0 to 7.
        uint32_t count = round % 50 == 49 ? 30 + pick(10) : pick(8);
        for (uint32_t i = 0; i < count; ++i) {
            WhitelistEntry e;
            // Two draws in three come from the short list, so repeated names and several empty
            // names in one file are common.
            e.script = pick(3) ? names[pick((uint32_t)names.size())] : "/gen/" + std::to_string(pick(1000)) + ".php";
            uint32_t max = wl.version == 3 ? 32 : (pick(10) == 0 ? 255 : 12);
            uint32_t n = pick(max + 1);
            for (uint32_t k = 0; k < n; ++k) {
                uint32_t kind = pick(6);
                // One id in six is 0 and one in six is among the top three values; the rest lie in
                // 1 to 5000.
                e.rules.push_back(kind == 0 ? 0 : kind == 1 ? 0xFFFFFFFF - pick(3) : 1 + pick(5000));
            }
            wl.entries.push_back(e);
        }
        SCOPED_TRACE("round " + std::to_string(round) + " v" + std::to_string(wl.version) + ", " +
                     std::to_string(wl.entries.size()) + " entries");
        Map m;
        std::string path = file(wl);
        EXPECT_EQ(read_listing(m.get(), path), model_listing(wl));
        Model want = model_of(wl);
        ASSERT_EQ(read_back(m.get()), want);
        // Every key's lookups agree with its (sorted) ids plus the global ones.
        for (const auto &[key, ids] : want.items) {
            // A leading 0 is only left by an all-zero item: every rule.
            bool every = !ids.empty() && ids[0] == 0;
            // Takes the lowest and highest id of the item, as the ids are sorted downwards, and
            // two values that are often absent. An item without ids is asked for 1 and 2 instead.
            for (uint32_t id : {ids.empty() ? 1u : ids.back(), ids.empty() ? 2u : ids.front(), 4999u, 0xFFFFFFFFu}) {
                bool in = every || std::find(ids.begin(), ids.end(), id) != ids.end() ||
                          (want.global && std::find(want.global->begin(), want.global->end(), id) != want.global->end());
                EXPECT_EQ(lookup(m.get(), key.c_str(), id), in ? 1 : 0) << "'" << key.substr(0, 20) << "' id " << id;
            }
        }
        wl_current_item = nullptr;
    }
}

}  // namespace
