// Shared by the event log and trace recorder tests: reading back what was written.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "test_support.h"

namespace evt {

// The lines of a file (without their newlines); the last one only when it ends in one,
// unless keep_partial.
inline std::vector<std::string> lines_of(const std::string &path, bool keep_partial = false)
{
    std::string text;
    std::vector<std::string> out;
    if (!zt::read_file(path, &text))
        return out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    if (keep_partial && at < text.size())
        out.push_back(text.substr(at));
    return out;
}

// Parses a line as strict JSON (nlohmann refuses invalid UTF-8); a discarded value on error.
inline nlohmann::json parse(const std::string &line)
{
    return nlohmann::json::parse(line, nullptr, false);
}

}  // namespace evt
