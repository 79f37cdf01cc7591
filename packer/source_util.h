// Small helpers for reading the pack source: typed fields with the source location in every
// error message.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "pack_source.h"

namespace packer {

// The node's place in the source file (a node of a rule item read on its own is shifted to
// the item's line).
YAML::Mark mark_of(const YAML::Node &node);

// "LINE:COLUMN: " of a node (1-based), or "" for a node without a place.
std::string where(const YAML::Node &node);

// Throws SourceError "LINE:COLUMN: msg" at node.
[[noreturn]] void fail_at(const YAML::Node &node, const std::string &msg);

// The node's kind or a SourceError naming what was expected.
void expect_map(const YAML::Node &node, const std::string &what);
void expect_seq(const YAML::Node &node, const std::string &what);

// Refuses a node that is not a mapping, and keys other than the allowed ones (catches misspelt
// fields); the message lists the allowed keys.
// Refuses any key not in `allowed`. With allow_extensions, keys starting with "x-" are passed
// over: the pack source's top level lets authors keep shared texts there as YAML anchors.
void check_keys(const YAML::Node &map, const std::string &what, std::initializer_list<const char *> allowed,
                bool allow_extensions = false);

// Scalar readers. A text may not hold a NUL byte: every stored text is NUL-terminated.
std::string get_text(const YAML::Node &node, const std::string &what);
// Integers in decimal or 0x hexadecimal, within [min, max].
int64_t get_int(const YAML::Node &node, const std::string &what, int64_t min, int64_t max);
uint64_t get_u64(const YAML::Node &node, const std::string &what);
// A rule's action: "log" (its hits are logged and the call runs), "block" (0, the default),
// or a number within [min, max].
int64_t get_action(const YAML::Node &node, const std::string &what, int64_t min, int64_t max);
bool get_bool(const YAML::Node &node, const std::string &what);

}  // namespace packer
