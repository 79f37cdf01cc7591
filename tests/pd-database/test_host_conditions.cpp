// Host conditions: the optional table after the record list, as the loader checks it and as the
// matcher judges it beside the other scans; a file without it keeps its version.
#include "pd_fixture.h"

#include "core/detect/transform.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/environment.h"
#include "zarn/params.h"

#include <functional>
#include <vector>

using namespace pdl;

namespace {

// eval judges parameter 0 with a plain scan, after a transformation and against the host;
// system judges its parameter 2 against the host, twice (two bits, two rules).
PdModel hosts_model()
{
    PdModel m;
    m.signature = 9;
    m.initial_bits = {1};
    m.groups = {{100, 1}};
    m.databases = {{"plain", {pat("^data:", 16)}}, {"decoded", {pat("^php://", 17)}}};
    PdRecord ev;
    ev.name = "eval";
    ev.letter = 'e';
    ev.flags = PD_FLAG_CAPTURE_PARAMS | PD_FLAG_PARAM0;
    ev.param0_db = 0;
    ev.scans = {{PD_TSCAN_OVER_PARAM0, {ZARN_T_URL_DECODE_UNI}, 1}};
    ev.host_conditions = {{PD_HOSTC_KIND_OFF_HOST_URL, 0, 18}};
    ev.candidates = {{1, 0, 0, 0, std::string("data"), {16}},
                     {2, 0, 0, 0, std::string("decoded php"), {17}},
                     {3, 0, 0, 0, std::string("off-host"), {18}}};
    PdRecord sys;
    sys.name = "system";
    sys.letter = 'x';
    sys.flags = PD_FLAG_CAPTURE_PARAMS;
    sys.host_conditions = {{PD_HOSTC_KIND_OFF_HOST_URL, 2, 19}, {PD_HOSTC_KIND_OFF_HOST_URL, 2, 80}};
    sys.candidates = {{4, 0, 0, 0, std::nullopt, {19, 80}}};
    m.records = {ev, sys};
    return m;
}

class HostConditions : public LoaderTest {
protected:
    void TearDown() override
    {
        zarn_free_func_params_new();
        zarn_clean_global_server();
        LoaderTest::TearDown();
    }
    uint32_t judge(size_t record, const std::vector<std::string> &params, const char *host)
    {
        zarn_init_global_server_no_env();
        if (host) {
            std::string entry = std::string("HTTP_HOST=") + host;
            zarn_add_value_to_global_server(entry.c_str(), (int)entry.size());
        }
        zarn_free_func_params_new();
        for (const std::string &p : params)
            EXPECT_EQ(zarn_add_func_param_new(p.data(), p.size(), nullptr), 0);
        const uint8_t *e = match_rules(pd_database_map + layout.record_offs.at(record), "", 0, 0, 0, nullptr);
        return e ? load_u32(e + PD_CAND_ID) : 0;
    }
    PdLayout layout;
};

TEST_F(HostConditions, JudgedBesideTheScans)
{
    ASSERT_EQ(load_bytes(build(hosts_model(), &layout)), 1);
    // A value longer than the parameter buffer, with a host part that the server list holds
    // whole; and a host beyond what the list keeps of an entry (1024 bytes), which is compared
    // cut: every URL counts as another host's, the protecting side.
    const std::string long_host = std::string(500, 'a') + ".evil.example", long_url = "http://" + long_host + "/" +
                                                                                         std::string(3000, 'x');
    const std::string huge_host = std::string(1100, 'h') + ".example";
    struct Row {
        const char *name;
        size_t record;
        std::vector<std::string> params;
        const char *host;
        uint32_t rule;
    } rows[] = {
        {"another host", 0, {"http://evil.example/"}, "site.example", 3},
        {"the request's host", 0, {"http://site.example/"}, "site.example", 0},
        {"a name under it", 0, {"https://cdn.site.example/a.js"}, "site.example", 0},
        {"the plain scan still runs", 0, {"data:text/plain,x"}, "site.example", 1},
        {"the transformed scan still runs", 0, {"php%3a//filter"}, "site.example", 2},
        {"no host entry at all", 0, {"http://site.example/"}, nullptr, 3},
        {"a value longer than the parameter buffer, judged whole", 0, {long_url}, "site.example", 3},
        {"the same long value under its own host", 0, {long_url}, long_host.c_str(), 0},
        {"a host longer than the list keeps", 0, {"http://" + huge_host + "/"}, huge_host.c_str(), 3},
        {"parameter 2, the one named", 1, {"a", "b", "ftp://evil.example/"}, "site.example", 4},
        {"parameter 0 is not judged there", 1, {"ftp://evil.example/", "b", "c"}, "site.example", 0},
        {"a call without parameter 2", 1, {"ftp://evil.example/"}, "site.example", 0},
        {"bits beyond the first word", 1, {"a", "b", "ftp://site.example/"}, "site.example", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(judge(r.record, r.params, r.host), r.rule) << r.name;
}

TEST_F(HostConditions, VersionBitAndTableOnlyWhenUsed)
{
    PdModel without = hosts_model();
    without.records[0].host_conditions.clear();
    without.records[1].host_conditions.clear();
    PdLayout plain_layout;
    std::string plain = build(without, &plain_layout);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(plain.data());
    EXPECT_EQ(load_u64(p + PD_HDR_VERSION), PD_DB_VERSION_TSCANS);
    EXPECT_EQ(plain_layout.hostc_table_off, 0u);
    // The record list ends and the next structure follows it directly.
    EXPECT_EQ(load_u64(p + PD_HDR_RECORD_OFFS + 16), 0u);
    EXPECT_NE(load_u64(p + PD_HDR_RECORD_OFFS + 24), plain_layout.hostc_table_off + 1);

    std::string with = build(hosts_model(), &layout);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(with.data());
    EXPECT_EQ(load_u64(b + PD_HDR_VERSION), PD_DB_VERSION_TSCANS | PD_DB_VERSION_HOSTC);
    ASSERT_EQ(load_u64(b + PD_HDR_RECORD_OFFS + 24), layout.hostc_table_off);
    const uint8_t *t = b + layout.hostc_table_off;
    EXPECT_EQ(load_u32(t + PD_HOSTC_COUNT), 3u);
    EXPECT_EQ(load_u64(t + PD_HOSTC_ENTRIES + PD_HOSTC_RECORD_OFF), layout.record_offs[0]);
    EXPECT_EQ(load_u64(t + PD_HOSTC_ENTRIES + 2 * PD_HOSTC_SIZE + PD_HOSTC_RECORD_OFF), layout.record_offs[1]);
    EXPECT_EQ(load_u32(t + PD_HOSTC_ENTRIES + 2 * PD_HOSTC_SIZE + PD_HOSTC_BIT), 80u);
    // And without transformed scans: the older layout with the bit.
    PdModel no_scans = hosts_model();
    no_scans.records[0].scans.clear();
    std::string older = build(no_scans);
    EXPECT_EQ(load_u64(reinterpret_cast<const uint8_t *>(older.data()) + PD_HDR_VERSION),
              PD_DB_VERSION | PD_DB_VERSION_HOSTC);
    EXPECT_EQ(load_bytes(older), 1);
}

// A condition only candidates below the asked level need is not judged; one a suppression
// entry reads is judged at every level. Its bit in word 0 shows it when nothing fits.
TEST_F(HostConditions, LevelLeavesOutConditionsNoCandidateNeeds)
{
    PdModel m = hosts_model();
    m.records[0].candidates = {{3, 0, -1, 0, std::string("off-host and decoded php"), {18, 17}}};
    PdRecord &sys = m.records[1];
    sys.host_conditions = {{PD_HOSTC_KIND_OFF_HOST_URL, 0, 19}};
    sys.suppress = {{20, {19}}};
    sys.candidates = {{4, 0, 5, 0, std::nullopt, {19, 21}}};
    ASSERT_EQ(load_bytes(build(m, &layout)), 1);
    const uint8_t *t = pd_database_map + layout.hostc_table_off + PD_HOSTC_ENTRIES;
    EXPECT_EQ(load_i32(t + PD_HOSTC_LEVEL), -1);
    EXPECT_EQ(load_i32(t + PD_HOSTC_SIZE + PD_HOSTC_LEVEL), INT32_MAX);
    auto word0 = [&](size_t record, int32_t level) {
        zarn_init_global_server_no_env();
        zarn_add_value_to_global_server("HTTP_HOST=site.example", 22);
        zarn_free_func_params_new();
        const char url[] = "http://evil.example/";
        EXPECT_EQ(zarn_add_func_param_new(url, sizeof url - 1, nullptr), 0);
        uint64_t bits = 0;
        EXPECT_EQ(match_rules(pd_database_map + layout.record_offs.at(record), "", 0, level, 0, &bits), nullptr);
        return bits;
    };
    const struct {
        size_t record;
        int32_t level;
        uint64_t bit;
        bool set;
    } rows[] = {
        {0, -3, 1ull << 18, true}, {0, -1, 1ull << 18, true}, {0, 0, 1ull << 18, false}, {0, 7, 1ull << 18, false},
        {1, 0, 1ull << 19, true},  {1, 6, 1ull << 19, true},  {1, INT32_MAX, 1ull << 19, true},
    };
    for (const auto &r : rows)
        EXPECT_EQ((word0(r.record, r.level) & r.bit) != 0, r.set) << "record " << r.record << " level " << r.level;
}

// Every rule of the table, broken one at a time, refuses the whole file.
TEST_F(HostConditions, DamagedTableIsRefused)
{
    std::string good = build(hosts_model(), &layout);
    ASSERT_EQ(load_bytes(good), 1);
    const uint64_t slot = PD_HDR_RECORD_OFFS + 24, t = layout.hostc_table_off, e0 = t + PD_HOSTC_ENTRIES;
    const uint64_t e2 = e0 + 2 * PD_HOSTC_SIZE;
    struct Damage {
        const char *name;
        std::function<void(std::string &)> apply;
    };
    auto u8 = [](uint64_t at, uint8_t v) { return [=](std::string &s) { s[at] = (char)v; }; };
    auto u32 = [](uint64_t at, uint32_t v) {
        return [=](std::string &s) { store_u32(reinterpret_cast<uint8_t *>(s.data()) + at, v); };
    };
    auto u64 = [](uint64_t at, uint64_t v) {
        return [=](std::string &s) { store_u64(reinterpret_cast<uint8_t *>(s.data()) + at, v); };
    };
    const std::vector<Damage> damages = {
        {"no table behind the bit", u64(slot, 0)},
        {"no table, all ones", u64(slot, ~0ull)},
        {"table beyond the file", u64(slot, good.size() - 4)},
        {"table far beyond the file", u64(slot, 1ull << 62)},
        {"no entries", u32(t + PD_HOSTC_COUNT, 0)},
        {"count beyond the file", u32(t + PD_HOSTC_COUNT, 0xFFFFFFFF)},
        {"entry size of another layout", u32(t + PD_HOSTC_ENTRY_SIZE, 0x10)},
        {"padding at its end", u8(e2 + PD_HOSTC_SIZE - 1, 0x80)},
        {"record that is not a record", u64(e0 + PD_HOSTC_RECORD_OFF, layout.record_offs[0] + 8)},
        {"record beyond the file", u64(e0 + PD_HOSTC_RECORD_OFF, good.size() + 64)},
        {"records out of order", u64(e2 + PD_HOSTC_RECORD_OFF, layout.record_offs[0] - 1)},
        {"kind 0", u8(e0 + PD_HOSTC_KIND, 0)},
        {"kind 2", u8(e0 + PD_HOSTC_KIND, 2)},
        {"parameter 10", u8(e0 + PD_HOSTC_PARAM, 10)},
        {"parameter 255", u8(e2 + PD_HOSTC_PARAM, 255)},
        {"padding", u8(e0 + PD_HOSTC_PARAM + 2, 1)},
        {"a version bit beside it that no layout has", u64(PD_HDR_VERSION, PD_DB_VERSION_TSCANS | PD_DB_VERSION_HOSTC | 0x40)},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        std::string bad = good;
        d.apply(bad);
        EXPECT_EQ(load_bytes(bad), 0);
        expect_unloaded(dir / "db");
    }
    // A table the file cuts off after its header.
    std::string cut = good.substr(0, t + PD_HOSTC_ENTRIES + PD_HOSTC_SIZE);
    EXPECT_EQ(load_bytes(cut), 0);
    // The bit taken away: the slot is then read as nothing, and the file loads without it.
    std::string unflagged = good;
    store_u64(reinterpret_cast<uint8_t *>(unflagged.data()) + PD_HDR_VERSION, PD_DB_VERSION_TSCANS);
    EXPECT_EQ(load_bytes(unflagged), 1);
    EXPECT_EQ(pd_database_hostc_off, 0u);
    EXPECT_EQ(judge(0, {"http://evil.example/"}, "site.example"), 0u);
}

}  // namespace
