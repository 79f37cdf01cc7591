// Laying out records in a brp region, and writing a region to its two dump files.
//
// A region is written by building it twice, at two addresses, with the same sequence of
// operations: the dump writer finds the addresses inside the region where the two copies
// differ. So a builder is a function of a Region only, run as often as needed; it must not
// depend on anything but its input and must not hold addresses outside the region.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rules_source.h"

namespace packer {

// Thrown by Region when the region has no room left; the writer then retries bigger.
struct RegionFull : std::runtime_error {
    RegionFull() : std::runtime_error("region full") {}
};

class Region {
public:
    // Zero-filled, initialised, with a 1-entry pointer table; copy 0 is a build's first copy,
    // copy 1 its twin (they lie at different fixed addresses).
    Region(uint64_t size, int copy);
    ~Region();
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;

    uint8_t *base() const { return mem_; }
    uint64_t size() const { return size_; }

    // Zero-filled block of n bytes.
    uint8_t *alloc(uint64_t n);
    // NUL-terminated copy of s.
    const char *text(const std::string &s);
    // Numbered pointer 0, the root that readers look for.
    void set_root(const void *p);

    // Adds key -> value bytes to the map record at m.
    void map_put(uint8_t *m, const std::string &key, const void *value, int32_t size);
    // Fills the rev_ordered_set record at set with the texts (capacity exactly their number;
    // an empty list leaves the record all zero, an empty set). Returns each text's index.
    std::vector<uint32_t> set_fill(uint8_t *set, const std::vector<std::string> &texts);
    // Writes a compiled_regex record: the pattern's code, and with study the pcre_extra
    // carrying the study data, both copied into the region.
    void pattern(uint8_t *crx, const CompiledPattern &p, bool study);
    // The code and extra blocks alone (for param_regex, whose fields are laid out apart).
    uint8_t *pattern_code(const CompiledPattern &p);
    uint8_t *pattern_extra(const CompiledPattern &p);

private:
    void release();
    uint8_t *mem_;
    uint64_t size_;
    bool mapped_;
};

// Every mmap dump records the address at which it was converted, and a process can map two
// dumps at once only when those differ. While a scope of this type is open, each mmap dump
// written keeps its address range reserved in this process, so the files written together
// (a rules file and the script rule files that are used with it) get distinct addresses.
// Scopes nest; the outermost one releases the reservations.
class MmapPlaces {
public:
    MmapPlaces();
    ~MmapPlaces();
    MmapPlaces(const MmapPlaces &) = delete;
    MmapPlaces &operator=(const MmapPlaces &) = delete;
    void reserve(const std::string &mmap_path);

private:
    bool own_;
    std::vector<std::pair<uint64_t, uint64_t>> reserved_;
};

using RegionBuild = std::function<void(Region &)>;

// Builds the region (sized to fit), writes the dump file at dump_path (replacing any file
// there only when complete) and, when mmap_path is not empty, the mmap dump converted from
// it. Throws std::runtime_error when a file cannot be written.
void write_region_files(const RegionBuild &build, const std::string &dump_path, const std::string &mmap_path);

// Builds the region twice and returns both copies' bytes (for tests and for checking that a
// build is repeatable): same size, differing only in addresses into each copy.
struct RegionTwins {
    std::string a, b;
    uint64_t base_a = 0, base_b = 0;
};
RegionTwins build_region_twins(const RegionBuild &build);

}  // namespace packer
