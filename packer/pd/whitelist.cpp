/*
 * Turns the YAML form of a rules whitelist into the bytes of its file. parse_rules_whitelist
 * checks what the user wrote and reports errors at their place in the source;
 * build_rules_whitelist checks the limits of the format again, because it can also be given a
 * Whitelist made by hand, and lays out the header and then the entries in order. The two share one
 * convention: how "every rule" is expressed depends on the version, so the parser settles the
 * version before it reads an entry.
 */
#include "pd/whitelist.h"

#include "pack_source.h"
#include "source_util.h"
#include "write_file.h"

#include "core/foundation/loadstore.h"

#include <cstring>
#include <set>

namespace packer::pd {

// Longest script name a lookup can ever be asked for: the current PHP file name lives in a
// 4096-byte path buffer.
static constexpr size_t kMaxScriptName = 4095;

std::string build_rules_whitelist(const Whitelist &wl)
{
    if (wl.version != WL_API_VER_FIXED && wl.version != WL_API_VER_VARIABLE)
        throw SourceError("rules whitelist: version " + std::to_string(wl.version) + " is not 3 or 4");
    std::string out(WL_HEADER_SIZE, '\0');
    store_u32(reinterpret_cast<uint8_t *>(out.data()) + WL_OFF_API_VER, wl.version);
    for (const WhitelistEntry &e : wl.entries) {
        if (e.script.size() > kMaxScriptName)
            throw SourceError("rules whitelist: script name longer than 4095 bytes: " + e.script.substr(0, 64) + "...");
        // Names are stored with a terminating NUL, so one inside the name would end it early for a
        // reader.
        if (e.script.find('\0') != std::string::npos)
            throw SourceError("rules whitelist: script name holds a NUL byte");
        if (wl.version == WL_API_VER_FIXED) {
            if (e.rules.size() > WL3_IDS)
                throw SourceError("rules whitelist: version 3 holds at most 32 rule ids per script, '" + e.script +
                                  "' has " + std::to_string(e.rules.size()));
            size_t at = out.size();
            // The zero fill does part of the work: it terminates the name and leaves the unused id
            // slots 0. An entry without ids keeps all 32 slots empty, which in this version means
            // every rule.
            out.resize(at + WL3_ENTRY_SIZE, '\0');
            // Taken only after the resize, which may move the buffer.
            uint8_t *p = reinterpret_cast<uint8_t *>(out.data()) + at;
            memcpy(p + WL3_ENTRY_OFF_NAME, e.script.data(), e.script.size());
            for (size_t i = 0; i < e.rules.size(); ++i)
                store_u32(p + WL3_ENTRY_OFF_IDS + WL_ID_SIZE * i, e.rules[i]);
        } else {
            if (e.rules.size() > WL4_MAX_IDS)
                throw SourceError("rules whitelist: version 4 holds at most 255 rule ids per script, '" + e.script +
                                  "' has " + std::to_string(e.rules.size()));
            // The stored length counts the terminating NUL: "a.php" gives 6. With names of at most
            // 4095 bytes it reaches 4096 at most, so it fits the 16-bit field.
            size_t name_len = e.script.size() + 1;
            size_t at = out.size();
            out.resize(at + WL4_ENTRY_SIZE(name_len, e.rules.size()), '\0');
            uint8_t *p = reinterpret_cast<uint8_t *>(out.data()) + at;
            store_u16(p + WL4_ENTRY_OFF_NAME_LEN, (uint16_t)name_len);
            memcpy(p + WL4_ENTRY_OFF_NAME, e.script.data(), e.script.size());
            // The count and the ids follow the name, so their offsets depend on name_len. The
            // limit of 255 ids checked above is what lets the count fit in one byte.
            p[WL4_ENTRY_OFF_COUNT(name_len)] = (uint8_t)e.rules.size();
            for (size_t i = 0; i < e.rules.size(); ++i)
                store_u32(p + WL4_ENTRY_OFF_IDS(name_len) + WL_ID_SIZE * i, e.rules[i]);
        }
    }
    // A reader stops at an entry whose count byte is the file's last byte, so a final entry
    // without ids gets one byte after it; the reader takes that byte as too short for an entry.
    if (wl.version == WL_API_VER_VARIABLE && !wl.entries.empty() && wl.entries.back().rules.empty())
        out.push_back('\0');
    return out;
}

Whitelist parse_rules_whitelist(const YAML::Node &node)
{
    const std::string what = "whitelist";
    // `application` chooses the file; the command line reads it.
    check_keys(node, what, {"version", "application", "entries"});
    Whitelist wl;
    if (!node["version"])
        fail_at(node, what + ": 'version' (3 or 4) is required");
    wl.version = (unsigned)get_int(node["version"], what + " version", 3, 4);
    YAML::Node entries = node["entries"];
    // A whitelist without entries is valid; the builder then writes the header alone.
    if (!entries)
        return wl;
    expect_seq(entries, what + " entries");
    std::set<std::string> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
        YAML::Node item = entries[i];
        std::string ew = what + " entry " + std::to_string(i + 1);
        check_keys(item, ew, {"script", "rules"});
        if (!item["script"])
            fail_at(item, ew + ": 'script' is required (\"\" for the entry that holds for every script)");
        WhitelistEntry e;
        e.script = get_text(item["script"], ew + " script");
        if (e.script.size() > kMaxScriptName)
            fail_at(item["script"], ew + ": script name longer than 4095 bytes can never match");
        // The empty name takes part too, so a second global entry is refused like any other
        // repeated script.
        if (!seen.insert(e.script).second)
            fail_at(item["script"],
                    ew + ": script '" + e.script + "' is listed twice; the reader keeps only the later entry");
        YAML::Node rules = item["rules"];
        if (!rules)
            fail_at(item, ew + ": 'rules' is required: a list of rule ids, or all");
        bool global = e.script.empty();
        if (rules.IsScalar() && rules.Scalar() == "all") {
            // Refused in both versions, before the version decides how "every rule" is written.
            if (global)
                fail_at(rules,
                        ew + ": the global entry cannot whitelist every rule (the reader gives it no such meaning)");
            // Version 3 says "every rule" with 32 empty slots, version 4 with one id 0.
            if (wl.version == WL_API_VER_VARIABLE)
                e.rules.push_back(0);
        } else {
            expect_seq(rules, ew + " rules");
            // In version 4 an empty list is accepted and stays distinct from "all": it is stored
            // with a count of 0, while "all" is stored with a count of 1 and the id 0.
            if (rules.size() == 0 && wl.version == WL_API_VER_FIXED)
                fail_at(rules, ew + ": version 3 cannot whitelist no rule: an entry without ids whitelists every "
                               "rule; write 'rules: all' for that, or leave the script out");
            size_t max = wl.version == WL_API_VER_FIXED ? (size_t)WL3_IDS : (size_t)WL4_MAX_IDS;
            if (rules.size() > max)
                fail_at(rules, ew + ": version " + std::to_string(wl.version) + " holds at most " + std::to_string(max) +
                               " rule ids per script");
            // The lower bound of 1 keeps a listed id from being read as the 0 that stands for
            // "every rule" in version 4 or for an empty slot in version 3. The upper bound makes
            // the cast to 32 bits lossless. Order and repeated ids are kept as written.
            for (size_t j = 0; j < rules.size(); ++j)
                e.rules.push_back((uint32_t)get_int(rules[j], ew + " rule id", 1, 0xFFFFFFFFll));
        }
        wl.entries.push_back(std::move(e));
    }
    return wl;
}

void write_rules_whitelist_file(const Whitelist &wl, const std::string &path)
{
    // The bytes are complete before the writer is called, so a whitelist the builder refuses
    // leaves a file already at path untouched.
    write_file_atomic(path, build_rules_whitelist(wl));
}

}  // namespace packer::pd

namespace packer {
void write_rules_whitelist(const YAML::Node &whitelist, const std::string &path)
{
    // A source error found while parsing also ends the call before anything is written.
    pd::write_rules_whitelist_file(pd::parse_rules_whitelist(whitelist), path);
}
}  // namespace packer
