// Reading a loaded rules region from its raw bytes, at the offsets of the stored layout (the
// numbers are written out here on purpose, independent of the builder's structs), with every
// pointer checked to lie inside the region before it is followed.
#pragma once

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/foundation/loadstore.h"
#include "zarn/brp.h"
#include "zarn/foundation.h"

namespace rwt {

struct RegionView {
    const uint8_t *base = nullptr;
    uint64_t size = 0;

    explicit RegionView(const void *region)
        : base(static_cast<const uint8_t *>(region)), size(brp_get_region_size(const_cast<void *>(region)))
    {
    }
    bool inside(const void *p, uint64_t n = 1) const
    {
        auto a = (uintptr_t)p, b = (uintptr_t)base;
        return a >= b && a - b <= size && n <= size - (a - b);
    }
    // The pointer at rec + off: null, or an address inside the region (checked).
    const uint8_t *ptr(const uint8_t *rec, uint64_t off) const
    {
        const uint8_t *p = static_cast<const uint8_t *>(load_ptr(rec + off));
        EXPECT_TRUE(p == nullptr || inside(p)) << "pointer at offset " << off << " leaves the region";
        return p && inside(p) ? p : nullptr;
    }
    // The NUL-terminated text at rec + off, or "<null>".
    std::string text(const uint8_t *rec, uint64_t off) const
    {
        const uint8_t *p = ptr(rec, off);
        if (!p)
            return "<null>";
        size_t n = strnlen(reinterpret_cast<const char *>(p), size - (p - base));
        EXPECT_LT(n, (size_t)(size - (p - base))) << "text runs off the region";
        return std::string(reinterpret_cast<const char *>(p), n);
    }
    bool zero(const uint8_t *p, size_t n) const
    {
        for (size_t i = 0; i < n; i++)
            if (p[i])
                return false;
        return true;
    }
};

// Matches subject against the pattern of a compiled_regex record (code_len 0x00, code 0x08,
// extra 0x18) with the options the library uses; the study data when with_extra.
inline int crx_exec(const RegionView &v, const uint8_t *crx, const std::string &subject, int options,
                    bool with_extra = true)
{
    if (load_i32(crx) <= 0)
        return -100;
    const uint8_t *code = v.ptr(crx, 0x08);
    const uint8_t *extra = with_extra ? v.ptr(crx, 0x18) : nullptr;
    if (!code)
        return -101;
    size_t size = 0;
    EXPECT_EQ(pcre_fullinfo(reinterpret_cast<const pcre *>(code), nullptr, PCRE_INFO_SIZE, &size), 0);
    EXPECT_EQ((int32_t)size, load_i32(crx)) << "code_len is the pattern's size";
    EXPECT_TRUE(v.inside(code, size));
    int ov[30];
    // pcre_exec takes the pcre_extra by pointer; the stored one lies at an unaligned address,
    // so it is copied into a real record for the call.
    pcre_extra ex;
    const pcre_extra *use = nullptr;
    if (extra) {
        memcpy(&ex, extra, sizeof ex);
        use = &ex;
    }
    return pcre_exec(reinterpret_cast<const pcre *>(code), use, subject.data(), (int)subject.size(), 0, options, ov, 30);
}

constexpr int kSubjectOpts = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kParamOpts = PCRE_NO_START_OPTIMIZE;

inline const map *as_map(const uint8_t *p) { return reinterpret_cast<const map *>(p); }
inline const rev_ordered_set *as_set(const uint8_t *p) { return reinterpret_cast<const rev_ordered_set *>(p); }

inline uint32_t suffix_find(const uint8_t *set, const std::string &t)
{
    return zarn_rev_ordered_find_partial(as_set(set), t.data(), (uint32_t)t.size());
}

}  // namespace rwt
