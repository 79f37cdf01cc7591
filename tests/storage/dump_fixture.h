// Regions to dump and an independent encoder of dump files, for the dump tests, the probe
// process and the seed corpus builder.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/loadstore.h"
#include "zarn/brp.h"

namespace storage_test {

inline const char *const list_words[] = {"alpha", "beta", "gamma", "delta"};

// A small object graph: entry 0 is a root {count, head}, the head a list of nodes
// {next, text}; entry 1 a text; the region's last 8 bytes hold the root's address.
inline void build_list_region(uint8_t *r, uint64_t size)
{
    brp_malloc_init2(r, size);
    brp_make_pointers_table(r, 4);
    uint8_t *root = (uint8_t *)brp_calloc(r, 1, 16);
    uint8_t *head = nullptr;
    for (int i = 3; i >= 0; i--) {
        uint8_t *node = (uint8_t *)brp_calloc(r, 1, 16);
        store_ptr(node, head);
        store_ptr(node + 8, brp_strdup(r, list_words[i]));
        head = node;
    }
    store_u64(root, 4);
    store_ptr(root + 8, head);
    brp_set_pointer_to_number(r, 0, root);
    brp_set_pointer_to_number(r, 1, brp_strdup(r, "second root"));
    store_ptr(r + size - 8, root);
}

// Number of relocated words in such a region: next_elem, pointers_table, two table
// entries, the root's head, four texts, three next links and the last word.
constexpr uint64_t list_region_relocations = 13;

// The list's texts, read through entry 0, checking that every pointer lies in the region.
inline std::string read_list(void *region, uint64_t size)
{
    const uint8_t *lo = (const uint8_t *)region, *hi = lo + size;
    auto inside = [&](const uint8_t *p) { return p >= lo && p < hi; };
    const uint8_t *root = (const uint8_t *)brp_get_pointer_with_number(region, 0);
    if (!inside(root))
        return "<root outside>";
    std::string out;
    uint64_t n = load_u64(root);
    const uint8_t *node = (const uint8_t *)load_ptr(root + 8);
    for (uint64_t i = 0; i < n; i++) {
        if (!inside(node))
            return out + "<node outside>";
        const char *text = (const char *)load_ptr(node + 8);
        if (!inside((const uint8_t *)text))
            return out + "<text outside>";
        out += text;
        out += ' ';
        node = (const uint8_t *)load_ptr(node);
    }
    if (node)
        return out + "<list not ended>";
    if (load_ptr(hi - 8) != root)
        return out + "<last word wrong>";
    return out;
}

using Relocations = std::vector<std::pair<uint64_t, uint64_t>>;

inline uint32_t reference_crc(const uint8_t *d, size_t n)
{
    uint32_t r = 0;
    for (size_t i = 0; i < n; i++) {
        r ^= (uint32_t)d[i] << 24;
        for (int b = 0; b < 8; b++)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    }
    return r;
}

// Encodes a dump file of region (bytes as in memory) with the given relocation entries,
// bit by bit from the format, without the library.
inline std::string encode_dump(const std::vector<uint8_t> &region, const Relocations &relocs, uint8_t key)
{
    std::string out;
    auto put = [&](uint64_t v, int width) {
        for (int i = 0; i < width; i++)
            out.push_back((char)(v >> (8 * i)));
    };
    put(28, 1);
    put(region.size(), 8);
    put(reference_crc(region.data(), region.size()), 4);
    put(relocs.size(), 8);
    for (auto &e : relocs) {
        put(e.first, 8);
        put(e.second, 8);
    }
    std::vector<uint8_t> s(region.size());
    for (size_t i = 0; i < region.size(); i++)
        s[i] = i < 2 ? region[i] ^ key : region[i] ^ s[i - 1] ^ s[i - 2] ^ key;
    out.append((const char *)s.data(), s.size());
    return out;
}

// The relocation entries of a dump file.
inline Relocations dump_relocations(const std::string &file)
{
    Relocations out;
    uint64_t n = load_u64((const uint8_t *)file.data() + 13);
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *e = (const uint8_t *)file.data() + 21 + 16 * i;
        out.emplace_back(load_u64(e), load_u64(e + 8));
    }
    return out;
}

// Mutations of a good dump file, each of which every reader must refuse.
struct Damage {
    const char *name;
    std::function<void(std::string &)> apply;
};

inline uint64_t reloc_pos(int i) { return 21 + 16 * (uint64_t)i; }

// size: the region size of the good file.
inline std::vector<Damage> damages(uint64_t size)
{
    auto put64 = [](std::string &f, uint64_t at, uint64_t v) { store_u64((uint8_t *)f.data() + at, v); };
    return {
        {"tag", [](std::string &f) { f[0] = 27; }},
        {"zero image_size", [=](std::string &f) { put64(f, 1, 0); }},
        {"image_size smaller than a region", [=](std::string &f) { put64(f, 1, 60); }},
        {"image_size above the file", [=](std::string &f) { put64(f, 1, size + 100); }},
        {"huge image_size", [=](std::string &f) { put64(f, 1, ~0ull); }},
        {"zero image_crc", [](std::string &f) { store_u32((uint8_t *)f.data() + 9, 0); }},
        {"wrong image_crc", [](std::string &f) { f[9] ^= 1; }},
        {"cut header", [](std::string &f) { f.resize(20); }},
        {"header only", [](std::string &f) { f.resize(21); }},
        {"cut relocation table", [](std::string &f) { f.resize(reloc_pos(3) + 5); }},
        {"huge reloc_count", [=](std::string &f) { put64(f, 13, ~0ull / 8); }},
        {"reloc_count beyond the file", [=](std::string &f) { put64(f, 13, f.size() / 16); }},
        {"no image", [=](std::string &f) { f.resize(f.size() - size); }},
        // Missing stored bytes count as zeros (the checksum then decides), so the cut must
        // take at least one byte that was not zero; the region's addresses make the last
        // stored bytes differ from run to run.
        {"cut image", [](std::string &f) {
             while (f.size() > 1 && f.back() == '\0')
                 f.pop_back();
             f.pop_back();
         }},
        {"flipped image byte", [](std::string &f) { f[f.size() - 100] ^= 0x10; }},
        {"reloc_offset past the end", [=](std::string &f) { put64(f, reloc_pos(2), size - 7); }},
        {"reloc_offset huge", [=](std::string &f) { put64(f, reloc_pos(2), ~0ull - 3); }},
        {"reloc_target at the end", [=](std::string &f) { put64(f, reloc_pos(4) + 8, size); }},
        {"reloc_target huge", [=](std::string &f) { put64(f, reloc_pos(4) + 8, ~0ull); }},
    };
}

}  // namespace storage_test
