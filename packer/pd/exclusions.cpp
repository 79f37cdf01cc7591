#include "pd/exclusions.h"

#include "pack_source.h"
#include "source_util.h"
#include "write_file.h"

#include <pcre.h>

namespace packer::pd {

static const char *line_problem(const std::string &p)
{
    if (p.empty())
        return "an empty pattern (the filter compiler skips empty lines)";
    if (p.find_first_of("\r\n") != std::string::npos)
        return "a pattern holding a line break";
    if (p.find('\0') != std::string::npos)
        return "a pattern holding a NUL byte";
    return nullptr;
}

std::vector<std::string> parse_exclusion_list(const YAML::Node &root)
{
    std::vector<std::string> out;
    YAML::Node list = root["exclusions"];
    if (!list || list.IsNull())
        return out;
    expect_seq(list, "exclusions");
    for (size_t i = 0; i < list.size(); ++i) {
        std::string what = "exclusions item " + std::to_string(i + 1);
        std::string p = get_text(list[i], what);
        if (const char *problem = line_problem(p))
            fail_at(list[i], what + ": " + problem);
        // Compiled with the filter compiler's options (none) so that a bad line is named
        // here rather than failing the whole combined pattern later.
        const char *err = nullptr;
        int erroff = 0;
        pcre *re = pcre_compile(p.c_str(), 0, &err, &erroff, nullptr);
        if (!re)
            fail_at(list[i], what + ": pattern '" + p + "' does not compile: " + err + " at offset " +
                                 std::to_string(erroff));
        pcre_free(re);
        out.push_back(std::move(p));
    }
    // The compiler wraps the first line in a group and joins the rest with "|"; check the
    // whole text too, as it will be compiled.
    if (!out.empty()) {
        std::string combined = "(" + out[0] + ")";
        for (size_t i = 1; i < out.size(); ++i)
            combined += "|" + out[i];
        const char *err = nullptr;
        int erroff = 0;
        pcre *re = pcre_compile(combined.c_str(), 0, &err, &erroff, nullptr);
        if (!re)
            fail_at(list, std::string("exclusions: the joined patterns do not compile: ") + err);
        pcre_free(re);
    }
    return out;
}

std::string build_exclusion_list(const std::vector<std::string> &patterns)
{
    std::string out;
    for (const std::string &p : patterns) {
        if (const char *problem = line_problem(p))
            throw SourceError(std::string("exclusion list: ") + problem);
        out += p;
        out += '\n';
    }
    return out;
}

void write_exclusion_list_file(const std::vector<std::string> &patterns, const std::string &path)
{
    write_file_atomic(path, build_exclusion_list(patterns));
}

}  // namespace packer::pd

namespace packer {
void write_exclusion_list(const YAML::Node &root, const std::string &path)
{
    pd::write_exclusion_list_file(pd::parse_exclusion_list(root), path);
}
}  // namespace packer
