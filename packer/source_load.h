// Reading a pack source file without holding the whole document as one tree.
//
// A parsed YAML tree costs a few hundred bytes per node, several times the text, so a source
// of 100,000 rules would take gigabytes. The items of the top-level `rules:` list are therefore
// left out of the document tree and parsed one at a time, each from its own slice of the
// text, with places (line and column) counted from the start of the file as before.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace packer {

struct PackSource {
    // The document. When rule_items is not empty, its `rules:` value is an empty list and the
    // items are read through rule_item.
    YAML::Node root;
    std::string text;
    struct Item {
        size_t begin = 0, end = 0;  // bytes of text: from the item's first node to the next item's line
        int line = 0, column = 0;   // place of the item's first node (0-based)
    };
    std::vector<Item> rule_items;
};

// Reads the file. Falls back to one tree when the list cannot be sliced safely (a flow-style
// list, anchors or aliases inside it, a repeated key). Throws YAML::BadFile when the file cannot be
// read and YAML::Exception for a syntax error, with its place in the file. With keep, the
// values of the other top-level keys are read as null (the keys stay, so that misspelt ones are
// still refused): a build of some kinds only does not pay for the others' sections.
PackSource load_pack_source(const std::string &path, const std::set<std::string> *keep = nullptr);
// The same from text in memory.
PackSource load_pack_source_text(std::string text, const std::set<std::string> *keep = nullptr);

// Item i of the `rules:` list as its own tree. While a LineShift is alive, places of nodes
// read from that tree are reported with the item's line added.
YAML::Node rule_item(const PackSource &src, size_t i);

class LineShift {
public:
    explicit LineShift(int lines);
    ~LineShift();
    LineShift(const LineShift &) = delete;
    LineShift &operator=(const LineShift &) = delete;

private:
    int saved_;
};

// The line shift in force (0 outside any LineShift).
int current_line_shift();

}  // namespace packer
