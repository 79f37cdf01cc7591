// The exclusion pattern list that the filter compiler reads: one regular expression per line,
// each ended by LF. The compiler joins the lines as alternatives, so each line is checked to
// compile on its own and to hold no line break.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace packer::pd {

// The `exclusions:` list of the source, in source order; empty when absent.
std::vector<std::string> parse_exclusion_list(const YAML::Node &root);

// The file's text: each pattern followed by LF. SourceError for a pattern that is empty or holds
// CR, LF or NUL (those cannot survive the line format).
std::string build_exclusion_list(const std::vector<std::string> &patterns);

void write_exclusion_list_file(const std::vector<std::string> &patterns, const std::string &path);

}  // namespace packer::pd
