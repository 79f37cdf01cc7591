// Shared helpers of the rules whitelist tests: files from the builder, the reader driven
// through a real file descriptor for its listing, and a model of what a read must give.
#pragma once

#include "pd/whitelist.h"
#include "test_support.h"

#include "zarn/rules.h"

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace wlt {

using packer::pd::Whitelist;
using packer::pd::WhitelistEntry;

// A whitelist map record that is released when it goes out of scope.
struct Map {
    map m{};
    Map() = default;
    Map(const Map &) = delete;
    Map &operator=(const Map &) = delete;
    ~Map() { zarn_free_rules_whitelist(&m); }
    map *get() { return &m; }
};

// What a read must leave behind: per key the item's ids (after sorting), and the global ids.
struct Model {
    std::map<std::string, std::vector<uint32_t>> items;
    std::optional<std::vector<uint32_t>> global;
    bool operator==(const Model &) const = default;
};
void PrintTo(const Model &m, std::ostream *os);

// The model of reading wl into an empty map, with no global item taken before.
Model model_of(const Whitelist &wl);
// The listing a read of wl writes, with each padding line as "# PAD".
std::string model_listing(const Whitelist &wl);

// Reads path into m with a listing written to a temporary file; returns the listing with
// every padding line checked (ok exactly when the printed address is a multiple of 4, and
// the address inside the image buffer) and replaced by "# PAD".
std::string read_listing(map *m, const std::string &path);

// The ids of an item of the given version (32 for version 3, n for version 4).
std::vector<uint32_t> item_ids(const uint8_t *item, uint32_t version);
// The item stored under key, or null.
const uint8_t *item_of(map *m, const std::string &key);
// Every key of m with its item's ids, read with wl_api_ver's layout, and the global item.
Model read_back(map *m);

// The builder's bytes for wl written to path.
std::string write_whitelist(const std::string &path, const Whitelist &wl);

}  // namespace wlt
