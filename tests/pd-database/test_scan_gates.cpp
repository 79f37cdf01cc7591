// Scan gates: a database stored with the bytes one of which each of its matches holds is not
// scanned over a text without any of them. The file answers exactly as the same model
// written without gates; a model that asks for none is written as before; a damaged gate is
// refused as a damaged database is.
#include "pd_fixture.h"

#include "core/detect/transform.h"
#include "pd/scan_gate.h"
#include "zarn/context.h"
#include "zarn/detect.h"
#include "zarn/params.h"

#include <hs/hs.h>

#include <functional>
#include <vector>

using namespace pdl;

namespace {

uint64_t get64(const std::string &f, uint64_t off) { return load_u64(reinterpret_cast<const uint8_t *>(f.data()) + off); }
void put64(std::string &f, uint64_t off, uint64_t v) { store_u64(reinterpret_cast<uint8_t *>(f.data()) + off, v); }

// A command expression long enough (over kGateSplitChars) that leaving it out pays for a
// second scan.
std::string chained_command()
{
    std::string e = "(?:;|\\||&&)\\s*(?:";
    const char *words[] = {"id", "cat", "uname", "wget", "curl", "nc", "bash", "sh", "python", "perl", "ruby", "php",
                           "whoami", "ls", "ps", "kill", "chmod", "chown", "rm", "mv", "cp", "touch", "echo", "printf",
                           "sleep", "ping", "nslookup", "dig", "telnet", "ftp", "scp", "ssh", "base64", "xxd", "od",
                           "head", "tail", "less", "more", "find", "grep", "awk", "sed", "sort", "uniq", "tee",
                           "netcat", "socat", "crontab", "useradd", "passwd", "sudo", "nohup", "xargs"};
    for (size_t i = 0; i < sizeof words / sizeof *words; ++i)
        e += std::string(i ? "|" : "") + words[i];
    return e + ")\\b";
}

// Three databases: one whose every pattern has a gate (stored whole behind it), one mixing a
// costly gated expression with patterns without a gate (stored as a set of a gated part and
// the rest), one of plain words (no gate at all). eval scans the mixed one over parameter 0
// as it is, the gated one after a URL decoding, the words after lower-casing.
PdModel gates_model(bool gates)
{
    PdModel m;
    m.signature = 9;
    m.initial_bits = {1};
    m.groups = {{100, 1}};
    m.scan_gates = gates;
    // More than 16 bytes in all: the gate looks each byte up.
    HsDatabase all{"all", {pat("\\$\\{IFS\\}", 16), pat("<\\?php", 17), pat("[!-/:-@]q[a-z]", 22)}};
    all.patterns[1].hs_flags = HS_FLAG_CASELESS;
    HsDatabase mixed{"mixed", {pat(chained_command(), 18), pat("passwd", 19), pat("(?:^|=)\\s*id\\b", 20)}};
    HsDatabase words{"words", {pat("shadow", 21)}};
    m.databases = {all, mixed, words};
    PdRecord ev;
    ev.name = "eval";
    ev.letter = 'e';
    ev.flags = PD_FLAG_CAPTURE_PARAMS | PD_FLAG_PARAM0;
    ev.param0_db = 1;
    ev.scans = {{PD_TSCAN_OVER_PARAM0, {ZARN_T_URL_DECODE_UNI}, 0}, {PD_TSCAN_OVER_PARAM0, {ZARN_T_LOWERCASE}, 2}};
    ev.candidates = {{1, 0, 0, 0, std::nullopt, {16}}, {2, 0, 0, 0, std::nullopt, {17}},
                     {3, 0, 0, 0, std::nullopt, {18}}, {4, 0, 0, 0, std::nullopt, {19}},
                     {5, 0, 0, 0, std::nullopt, {20}}, {6, 0, 0, 0, std::nullopt, {21}},
                     {7, 0, 0, 0, std::nullopt, {22}}};
    m.records = {ev};
    return m;
}

class ScanGates : public LoaderTest {
protected:
    void TearDown() override
    {
        zarn_free_func_params_new();
        LoaderTest::TearDown();
    }
    uint32_t judge(const std::string &param)
    {
        zarn_free_func_params_new();
        EXPECT_EQ(zarn_add_func_param_new(param.data(), param.size(), nullptr), 0);
        const uint8_t *e = match_rules(pd_database_map + layout.record_offs.at(0), "", 0, 0, 0, nullptr);
        return e ? load_u32(e + PD_CAND_ID) : 0;
    }
    PdLayout layout;
};

TEST_F(ScanGates, StoredAsTheGroupingSays)
{
    ASSERT_GT(chained_command().size(), kGateSplitChars);
    std::string f = build(gates_model(true), &layout);
    EXPECT_EQ(get64(f, PD_HDR_VERSION), PD_DB_VERSION_TSCANS | PD_DB_VERSION_GATES);
    // Whole: the transformed scan names the gate, the gate its database.
    uint64_t whole = layout.db_offs[0];
    EXPECT_EQ(get64(f, whole), PD_GATE_MAGIC);
    EXPECT_EQ(get64(f, layout.tscan_table_off + PD_TSCAN_ENTRIES + PD_TSCAN_DB_OFF), whole);
    ByteSet want;
    for (unsigned b = '!'; b <= '@'; ++b)
        if (b < '0' || b > '9')
            want.add(b);
    ByteSet stored;
    memcpy(stored.bits.data(), f.data() + whole + PD_GATE_BYTES, 32);
    EXPECT_EQ(stored, want);
    // Split: a set of the gated part and the rest.
    uint64_t set = layout.db_offs[1];
    ASSERT_EQ(get64(f, set), PD_DBSET_MAGIC);
    EXPECT_EQ(get64(f, layout.record_offs[0] + PD_REC_PARAM0_DB_OFF), set);
    ASSERT_EQ(load_u32(reinterpret_cast<const uint8_t *>(f.data()) + set + PD_DBSET_COUNT), 2u);
    uint64_t gate = get64(f, set + PD_DBSET_OFFS);
    EXPECT_EQ(get64(f, gate), PD_GATE_MAGIC);
    EXPECT_EQ(get64(f, gate + PD_GATE_DB_OFF), layout.db_part_offs[1][0]);
    EXPECT_EQ(get64(f, set + PD_DBSET_OFFS + 8), layout.db_part_offs[1][1]);
    EXPECT_EQ(layout.db_gate_offs[1], (std::vector<uint64_t>{gate, 0}));
    // Plain words: no gate.
    EXPECT_NE(get64(f, layout.db_offs[2]), PD_GATE_MAGIC);
    ASSERT_EQ(load_bytes(f), 1);

    // Without gates the file is the one written before they existed, byte for byte.
    PdModel off = gates_model(false);
    std::string plain = build(off);
    EXPECT_EQ(get64(plain, PD_HDR_VERSION), PD_DB_VERSION_TSCANS);
    off.records[0].scans.clear();
    EXPECT_EQ(get64(build(off), PD_HDR_VERSION), PD_DB_VERSION);
}

TEST_F(ScanGates, GatedAndUngatedFilesAnswerAlike)
{
    struct Row {
        const char *name;
        std::string param;
        uint32_t rule;
    } rows[] = {
        {"the gate's byte, then the match", "a${IFS}b", 1},
        {"caseless, both cases", "x <?PHP y", 2},
        {"no gate byte, no match", "ordinary words and 42 numbers", 0},
        {"gate open but no match", "a $ b < c ; d", 0},
        {"the gated part of a set", "x; uname -a", 3},
        {"the rest of a set over a text without gate bytes", "cat passwd now", 4},
        {"an anchored piece is never gated", "id -u", 5},
        {"after the equals sign", "a=id", 5},
        {"the ungated database", "etc shadow", 6},
        {"the gate byte only after decoding", "%24%7BIFS%7D", 1},
        {"a gate byte that decodes away", "%3C%3fphp", 2},
        {"lower-cased text reaches the words", "ETC SHADOW", 6},
        {"empty", "", 0},
        {"only gate bytes", ";;;|||&&&$$$<<<", 0},
        {"bytes from 0x80 up", "\xc3\xa9\xff\x80 ; id", 3},
        {"a long text, the gate byte first", "; id " + std::string(60, 'a'), 3},
        {"a long text, the gate byte at 15", std::string(15, 'a') + "; id " + std::string(30, 'b'), 3},
        {"a long text, the gate byte at 16", std::string(16, 'a') + "| id " + std::string(30, 'b'), 3},
        {"a long text, the gate byte in the tail", std::string(37, 'a') + "&&id", 3},
        {"a long text without a gate byte", std::string(100, 'a') + " id", 0},
        {"a long text through the large gate", std::string(21, 'x') + "@qz" + std::string(20, 'y'), 7},
        {"the large gate at the end", std::string(40, 'x') + "#qz", 7},
        {"a long text without any large gate byte", std::string(50, 'x') + "qz", 0},
    };
    for (bool gates : {true, false}) {
        SCOPED_TRACE(gates ? "gated" : "ungated");
        ASSERT_EQ(load_bytes(build(gates_model(gates), &layout)), 1);
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(judge(r.param), r.rule);
        }
    }
}

