// Danger marks: a mark on a PHP file is an entry of the marks directory named by the
// fingerprint (SHA-256, 64 lowercase hex digits) of the file's absolute, normalised path.
// The library only tests whether the entry exists; the mark file holds the path and a
// newline so that a person can tell what it marks.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace packer::pd {

// The entry name of the mark of path: the fingerprint of its bytes.
std::string danger_mark_name(const std::string &path);

// The `marks:` list of the source (absolute paths), in source order; empty when absent.
std::vector<std::string> parse_danger_marks(const YAML::Node &root);

// Creates marks_dir if needed and writes one mark per path; existing marks are kept.
void write_danger_mark_files(const std::vector<std::string> &paths, const std::string &marks_dir);

}  // namespace packer::pd
