// Small helpers shared by the writers of this folder: reading YAML scalars with errors that
// name the place, writing a file so that readers never see half of it, fingerprints.
#pragma once

#include "pack_source.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace packer::pd {

// "LINE:COLUMN" (both counted from 1) of a node, or "" for a node without a place. Messages
// start with it, as the command line expects.
std::string place_of(const YAML::Node &node);

// Throws SourceError "<place>: <what>: <message>".
[[noreturn]] void fail(const YAML::Node &node, const std::string &what, const std::string &message);

// Throws unless node is a map whose keys are all in allowed.
void expect_keys(const YAML::Node &node, const std::string &what, std::initializer_list<const char *> allowed);
void expect_map(const YAML::Node &node, const std::string &what);
void expect_sequence(const YAML::Node &node, const std::string &what);

// Scalars, range-checked. The text of a scalar is taken as written; numbers accept decimal
// and 0x hexadecimal.
std::string get_string(const YAML::Node &node, const std::string &what);
int64_t get_int(const YAML::Node &node, const std::string &what, int64_t min, int64_t max);
bool get_bool(const YAML::Node &node, const std::string &what);

// Writes bytes to path through a temporary file in the same directory and a rename, so a
// reader sees the old file or the new one; missing parent directories are created.
// Throws std::runtime_error on failure.
void write_file_atomic(const std::string &path, const std::string &bytes, unsigned mode = 0644);

}  // namespace packer::pd
