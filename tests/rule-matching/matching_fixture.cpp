// The rule matching fixture: see matching_fixture.h.
#include "matching_fixture.h"

#include "core/foundation/loadstore.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/foundation.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

#include <cstring>

namespace rmt {

namespace {
// These hold the process-wide settings from SetUp() to TearDown(). The root is kept as a copy of
// its text, the two database paths as the bare pointers.
std::string saved_root;
const char *saved_paths[2];
}  // namespace

// An empty confirm leaves that field as HsPattern initialises it instead of assigning an empty
// string.
HsPattern pat(const std::string &expr, uint32_t bit, const std::string &confirm, unsigned hs_flags)
{
    HsPattern p;
    p.expression = expr;
    p.bit = bit;
    p.hs_flags = hs_flags;
    if (!confirm.empty())
        p.confirm = confirm;
    return p;
}

// The letter is the first character of the name, so "eval" gets 'e'; an empty name gets 'x', since
// name[0] would be a NUL.
PdRecord record(const std::string &name, uint64_t flags)
{
    PdRecord r;
    r.name = name;
    r.letter = name.empty() ? 'x' : name[0];
    r.flags = flags;
    return r;
}

PdCandidate cand(uint32_t id, std::vector<uint32_t> mask, int32_t level, std::optional<size_t> group)
{
    PdCandidate c;
    c.id = id;
    c.level = level;
    c.group = group;
    c.mask = std::move(mask);
    return c;
}

PdModel one_record(const std::string &name, uint64_t flags)
{
    PdModel m;
    m.signature = 7;
    m.groups = {{100, 1}};
    m.records = {record(name, flags)};
    return m;
}

void MatchingTest::SetUp()
{
    saved_root = zarn_get_root();
    saved_paths[0] = v2_database_paths[0];
    saved_paths[1] = v2_database_paths[1];
    zarn_pd_database_deinit();
    ASSERT_EQ(zarn_set_root(root.path().c_str()), 0);
    // Both paths are members, so the pointers handed over below stay valid for the whole test. The
    // fixture writes a file only at db_path.
    db_path = root / "pd.rules.v2";
    absent_path = root / "absent.rules.v2";
    zarn_pd_set_v2_database_paths(db_path.c_str(), absent_path.c_str());
    zarn_free_func_params_new();
    script("");
    wl_current_item = nullptr;
    wl_global_item = nullptr;
}

void MatchingTest::TearDown()
{
    zarn_pd_database_deinit();
    zarn_free_func_params_new();
    script("");
    wl_current_item = nullptr;
    wl_global_item = nullptr;
    zarn_set_malware_directory_config(nullptr);
    zarn_free_exclude_list();
    // Put the pointers back before the fixture's own path strings are destroyed.
    v2_database_paths[0] = saved_paths[0];
    v2_database_paths[1] = saved_paths[1];
    zarn_set_root(saved_root.c_str());
}

void MatchingTest::load(const PdModel &model)
{
    // Start from an empty layout so that no offsets of an earlier model remain.
    layout = PdLayout{};
    load_bytes(build_pd_database(model, &layout));
}

// Leaves layout alone, so a test can load altered bytes and still find records by the offsets of
// the last load(). A failed ASSERT here ends only this helper, not the calling test.
void MatchingTest::load_bytes(const std::string &bytes)
{
    db_bytes = bytes;
    zarn_pd_database_deinit();
    zt::write_file(db_path, bytes);
    ASSERT_EQ(zarn_pd_database_init(), 1);
    if (!layout.db_offs.empty()) {
        ASSERT_NE(pd_database_scratch, nullptr);
    }
}

// The pointer leads into the current database, so fetch it again after each load. An index out of
// range throws.
const uint8_t *MatchingTest::rec(size_t i) const
{
    return pd_database_map + layout.record_offs.at(i);
}

const uint8_t *MatchingTest::fopen_rec() const
{
    return pd_database_map + layout.fopen_off;
}

const uint8_t *MatchingTest::rinit_rec() const
{
    return pd_database_map + layout.rinit_off;
}

void MatchingTest::params(const std::vector<std::string> &values)
{
    zarn_free_func_params_new();
    for (const std::string &v : values)
        ASSERT_EQ(zarn_add_func_param_new(v.c_str(), v.size(), nullptr), 0);
}

void MatchingTest::script(const std::string &name)
{
    // Strictly less, because the copy below includes the terminating NUL.
    ASSERT_LT(name.size(), sizeof cur_php_fname);
    memcpy(cur_php_fname, name.c_str(), name.size() + 1);
    cur_php_fname_len = name.size();
}

Outcome MatchingTest::call(const uint8_t *record, const std::string &subject, int32_t level, int32_t key)
{
    // Preset to a marker so that an untouched bits_out can be told from a written one:
    // match_rules() must either return a candidate or write the bits, not both.
    uint64_t bits = kUnwritten;
    const uint8_t *entry = match_rules(record, subject.c_str(), subject.size(), level, key, &bits);
    Outcome o;
    if (entry) {
        EXPECT_GE(entry, pd_database_map);
        EXPECT_LT(entry, pd_database_map + pd_database_len);
        o.id = load_u32(entry + PD_CAND_ID);
        EXPECT_EQ(bits, kUnwritten) << "bits_out written although a candidate was returned";
    } else {
        o.bits_written = bits != kUnwritten;
        o.bits = bits;
        EXPECT_TRUE(o.bits_written) << "bits_out not written although no candidate was returned";
    }
    return o;
}

}  // namespace rmt
