// Rules whitelist files: per script, the rule ids that must not fire for it. The layout is
// declared once, on the reader's side, in core/rules/whitelist_format.h; this builder writes
// through those declarations.
#pragma once

#include <yaml-cpp/yaml.h>

#include "core/rules/whitelist_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace packer::pd {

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
// Every file it writes reads back entry for entry: a version-4 file whose last entry has no
// ids ends with one zero byte after that entry's count byte, because a reader does not take
// an entry that ends the file right after its count byte.
std::string build_rules_whitelist(const Whitelist &wl);

// One whitelist of the source (an item of `whitelists:`; its `application` is left to the
// caller that names the file), checked for what a user means:
// `rules: all` for "every rule", no id 0, no name twice, no "every rule" on the global entry.
Whitelist parse_rules_whitelist(const YAML::Node &node);

void write_rules_whitelist_file(const Whitelist &wl, const std::string &path);

}  // namespace packer::pd
