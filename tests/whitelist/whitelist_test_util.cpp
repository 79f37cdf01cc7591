/*
 * Computes what a whitelist read should give and collects what it did give, in forms that can be
 * compared directly. model_of and model_listing work from the Whitelist alone, while read_listing
 * runs the reader and read_back decodes the map and the global item it left. Decoding relies on
 * wl_api_ver as set by the last read, so a map has to be read back before a file of another
 * version is loaded.
 */
#include "whitelist_test_util.h"

#include "core/foundation/loadstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

namespace wlt {

// Sorts a copy, so the caller keeps the file order. The comparison is unsigned and zeros end up
// last: {7, 0, 9} becomes 9, 7, 0.
static std::vector<uint32_t> sorted_desc(std::vector<uint32_t> ids)
{
    std::sort(ids.begin(), ids.end(), [](uint32_t a, uint32_t b) { return a > b; });
    return ids;
}

static bool any_id(const std::vector<uint32_t> &ids)
{
    return std::any_of(ids.begin(), ids.end(), [](uint32_t v) { return v != 0; });
}

// Found by GoogleTest through the namespace of Model, so a failed comparison prints the ids
// instead of raw bytes.
void PrintTo(const Model &m, std::ostream *os)
{
    auto ids = [&](const std::vector<uint32_t> &v) {
        *os << "[";
        for (size_t i = 0; i < v.size(); ++i)
            *os << (i ? "," : "") << v[i];
        *os << "]";
    };
    *os << "{";
    for (const auto &[k, v] : m.items) {
        *os << "\"" << k << "\": ";
        ids(v);
        *os << " ";
    }
    *os << "global: ";
    if (m.global)
        ids(*m.global);
    else
        *os << "none";
    *os << "}";
}

Model model_of(const Whitelist &wl)
{
    Model out;
    for (const WhitelistEntry &e : wl.entries) {
        std::vector<uint32_t> ids = e.rules;
        if (wl.version == 3)
            ids.resize(32, 0);
        bool has = any_id(ids);
        // Tested first, so an empty name without ids goes into the map and leaves the global place
        // open for a later entry.
        if (wl.version == 4 && ids.empty()) {
            out.items[e.script] = ids;
        } else if (e.script.empty() && !out.global && has) {
            out.global = sorted_desc(ids);
        } else {
            // Assignment replaces an earlier entry of the same name.
            out.items[e.script] = has ? sorted_desc(ids) : ids;
        }
    }
    return out;
}

std::string model_listing(const Whitelist &wl)
{
    std::string out = "---\n# API_VER: " + std::to_string(wl.version) + "\n";
    for (const WhitelistEntry &e : wl.entries) {
        std::vector<uint32_t> shown;
        // In version 3 a zero looks the same as an unused slot and is left out; version 4 counts
        // its ids, so zeros are shown.
        for (uint32_t id : e.rules)
            if (wl.version == 4 || id != 0)
                shown.push_back(id);
        if (shown.empty()) {
            out += "\"" + e.script + "\": []\n";
            continue;
        }
        out += "\"" + e.script + "\":\n# PAD\n";
        for (uint32_t id : shown)
            out += "- " + std::to_string(id) + "\n";
    }
    return out + "...\n";
}

std::string read_listing(map *m, const std::string &path)
{
    zt::TempDir dir;
    std::string out_path = dir / "listing";
    int fd = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    zarn_read_whitelist_from_file2(m, path.c_str(), fd);
    close(fd);
    std::string text = zt::read_file(out_path);

    // The printed address differs between runs, so each padding line is checked and then replaced
    // by a fixed marker.
    static const std::regex pad(R"(# rules (padding ok|bad padding warning) \[0x([0-9a-f]+)\]\n)");
    std::string norm;
    auto it = std::sregex_iterator(text.begin(), text.end(), pad);
    size_t last = 0;
    for (; it != std::sregex_iterator(); ++it) {
        const std::smatch &mt = *it;
        uintptr_t addr = (uintptr_t)std::stoull(mt[2].str(), nullptr, 16);
        EXPECT_EQ(mt[1].str() == "padding ok", addr % 4 == 0) << mt[0].str();
        EXPECT_TRUE(addr >= (uintptr_t)wl_buffer && addr < (uintptr_t)wl_buffer + wl_buffer_size)
            << "padding line names an address outside the image buffer: " << mt[0].str();
        norm += text.substr(last, (size_t)mt.position(0) - last) + "# PAD\n";
        last = (size_t)(mt.position(0) + mt.length(0));
    }
    // Adds what follows the last padding line, or the whole text if there was none.
    norm += text.substr(last);
    return norm;
}

// Version 3 has 32 ids from offset 0. Otherwise a count byte comes first and the ids start at
// offset 1, so they may be unaligned.
std::vector<uint32_t> item_ids(const uint8_t *item, uint32_t version)
{
    std::vector<uint32_t> ids;
    if (version == 3) {
        for (size_t i = 0; i < 32; ++i)
            ids.push_back(load_u32(item + 4 * i));
    } else {
        for (size_t i = 0; i < item[0]; ++i)
            ids.push_back(load_u32(item + 1 + 4 * i));
    }
    return ids;
}

const uint8_t *item_of(map *m, const std::string &key)
{
    // The map gives the address of its value, which is itself a pointer to the item.
    void *at = map_get_(m, key.c_str());
    return at ? static_cast<const uint8_t *>(load_ptr(static_cast<const uint8_t *>(at))) : nullptr;
}

Model read_back(map *m)
{
    Model out;
    map_iter it = map_iter_();
    while (const char *key = map_next_(m, &it)) {
        const uint8_t *item = static_cast<const uint8_t *>(load_ptr(static_cast<const uint8_t *>(map_value_(&it))));
        out.items[key] = item_ids(item, wl_api_ver);
    }
    if (wl_global_item)
        out.global = item_ids(wl_global_item, wl_api_ver);
    return out;
}

std::string write_whitelist(const std::string &path, const Whitelist &wl)
{
    std::string bytes = packer::pd::build_rules_whitelist(wl);
    zt::write_file(path, bytes);
    return bytes;
}

}  // namespace wlt
