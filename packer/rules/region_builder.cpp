#include "region_builder.h"

#include <pcre.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/foundation/map.h"
#include "core/rules/rule_records.h"
#include "core/rules/stored_pattern.h"
#include "zarn/brp.h"
#include "zarn/foundation.h"

namespace packer {

static_assert(sizeof(pcre_extra) == 64, "the stored pcre_extra is PCRE 8.x's 64-byte record");

// A dump file records the region as it lay in memory: its checksum and image cover the
// region's addresses as the writer had them. For the same source to give the same file, the
// regions are therefore built at fixed addresses: the first copy of every build at one of
// these places, its twin 4 GiB above (regions stay below 2 GiB). The places lie in the upper
// half of the user address space, clear of the usual heap, libraries and sanitizer shadows.
static const uint64_t kRegionPlaces[] = {0x3a0000000000ull, 0x3b0000000000ull, 0x3c0000000000ull, 0x3d0000000000ull};
static const uint64_t kTwinDistance = 1ull << 32;

static uint64_t round_to_pages(uint64_t n)
{
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    return (n + page - 1) / page * page;
}

// Zero-filled memory of size bytes exactly at addr, or null when that range is taken.
static uint8_t *map_at(uint64_t addr, uint64_t size)
{
    void *p = mmap((void *)(uintptr_t)addr, round_to_pages(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if ((uint64_t)(uintptr_t)p != addr) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        munmap(p, round_to_pages(size));
        return nullptr;
    }
    return static_cast<uint8_t *>(p);
}

Region::Region(uint64_t size, int copy) : mem_(nullptr), size_(size), mapped_(false)
{
    for (uint64_t place : kRegionPlaces) {
        mem_ = map_at(place + (copy ? kTwinDistance : 0), size);
        if (mem_) {
            mapped_ = true;
            break;
        }
    }
    if (!mem_) {
        // Every place taken: the files stay correct, only their bytes depend on the run.
        mem_ = static_cast<uint8_t *>(calloc(1, size));
        if (!mem_)
            throw std::bad_alloc();
    }
    if (brp_malloc_init2(mem_, size) != 0 || brp_make_pointers_table(mem_, 1) != 0) {
        release();
        throw RegionFull();
    }
}

void Region::release()
{
    if (mapped_)
        munmap(mem_, round_to_pages(size_));
    else
        free(mem_);
    mem_ = nullptr;
}

Region::~Region()
{
    if (mem_)
        release();
}

uint8_t *Region::alloc(uint64_t n)
{
    if (n > INT32_MAX)
        throw RegionFull();
    // A zero-byte request still gets a distinct block, so every pointer is into the region.
    void *p = brp_calloc(mem_, (int32_t)(n ? n : 1), 1);
    if (!p)
        throw RegionFull();
    return static_cast<uint8_t *>(p);
}

const char *Region::text(const std::string &s)
{
    uint8_t *p = alloc(s.size() + 1);
    memcpy(p, s.data(), s.size());
    return reinterpret_cast<const char *>(p);
}

void Region::set_root(const void *p) { brp_set_pointer_to_number(mem_, 0, const_cast<void *>(p)); }

void Region::map_put(uint8_t *m, const std::string &key, const void *value, int32_t size)
{
    if (map_set_in_(mem_, reinterpret_cast<map *>(m), key.c_str(), value, size) != 0)
        throw RegionFull();
}

std::vector<uint32_t> Region::set_fill(uint8_t *set, const std::vector<std::string> &texts)
{
    std::vector<uint32_t> index;
    if (texts.empty())
        return index;
    if (texts.size() > UINT32_MAX / 8)
        throw RegionFull();
    auto *s = reinterpret_cast<rev_ordered_set *>(set);
    zarn_initialize_rev_ordered_set(s, (uint32_t)texts.size(), mem_);
    if (load_u32(set + 12) != texts.size())  // capacity: 0 when the array did not fit
        throw RegionFull();
    for (const std::string &t : texts)
        if (zarn_rev_ordered_set_insert(s, t.data(), (uint32_t)t.size()) == 0xFFFFFFFFu)
            throw RegionFull();
    // Insertions shift the entries after them; ask for the final places.
    for (const std::string &t : texts)
        index.push_back(zarn_rev_ordered_find(s, t.data(), (uint32_t)t.size()));
    return index;
}

uint8_t *Region::pattern_code(const CompiledPattern &p)
{
    uint8_t *code = alloc(p.code.size());
    memcpy(code, p.code.data(), p.code.size());
    return code;
}

uint8_t *Region::pattern_extra(const CompiledPattern &p)
{
    if (p.study.empty())
        return nullptr;
    // pcre_extra followed by the study block, as pcre_study lays them out. Only the study
    // data flag is set: JIT code, callouts, tables and marks do not survive a file.
    uint8_t *extra = alloc(sizeof(pcre_extra) + p.study.size());
    uint8_t *study = extra + sizeof(pcre_extra);
    memcpy(study, p.study.data(), p.study.size());
    store_u64(extra + offsetof(pcre_extra, flags), PCRE_EXTRA_STUDY_DATA);
    store_ptr(extra + offsetof(pcre_extra, study_data), study);
    return extra;
}

void Region::pattern(uint8_t *crx, const CompiledPattern &p, bool study)
{
    uint8_t *code = pattern_code(p);
    uint8_t *extra = study ? pattern_extra(p) : nullptr;
    compiled_regex_set_code_len(crx, (int32_t)p.code.size());
    compiled_regex_set_code(crx, code);
    compiled_regex_set_extra(crx, extra);
    // The start-up tag covers the study block only as the library's checker knows it.
    bool study_fits = !extra || p.study.size() == ZARN_PCRE_STUDY_SIZE;
    if (p.start_safe && study_fits)
        compiled_regex_set_start_tag(crx, zarn_pattern_start_tag(code, p.code.size(),
                                                                 extra ? extra + sizeof(pcre_extra) : nullptr));
}

// Builds once in a roomy region to learn the exact size the sequence of requests needs.
static uint64_t measure(const RegionBuild &build)
{
    for (uint64_t size = 1 << 16; size < (1ull << 31); size *= 2) {
        try {
            Region r(size, 0);
            build(r);
            return brp_summary_allocation_size(r.base());
        } catch (const RegionFull &) {
        }
    }
    throw std::runtime_error("the rule set does not fit in a region of 2 GiB");
}

// Runs fn with two regions built alike at two addresses.
template <typename Fn> static void with_twins(const RegionBuild &build, Fn fn)
{
    uint64_t size = measure(build);
    for (int attempt = 0; attempt < 8; attempt++, size += size / 4 + 64) {
        try {
            Region a(size, 0), b(size, 1);
            build(a);
            build(b);
            fn(a, b);
            return;
        } catch (const RegionFull &) {
        }
    }
    throw std::runtime_error("the rule set region could not be sized");
}

RegionTwins build_region_twins(const RegionBuild &build)
{
    RegionTwins t;
    with_twins(build, [&](Region &a, Region &b) {
        t.a.assign(reinterpret_cast<const char *>(a.base()), a.size());
        t.b.assign(reinterpret_cast<const char *>(b.base()), b.size());
        t.base_a = (uint64_t)(uintptr_t)a.base();
        t.base_b = (uint64_t)(uintptr_t)b.base();
    });
    return t;
}

// The mmap dumps written while a MmapPlaces scope is open, kept reserved so that the next
// conversion is mapped, and so recorded, elsewhere.
static MmapPlaces *g_places = nullptr;

MmapPlaces::MmapPlaces() : own_(g_places == nullptr)
{
    if (own_)
        g_places = this;
}

MmapPlaces::~MmapPlaces()
{
    if (!own_)
        return;
    for (const auto &r : reserved_)
        munmap((void *)(uintptr_t)r.first, r.second);
    g_places = nullptr;
}

void MmapPlaces::reserve(const std::string &mmap_path)
{
    FILE *f = fopen(mmap_path.c_str(), "rb");
    if (!f)
        return;
    uint8_t h[32];
    size_t got = fread(h, 1, sizeof h, f);
    fclose(f);
    if (got != sizeof h)
        return;
    uint64_t addr = load_u64(h + 8), len = round_to_pages(load_u64(h + 16) + load_u64(h + 24));
    void *p = mmap((void *)(uintptr_t)addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p == MAP_FAILED)
        return;
    if ((uint64_t)(uintptr_t)p != addr) {
        munmap(p, len);
        return;
    }
    reserved_.emplace_back(addr, len);
}

void write_region_files(const RegionBuild &build, const std::string &dump_path, const std::string &mmap_path)
{
    with_twins(build, [&](Region &a, Region &b) {
        if (brp_dump_area(a.base(), b.base(), dump_path.c_str(), (unsigned char)(ZARN_DUMP_SCRAMBLE_KEY)) != 0)
            throw std::runtime_error("cannot write " + dump_path);
    });
    if (mmap_path.empty())
        return;
    if (brp_create_mmap_dump(dump_path.c_str(), mmap_path.c_str()) != 0)
        throw std::runtime_error("cannot write " + mmap_path);
    if (g_places)
        g_places->reserve(mmap_path);
}

}  // namespace packer
