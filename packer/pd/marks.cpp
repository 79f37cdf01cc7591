#include "pd/marks.h"

#include "pack_source.h"
#include "source_util.h"
#include "write_file.h"

#include "zarn/foundation.h"

#include <set>

namespace packer::pd {

// The library's own fingerprint, so that the names written here are the names it looks up.
std::string danger_mark_name(const std::string &path)
{
    char out[65];
    zarn_make_sha256_ex(path.data(), path.size(), out);
    return std::string(out, 64);
}

std::vector<std::string> parse_danger_marks(const YAML::Node &root)
{
    std::vector<std::string> paths;
    YAML::Node marks = root["marks"];
    if (!marks || marks.IsNull())
        return paths;
    expect_seq(marks, "marks");
    std::set<std::string> seen;
    for (size_t i = 0; i < marks.size(); ++i) {
        std::string what = "marks item " + std::to_string(i + 1);
        std::string path = get_text(marks[i], what);
        // The library always looks marks up by an absolute path (a relative one is first
        // joined to the script's directory), so a relative mark could never be found.
        if (path.empty() || path[0] != '/')
            fail_at(marks[i], what + ": '" + path + "' is not an absolute path");
        if (path.size() > 4095)
            fail_at(marks[i], what + ": path longer than 4095 bytes can never be looked up");
        if (!seen.insert(path).second)
            fail_at(marks[i], what + ": '" + path + "' is listed twice");
        paths.push_back(path);
    }
    return paths;
}

void write_danger_mark_files(const std::vector<std::string> &paths, const std::string &marks_dir)
{
    std::string dir = marks_dir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    for (const std::string &p : paths)
        write_file_atomic(dir + "/" + danger_mark_name(p), p + "\n");
}

}  // namespace packer::pd

namespace packer {
void write_danger_marks(const YAML::Node &root, const std::string &marks_dir)
{
    std::vector<std::string> paths = pd::parse_danger_marks(root);
    // An empty list still leaves the directory in place for the library to open.
    make_dirs(marks_dir);
    pd::write_danger_mark_files(paths, marks_dir);
}
}  // namespace packer
