// Scan gates: the bytes one of which every match of a Hyperscan pattern holds, found with
// PCRE's own study of the same expression, so that a text holding none of them is not scanned.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace packer::pd {

struct ByteSet {
    std::array<uint8_t, 32> bits{};  // byte value b: bit (b % 8) of bits[b / 8], as stored
    bool has(unsigned b) const { return (bits[b >> 3] >> (b & 7)) & 1; }
    void add(unsigned b) { bits[b >> 3] = (uint8_t)(bits[b >> 3] | (1u << (b & 7))); }
    void add(const ByteSet &o)
    {
        for (size_t i = 0; i < bits.size(); ++i)
            bits[i] |= o.bits[i];
    }
    bool empty() const;
    bool operator==(const ByteSet &) const = default;
};

// A set of bytes one of which every match of the expression holds: the bytes a match can
// start with, or a byte every match must contain, whichever ordinary text holds less (both
// cases of a letter either way). None when it cannot be said for sure: flags other than
// caseless, dotall, multiline, singlematch and som_leftmost (prefilter, UTF-8, empty
// matches, ...), an expression PCRE does not take or cannot study, a pattern that may match
// at any line start, or one that may match the empty string.
std::optional<ByteSet> pattern_gate(const std::string &expression, unsigned hs_flags);

// One pattern of a database as the grouping sees it.
struct GateInput {
    const std::string *expression = nullptr;
    unsigned hs_flags = 0;
    bool may_gate = true;  // false for a pattern only prefiltered by Hyperscan
};

struct GateGroup {
    std::vector<size_t> which;    // pattern indexes, in order
    std::optional<ByteSet> gate;  // the union of its patterns' gates, or none
};

// How a database's patterns are stored (every pattern in exactly one group):
//  - all in one group behind the union of their gates, when every pattern has a gate
//    without letters, digits or spaces: a text without those bytes is not scanned at all;
//  - else the patterns whose gates also lack the punctuation of ordinary names, paths,
//    dates and addresses (. / , - : _) in a gated group of their own, and the others in an
//    ungated one, when the gated ones hold regular expressions (not plain literals) of at
//    least kGateSplitChars characters in all: a second scan costs about as much as a small
//    database's, so a split pays only when it leaves out a costly one;
//  - else all in one group without a gate, as without gates.
std::vector<GateGroup> gate_groups(const std::vector<GateInput> &patterns);
constexpr size_t kGateSplitChars = 256;

}  // namespace packer::pd
