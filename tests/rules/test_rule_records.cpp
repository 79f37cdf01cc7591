// The rule set records: accessors write and read each field at its stored offset, also for a
// record at an odd address, and the process-wide state starts empty.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/rules/rule_records.h"
#include "core/rules/rule_state.h"

namespace {

// One field: its offset and width in the stored layout (numbers from the layout tables), how
// to set it through the accessors and how to read it back.
struct Field {
    const char *name;
    // Both count bytes, and off + width must stay within the record size given to check_fields,
    // which uses them to index its coverage map.
    size_t off, width;
    // Values travel as 64 bits whatever the field's width; the setter narrows them, and the getter
    // must return them zero-extended to compare equal.
    std::function<void(uint8_t *, uint64_t)> set;
    std::function<uint64_t(const uint8_t *)> get;
};

// Fills each field with a distinct pattern through its setter, then checks the raw bytes at
// the field's offset, the getter, and that no byte outside the fields was touched.
void check_fields(size_t record_size, const std::vector<Field> &fields)
{
    // The 16 spare bytes hold the largest shift, 7, and the guard byte read just behind the
    // record.
    std::vector<uint8_t> buf(record_size + 16, 0);
    // Odd shifts put multi-byte fields at unaligned addresses, which accessors using plain typed
    // loads could not be relied on to handle.
    for (size_t misalign : {0, 1, 3, 7}) {
        std::fill(buf.begin(), buf.end(), 0);
        uint8_t *rec = buf.data() + misalign;
        std::vector<bool> covered(record_size, false);
        uint64_t n = 0;
        for (const Field &f : fields) {
            n++;
            // Multiplying by the field's position gives neighbours different values: field 2 gets
            // 0x020406080a0c0e10. A one-byte field keeps only 8 * n modulo 256, so first_char, the
            // 19th rule field, gets 0x98. At position 32 that would be 0 and could not be told
            // from an untouched byte.
            uint64_t v = 0x0102030405060708ull * n;
            // A width of 8 must skip the mask, because shifting a 64-bit value by 64 is undefined.
            // For width 4 the mask is 0xffffffff.
            if (f.width < 8)
                v &= (1ull << (8 * f.width)) - 1;
            f.set(rec, v);
            uint64_t raw = 0;
            // Reads the bytes without going through the getter, so a setter and getter sharing the
            // same wrong offset still fail. A narrow field lands in the low bytes of raw, which
            // equals v on a little-endian machine.
            memcpy(&raw, rec + f.off, f.width);
            EXPECT_EQ(raw, v) << f.name << " at misalignment " << misalign;
            EXPECT_EQ(f.get(rec), v) << f.name;
            for (size_t i = 0; i < f.width; i++)
                covered[f.off + i] = true;
        }
        for (size_t i = 0; i < record_size; i++) {
            // The buffer began as zeros, so a nonzero byte here means that a setter wrote wider
            // than its field or at another place.
            if (!covered[i]) {
                EXPECT_EQ(rec[i], 0) << "byte " << i << " outside every field was written";
            }
        }
        EXPECT_EQ(buf[misalign + record_size], 0) << "written past the record";
    }
}

// Builds a Field initializer by pasting names: U64(rule, id, 0x000) calls rule_set_id and rule_id
// and is reported as "id". An accessor pair must follow this naming to be usable here.
#define U64(rec, field, off) {#field, off, 8, [](uint8_t *r, uint64_t v) { rec##_set_##field(r, v); }, [](const uint8_t *r) { return (uint64_t)rec##_##field(r); }}
// The getter's result passes through uint32_t first. Converting a negative int32_t straight to
// uint64_t would fill the upper half with ones and no longer equal the masked value.
#define I32(rec, field, off) {#field, off, 4, [](uint8_t *r, uint64_t v) { rec##_set_##field(r, (int32_t)v); }, [](const uint8_t *r) { return (uint64_t)(uint32_t)rec##_##field(r); }}
// The pattern serves as an address that is stored and read back but never followed.
#define PTR(rec, field, off) {#field, off, 8, [](uint8_t *r, uint64_t v) { rec##_set_##field(r, (const void *)(uintptr_t)v); }, [](const uint8_t *r) { return (uint64_t)(uintptr_t)rec##_##field(r); }}

TEST(RuleRecords, RuleFieldsLieAtTheirOffsets)
{
    // The size, 464, is 0x1d0, and the last field ends at 0x1cc, so the final four bytes are
    // checked as untouched. So are the gaps taken up by the embedded records, whose positions are
    // checked below.
    check_fields(464, {
        U64(rule, id, 0x000), PTR(rule, message, 0x008), PTR(rule, text, 0x010),
        I32(rule, mark_mode, 0x040), PTR(rule, param_suffix, 0x0f0), U64(rule, param_suffix_len, 0x0f8),
        I32(rule, script_mode, 0x100), PTR(rule, script_suffix, 0x108), U64(rule, script_suffix_len, 0x110),
        I32(rule, mail_check, 0x140), I32(rule, level, 0x144), PTR(rule, func_map, 0x150),
        I32(rule, use_func_map, 0x158), I32(rule, action, 0x15c), I32(rule, file_check, 0x160),
        I32(rule, use_param_set, 0x164), PTR(rule, next, 0x1a8), I32(rule, flags, 0x1b0),
        {"first_char", 0x1b4, 1, [](uint8_t *r, uint64_t v) { rule_set_first_char(r, (uint8_t)v); },
         [](const uint8_t *r) { return (uint64_t)rule_first_char(r); }},
        PTR(rule, prefix, 0x1b8), U64(rule, prefix_len, 0x1c0), I32(rule, match_mode, 0x1c8),
    });
    uint8_t r[464];
    // These accessors return the address of a record embedded in the rule, so only the distance
    // from the start matters and r needs no contents. The offsets agree with the sizes in the next
    // test: the 56-byte argument matcher at 0x048 ends at 0x080, where the next one starts.
    EXPECT_EQ(rule_main_regex(r) - r, 0x018);
    EXPECT_EQ(rule_args_matcher(r) - r, 0x048);
    EXPECT_EQ(rule_arg0_matcher(r) - r, 0x080);
    EXPECT_EQ(rule_arg1_matcher(r) - r, 0x0b8);
    EXPECT_EQ(rule_script_regex(r) - r, 0x118);
    EXPECT_EQ(rule_param_set(r) - r, 0x168);
    EXPECT_EQ(rule_fp_table(r) - r, 0x180);
}

TEST(RuleRecords, SmallRecordFieldsLieAtTheirOffsets)
{
    // Bytes 0x10 to 0x17, between code and extra, are in no listed field and must therefore stay
    // zero.
    check_fields(40, {I32(compiled_regex, code_len, 0x00), PTR(compiled_regex, code, 0x08), PTR(compiled_regex, extra, 0x18)});
    check_fields(56, {I32(arg_matcher, kind, 0x00), I32(arg_matcher, text_len, 0x04), PTR(arg_matcher, text, 0x08)});
    check_fields(56, {PTR(param_regex, text, 0x00), PTR(param_regex, code, 0x08), PTR(param_regex, extra, 0x18),
                      I32(param_regex, code_len, 0x28), I32(param_regex, rce_log, 0x2c), PTR(param_regex, next, 0x30)});
    check_fields(40, {I32(rule_group, id, 0x00), PTR(rule_group, name, 0x08), I32(rule_group, always, 0x14),
                      PTR(rule_group, items, 0x18), PTR(rule_group, next, 0x20)});
    check_fields(16, {PTR(rule_group_item, rule, 0x00), PTR(rule_group_item, next, 0x08)});
    check_fields(40, {PTR(fp_table, lists, 0x18), I32(fp_table, list_count, 0x20)});
    // The size, 2392, is 0x958. The signature ends at 0x940, just where the target set begins,
    // which leaves 24 bytes for that set.
    check_fields(2392, {PTR(global_copy_root, param_regexes, 0x000), PTR(global_copy_root, rules, 0x060),
                        PTR(global_copy_root, groups, 0x068), U64(global_copy_root, db_sig, 0x938)});
    uint8_t m[56];
    // The embedded regex starts at 16, and its 40 bytes fill the matcher exactly to its size of
    // 56.
    EXPECT_EQ(arg_matcher_regex(m) - m, 0x10);
    uint8_t root[2392];
    EXPECT_EQ(global_copy_root_func_dict(root) - root, 0x008);
    EXPECT_EQ(global_copy_root_domain_dict(root) - root, 0x028);
    EXPECT_EQ(global_copy_root_letter_dict(root) - root, 0x070);
    EXPECT_EQ(global_copy_root_rules_whitelist(root) - root, 0x090);
    EXPECT_EQ(global_copy_root_func_mark_dict(root) - root, 0x0f0);
    EXPECT_EQ(global_copy_root_fp_table(root) - root, 0x110);
    EXPECT_EQ(global_copy_root_target_set(root) - root, 0x940);
}

TEST(RuleRecords, FpTableListEntries)
{
    uint8_t table[40] = {};
    // Three 8-byte pointers plus one byte for the shift.
    uint8_t lists[3 * 8 + 1];
    uint8_t *at = lists + 1;  // the array is unaligned too
    store_ptr(at, nullptr);
    // The addresses of table and lists are simply two distinct non-null values. Together with the
    // null in entry 0 they show that each index reads its own 8-byte slot and that an empty entry
    // is returned as null.
    store_ptr(at + 8, table);
    store_ptr(at + 16, lists);
    fp_table_set_lists(table, at);
    fp_table_set_list_count(table, 3);
    EXPECT_EQ(fp_table_list(table, 0), nullptr);
    EXPECT_EQ(fp_table_list(table, 1), table);
    EXPECT_EQ(fp_table_list(table, 2), lists);
}

TEST(RuleState, StartsEmptyAndShortcutsFollowTheRoot)
{
    // These checks hold only while nothing in the process has loaded a rule set before this test
    // runs.
    EXPECT_EQ(global_copy, nullptr);
    EXPECT_EQ(global_copy_region, nullptr);
    EXPECT_EQ(global_copy_release, nullptr);
    EXPECT_EQ(database_version, 0);
    EXPECT_EQ(current_db_path[0], '\0');
    static const uint8_t zero[sizeof empty_root] = {};
    // The literal ties the empty root to the record size used for the root's field checks, so a
    // change to one has to be made in the other.
    EXPECT_EQ(sizeof empty_root, 2392u);
    EXPECT_EQ(memcmp(&empty_root, zero, sizeof zero), 0);

    std::vector<uint8_t> buf(2392 + 1);
    // The odd start shows that the shortcuts are plain offsets from the root, with no rounding to
    // an aligned address. They match the offsets of the embedded records checked above.
    uint8_t *root = buf.data() + 1;
    rules_state_set_shortcuts(root);
    EXPECT_EQ((uint8_t *)global_func_dict, root + 0x008);
    EXPECT_EQ((uint8_t *)global_domain_dict, root + 0x028);
    EXPECT_EQ((uint8_t *)global_func_mark_dict, root + 0x0f0);
    EXPECT_EQ(global_fp_table, root + 0x110);
    EXPECT_EQ((uint8_t *)global_target_set, root + 0x940);
    // Clearing also matters for cleanup: the shortcuts are process-wide and would otherwise point
    // into buf after it is freed at the end of the test.
    rules_state_clear_shortcuts();
    EXPECT_EQ(global_func_dict, nullptr);
    EXPECT_EQ(global_domain_dict, nullptr);
    EXPECT_EQ(global_func_mark_dict, nullptr);
    EXPECT_EQ(global_fp_table, nullptr);
    EXPECT_EQ(global_target_set, nullptr);
}

}  // namespace