TEST_F(ScanGates, DamagedGatesAreRefused)
{
    const std::string good = build(gates_model(true), &layout);
    const uint64_t whole = layout.db_offs[0];
    const uint64_t part_gate = layout.db_gate_offs[1][0];
    const uint64_t scan_field = layout.tscan_table_off + PD_TSCAN_ENTRIES + PD_TSCAN_DB_OFF;
    const uint64_t len = good.size();
    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
    };
    const Case cases[] = {
        {"gates in a file whose version does not allow them",
         [&](std::string &f) { put64(f, PD_HDR_VERSION, PD_DB_VERSION_TSCANS); }},
        {"an unknown version bit beside the gates one",
         [&](std::string &f) { put64(f, PD_HDR_VERSION, PD_DB_VERSION_TSCANS | PD_DB_VERSION_GATES | 0x20); }},
        {"a gate's database outside the file", [&](std::string &f) { put64(f, whole + PD_GATE_DB_OFF, len + 64); }},
        {"a gate's database not valid", [&](std::string &f) { put64(f, whole + PD_GATE_DB_OFF, 0); }},
        {"a gate naming a gate", [&](std::string &f) { put64(f, whole + PD_GATE_DB_OFF, part_gate); }},
        {"a gate naming a set", [&](std::string &f) { put64(f, whole + PD_GATE_DB_OFF, layout.db_offs[1]); }},
        {"a gate naming a record", [&](std::string &f) { put64(f, whole + PD_GATE_DB_OFF, layout.record_offs[0]); }},
        {"a gate's database misaligned",
         [&](std::string &f) { put64(f, part_gate + PD_GATE_DB_OFF, layout.db_part_offs[1][0] + 4); }},
        {"the reserved word set", [&](std::string &f) { put64(f, part_gate + PD_GATE_RESERVED, 1); }},
        {"a gate of no bytes, which would never scan",
         [&](std::string &f) {
             for (uint64_t w = 0; w < 4; ++w)
                 put64(f, whole + PD_GATE_BYTES + 8 * w, 0);
         }},
        {"a misaligned gate", [&](std::string &f) { put64(f, scan_field, whole + 4); }},
        {"a gate cut off by the end of the file",
         [&](std::string &f) {
             f.append(8, '\x01');  // ends the confirm table
             while (f.size() % 8)
                 f.push_back('\0');
             uint64_t at = f.size();
             f += good.substr(whole, PD_GATE_SIZE - 8);
             put64(f, scan_field, at);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        c.damage(bad);
        EXPECT_EQ(load_bytes(bad), 0);
        expect_unloaded(dir / "db");
    }
    // A whole copy of the gate at the end loads: the cut-off case fails for its length alone.
    std::string f = good;
    f.append(8, '\x01');
    while (f.size() % 8)
        f.push_back('\0');
    uint64_t at = f.size();
    f += good.substr(whole, PD_GATE_SIZE);
    put64(f, scan_field, at);
    EXPECT_EQ(load_bytes(f), 1);
}

}  // namespace
