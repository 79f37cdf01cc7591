// Shared by the pd database tests: hooked functions built by hand and a read-only view of a
// written file.
#pragma once

#include "pack_source.h"

#include "core/foundation/loadstore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pdt {

inline packer::Function fn(const std::string &name, char letter, unsigned flags)
{
    packer::Function f;
    f.name = name;
    f.letter = letter;
    f.flags = flags;
    return f;
}

// A file mapped read-only and private, as the library maps the pd database. Every read is
// checked against the mapping's length.
struct Mapped {
    const uint8_t *base = nullptr;
    size_t len = 0;
    explicit Mapped(const std::string &path)
    {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path);
        struct stat st;
        fstat(fd, &st);
        len = (size_t)st.st_size;
        void *p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (p == MAP_FAILED)
            throw std::runtime_error("cannot map " + path);
        base = static_cast<const uint8_t *>(p);
    }
    ~Mapped() { munmap(const_cast<uint8_t *>(base), len); }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;

    void need(uint64_t off, uint64_t n) const
    {
        if (off > len || n > len - off)
            throw std::out_of_range("read past the end of the file at " + std::to_string(off));
    }
    uint64_t u64(uint64_t off) const { need(off, 8); return load_u64(base + off); }
    uint32_t u32(uint64_t off) const { need(off, 4); return load_u32(base + off); }
    int32_t i32(uint64_t off) const { return (int32_t)u32(off); }
    uint8_t u8(uint64_t off) const { need(off, 1); return base[off]; }
    const uint8_t *at(uint64_t off) const { need(off, 1); return base + off; }
    std::string str(uint64_t off) const
    {
        std::string s;
        for (need(off, 1); base[off]; ++off, need(off, 1))
            s.push_back((char)base[off]);
        return s;
    }
    // Offsets back to back up to the first one that is 0 or all ones.
    std::vector<uint64_t> list(uint64_t off) const
    {
        std::vector<uint64_t> v;
        for (uint64_t x; (x = u64(off)) != 0 && x != ~0ull; off += 8)
            v.push_back(x);
        return v;
    }
};

}  // namespace pdt
