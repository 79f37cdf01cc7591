// Rules whitelist files: per script, the rule ids that must not fire for it.
//
// Version 3, little-endian, entries of 4228 bytes back to back after the version word:
//   0     u32        version (3)
//   then per entry:
//   +0    4 bytes    zero (not read)
//   +4    4096 bytes script file name, NUL-terminated, zero-filled
//   +4100 32 x u32   rule ids; 0 marks an empty slot, all 0 whitelists every rule
// Version 4, entries of variable size back to back, nothing aligned:
//   0     u32        version (4)
//   then per entry:
//   +0    u16        L, length of the name with its NUL
//   +2    L bytes    script file name and NUL
//   +2+L  u8         n, number of ids
//   +3+L  n x u32    rule ids; n >= 1 ids all 0 whitelists every rule
// An entry with the empty name is the global entry: its ids hold for every script.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace packer::pd {

constexpr uint32_t kWhitelistV3EntrySize = 4228;
constexpr uint32_t kWhitelistV3NameOffset = 4;
constexpr uint32_t kWhitelistV3NameSize = 4096;
constexpr uint32_t kWhitelistV3IdsOffset = 4100;
constexpr uint32_t kWhitelistV3Ids = 32;
static_assert(kWhitelistV3NameOffset + kWhitelistV3NameSize == kWhitelistV3IdsOffset);
static_assert(kWhitelistV3IdsOffset + 4 * kWhitelistV3Ids == kWhitelistV3EntrySize);

struct WhitelistEntry {
    std::string script;           // "" for the global entry
    std::vector<uint32_t> rules;  // written as given, in this order (zeros included)
};

struct Whitelist {
    unsigned version = 4;  // 3 or 4
    std::vector<WhitelistEntry> entries;
};

// The file's bytes, entries in the given order. Only the format's own limits are checked
// (version 3 or 4; a name of at most 4095 bytes without NUL; at most 32 ids in version 3 and
// 255 in version 4); SourceError otherwise. Tests use this to build unusual but well-formed files.
std::string build_rules_whitelist(const Whitelist &wl);

// One whitelist of the source (an item of `whitelists:`; its `application` is left to the
// caller that names the file), checked for what a user means:
// `rules: all` for "every rule", no id 0, no name twice, no "every rule" on the global entry.
Whitelist parse_rules_whitelist(const YAML::Node &node);

void write_rules_whitelist_file(const Whitelist &wl, const std::string &path);

}  // namespace packer::pd
