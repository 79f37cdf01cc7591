// The rule pack source and the writers of the files built from it.
//
// A pack source is one YAML document. Its top-level keys name what is built:
//   functions:   the hooked PHP functions, shared by the rules file and the pd database
//   rules, groups, ... (the rules file and the script rules; packer/rules/)
//   pd_database: (the pd database; packer/pd/)
//   whitelists:  (rules whitelists; packer/pd/)
//   marks:       (danger marks; packer/pd/)
//   exclusions:  (the filter compiler's exclusion list; packer/pd/)
// Each writer reads its own section and reports a malformed one by throwing SourceError with
// a message that names the place. The same source always gives byte-identical files.
#pragma once

#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace packer {

struct SourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One hooked PHP function.
struct Function {
    std::string name;
    char letter = 0;        // its one-letter code in the recent-calls queue
    unsigned flags = 0;     // the pd function record's flags; the info bytes derive from them
    std::string info() const;  // the three function info bytes
    // Rules file only: the parameter-check flags (2 domain check, 4 parameter patterns) that
    // replace the third info byte in the rules file's function dictionary (0x30 + value), or
    // -1 to keep info()'s byte; and whether the function is in the marked-function dictionary.
    int param_flags = -1;
    bool marked = false;
};

// The `functions:` list of the source, in source order.
std::vector<Function> parse_functions(const YAML::Node &root);

// A hooked name as it is stored: a function as written; a method of a class, "Class::method"
// in any case, in lower case without a leading backslash, the way PHP looks both up. A name
// with "::" that is not a class name and a method name is refused at node.
std::string function_key(const YAML::Node &node, const std::string &name);

// Writers of packer/pd/; each takes the whole source document and writes one file.
void write_pd_database(const YAML::Node &root, const std::vector<Function> &functions, const std::string &path);
void write_rules_whitelist(const YAML::Node &whitelist, const std::string &path);
void write_danger_marks(const YAML::Node &root, const std::string &marks_dir);
void write_exclusion_list(const YAML::Node &root, const std::string &path);

}  // namespace packer
