// Mmap dump files: conversion from a dump file, mapping in this and in a fresh process,
// replacement under processes that have the old file mapped, and damaged files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dump_fixture.h"
#include "shared-storage/dumper/dump_key.h"
#include "test_support.h"

using namespace storage_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The converter takes no key argument, so the dumps made here use the library's own constant, and
// brp_restore_dump has to be given the same one.
const uint8_t key = brp_dump_scramble_key;

// Uses the same %p form as the expected probe output, so an address read from a file can be
// compared with one printed by another process.
std::string ptr_text(const void *p)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// A dump of a list region in a temporary directory, with the region's bytes before dumping.
struct Dumped {
    explicit Dumped(uint64_t region_size = 400, const char *word = nullptr) : size(region_size)
    {
        // The same build runs in two buffers at different addresses, so words that hold pointers
        // into the region differ between the copies while plain data agrees.
        std::vector<uint8_t> a(size), b(size);
        build_list_region(a.data(), size);
        build_list_region(b.data(), size);
        if (word) {
            // The word goes into both copies with the same calls; changing only one would add
            // differences that are not pointers.
            for (auto *r : {&a, &b})
                brp_set_pointer_to_number(r->data(), 2, brp_strdup(r->data(), word));
        }
        original = a;
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(brp_dump_area(a.data(), b.data(), dump.c_str(), key), 0);
    }
    // Has to stay declared before dump and mmap_file: members are initialised in declaration order
    // and both paths are built from dir.
    zt::TempDir dir;
    uint64_t size;
    std::string dump = dir / "list.dump";
    std::string mmap_file = dir / "list.mmapdump";
    std::vector<uint8_t> original;
};

TEST(MmapDump, ConvertedFileHoldsTheRegionRebased)
{
    Dumped d;
    ASSERT_EQ(brp_create_mmap_dump(d.dump.c_str(), d.mmap_file.c_str()), 0);
    std::string file = zt::read_file(d.mmap_file);
    // The file is a 32-byte header followed by the region, so the default region of 400 bytes
    // gives 432 bytes.
    ASSERT_EQ(file.size(), 32 + d.size);
    const uint8_t *h = (const uint8_t *)file.data();
    // Header layout checked here: a four-byte tag of 28, four zero bytes, then mmap_ptr at 8,
    // data_offset at 16 and data_size at 24.
    EXPECT_EQ(load_u32(h), 28u);
    EXPECT_EQ(load_u32(h + 4), 0u);
    uint8_t *mmap_ptr = (uint8_t *)load_ptr(h + 8);
    EXPECT_NE(mmap_ptr, nullptr);
    EXPECT_EQ(load_u64(h + 16), 32u);
    EXPECT_EQ(load_u64(h + 24), d.size);
    EXPECT_EQ(zt::list_dir(d.dir.path()), (std::vector<std::string>{"list.dump", "list.mmapdump"}));

    // The region brp_restore_dump yields, rebased to mmap_ptr + 32.
    uint8_t *r = (uint8_t *)brp_restore_dump(d.dump.c_str(), key);
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> want(r, r + d.size);
    // Each relocation pairs the offset of a pointer field with the offset of its target. The
    // header is mapped along with the data, so a target at offset 100 must be stored as mmap_ptr +
    // 132.
    for (auto &e : dump_relocations(zt::read_file(d.dump)))
        store_ptr(want.data() + e.first, mmap_ptr + 32 + e.second);
    EXPECT_EQ(std::vector<uint8_t>(h + 32, h + 32 + d.size), want);
    free(r);
}

TEST(MmapDump, MapsAtTheRecordedAddressInAFreshProcess)
{
    Dumped d;
    ASSERT_EQ(brp_create_mmap_dump(d.dump.c_str(), d.mmap_file.c_str()), 0);
    // The string from read_file is a temporary that lives until the end of this statement, so the
    // pointer value must be loaded from it here and not later.
    void *mmap_ptr = load_ptr((const uint8_t *)zt::read_file(d.mmap_file).data() + 8);
    // A separate process shares none of this one's mappings, so the list can only be read there if
    // the pointers stored in the file are right for the recorded address.
    auto res = zt::run({STORAGE_MMAP_PROBE, "map", d.mmap_file});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "mapped " + ptr_text((uint8_t *)mmap_ptr + 32) +
                           "\nlist alpha beta gamma delta \nsize 400\nrelease mmapdumpfile_free\nstrdup written\n");
    EXPECT_EQ(res.err, "");
    // The child's writes went to its private copy only.
    std::string file = zt::read_file(d.mmap_file);
    EXPECT_EQ(file.find("written"), std::string::npos);
}

TEST(MmapDump, OccupiedAddressIsRefused)
{
    Dumped d;
    ASSERT_EQ(brp_create_mmap_dump(d.dump.c_str(), d.mmap_file.c_str()), 0);
    auto res = zt::run({STORAGE_MMAP_PROBE, "occupied", d.mmap_file});
    // The probe exits normally after a refusal: the restore returns null to its caller and does
    // not end the process.
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "null\n");
    EXPECT_EQ(res.err, "") << "a mismatch is not a system call failure";
}

TEST(MmapDump, MapsAndReleasesInThisProcess)
{
    Dumped d;
    ASSERT_EQ(brp_create_mmap_dump(d.dump.c_str(), d.mmap_file.c_str()), 0);
    void (*release)(void *) = nullptr;
    void *r = brp_restore_mmap_dump(d.mmap_file.c_str(), &release);
    ASSERT_NE(r, nullptr) << "the converter's address was given back, so it is free here";
    EXPECT_EQ(release, &mmapdumpfile_free);
    EXPECT_EQ(read_list(r, d.size), "alpha beta gamma delta ");
    // A second mapping of the same file cannot take the same address.
    void (*release2)(void *) = nullptr;
    // The stored pointers are absolute, so the data is usable at one address only. While the first
    // mapping holds it, the call must fail rather than map elsewhere, and release2 must stay null.
    EXPECT_EQ(brp_restore_mmap_dump(d.mmap_file.c_str(), &release2), nullptr);
    EXPECT_EQ(release2, nullptr);
    // Has to come before the next restore, which needs this very address to be free.
    release(r);
    r = brp_restore_mmap_dump(d.mmap_file.c_str(), &release);
    EXPECT_NE(r, nullptr) << "free again after release";
    release(r);
}

TEST(MmapDump, ReplacementLeavesMappedRegionsWhole)
{
    Dumped first;
    ASSERT_EQ(brp_create_mmap_dump(first.dump.c_str(), first.mmap_file.c_str()), 0);
    void (*release)(void *) = nullptr;
    uint8_t *mapped = (uint8_t *)brp_restore_mmap_dump(first.mmap_file.c_str(), &release);
    ASSERT_NE(mapped, nullptr);
    // A copy taken before the replacement, since the mapping itself is what might change.
    std::vector<uint8_t> before(mapped, mapped + first.size);

    // A different region converted onto the same path while the old one is mapped.
    Dumped second(4000, "another");
    ASSERT_EQ(brp_create_mmap_dump(second.dump.c_str(), first.mmap_file.c_str()), 0);
    EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + first.size), before) << "the mapping still shows the old file";
    EXPECT_EQ(zt::read_file(first.mmap_file).size(), 32u + 4000);
    release(mapped);
}

TEST(MmapDump, FailedConversionKeepsTheEarlierFile)
{
    Dumped d;
    ASSERT_EQ(brp_create_mmap_dump(d.dump.c_str(), d.mmap_file.c_str()), 0);
    std::string earlier = zt::read_file(d.mmap_file);
    std::string good = zt::read_file(d.dump);
    std::string bad_path = d.dir / "bad.dump";
    for (const auto &dm : damages(d.size)) {
        SCOPED_TRACE(dm.name);
        // Every damage starts from the intact dump, so the cases do not add up.
        std::string bad = good;
        dm.apply(bad);
        zt::write_file(bad_path, bad);
        // A capture must be ended by GetCapturedStderr before the next one starts, as googletest
        // allows one at a time. Damaged input is expected to give -1 with no message.
        CaptureStderr();
        EXPECT_EQ(brp_create_mmap_dump(bad_path.c_str(), d.mmap_file.c_str()), -1);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(zt::read_file(d.mmap_file), earlier);
        EXPECT_EQ(zt::list_dir(d.dir.path()), (std::vector<std::string>{"bad.dump", "list.dump", "list.mmapdump"}))
            << "no temporary file left";
    }
    EXPECT_EQ(brp_create_mmap_dump((d.dir / "missing").c_str(), d.mmap_file.c_str()), -1);
    EXPECT_EQ(zt::read_file(d.mmap_file), earlier);
}

// On a full file system the conversion fails with a message instead of dying on a page it
// cannot store (the file is written through a shared mapping), and leaves the earlier file
// and no temporary file. The file system is a small tmpfs mounted in a mount namespace of a
// child process of its own, so nothing outside the test sees it; where no namespace can be
// made (no privilege), the test is skipped.
TEST(MmapDump, FullFileSystemIsReportedAndKeepsTheEarlierFile)
{
    // Sized against the 1 MiB tmpfs: one converted file of 256 KiB plus header fits, and once the
    // filler has taken the rest a second one does not.
    Dumped d(256 * 1024);
    zt::TempDir mnt;
    std::string err_file = d.dir / "stderr";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through exit codes, as googletest failures recorded in its memory would be
    // lost to the parent: 77 means skip, 10 to 15 name the failed step. It leaves with _exit so
    // that inherited stdio buffers, exit handlers and the parent's objects are not processed
    // twice.
    if (pid == 0) {
        // A mount namespace alone needs privilege; the second try adds a user namespace, which may
        // grant it to an ordinary user.
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            _exit(77);
        // Makes all mounts private first. Under a shared root the tmpfs mount would otherwise
        // propagate out of the new namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        std::string target = mnt / "list.mmapdump";
        if (brp_create_mmap_dump(d.dump.c_str(), target.c_str()) != 0)
            _exit(10);
        std::string earlier = zt::read_file(target);
        // Fill what is left.
        FILE *filler = fopen((mnt / "filler").c_str(), "w");
        if (!filler)
            _exit(11);
        std::string block(4096, 'x');
        // fwrite may only fill the stdio buffer, so each block is flushed to make the lack of
        // space show up and end the loop.
        while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
        }
        fclose(filler);
        // The message goes to a file in d.dir, outside the full tmpfs, where there is room for it
        // and the parent can still read it after the child's namespace is gone.
        int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) < 0)
            _exit(12);
        if (brp_create_mmap_dump(d.dump.c_str(), target.c_str()) != -1)
            _exit(13);
        if (zt::read_file(target) != earlier)
            _exit(14);
        if (zt::list_dir(mnt.path()) != std::vector<std::string>{"filler", "list.mmapdump"})
            _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace for a small file system";
    // Writing to a shared mapping whose page cannot be stored raises a signal, so a child that did
    // not exit normally means space was not secured beforehand.
    ASSERT_TRUE(WIFEXITED(status)) << "the conversion died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " failed; stderr: "
                                      << zt::read_file(err_file);
    std::string err = zt::read_file(err_file);
    // The message has to name posix_fallocate, which shows that the failure came from reserving
    // the space and not from a later write.
    EXPECT_NE(err.find("posix_fallocate("), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

TEST(MmapDump, UnwritableDirectoryIsReported)
{
    Dumped d;
    CaptureStderr();
    // The dump itself is good, so the error comes from the output side: missing parent directories
    // are not created.
    EXPECT_EQ(brp_create_mmap_dump(d.dump.c_str(), (d.dir / "no/such/dir/m").c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(), "open(dumpfile, O_CREAT | O_RDWR, 0644): No such file or directory\n");
}

TEST(MmapDump, DamagedMmapFilesAreRefused)
{
    Dumped d;
    ASSERT_EQ(brp_create_mmap_dump(d.dump.c_str(), d.mmap_file.c_str()), 0);
    std::string good = zt::read_file(d.mmap_file);
    auto put64 = [](std::string &f, uint64_t at, uint64_t v) { store_u64((uint8_t *)f.data() + at, v); };
    // Each case alters one thing in a good file. Offsets 8, 16 and 24 are header fields, and 32 +
    // 8 is region_size inside the region. Setting byte 2 turns the tag into 28 + 65536, which only
    // a four-byte comparison notices. The huge data_size is 2^64 - 17; adding the 32-byte header
    // wraps to 15, so a plain sum compared with the file size would let it through.
    const struct {
        const char *name;
        std::function<void(std::string &)> apply;
    } cases[] = {
        {"empty", [](std::string &f) { f.clear(); }},
        {"cut header", [](std::string &f) { f.resize(31); }},
        {"header only", [](std::string &f) { f.resize(32); }},
        {"tag", [](std::string &f) { f[0] = 29; }},
        {"tag in four bytes", [](std::string &f) { f[2] = 1; }},
        {"mmap_ptr 0", [=](std::string &f) { put64(f, 8, 0); }},
        {"short by one byte", [](std::string &f) { f.pop_back(); }},
        {"data_size beyond the file", [=](std::string &f) { put64(f, 24, 1 << 20); }},
        {"data_size huge", [=](std::string &f) { put64(f, 24, ~0ull - 16); }},
        {"data_size too small for a region", [=](std::string &f) { put64(f, 24, 20); }},
        {"data_offset 0", [=](std::string &f) { put64(f, 16, 0); }},
        {"data_offset huge", [=](std::string &f) { put64(f, 16, ~0ull); }},
        {"mmap_ptr unaligned", [=](std::string &f) { put64(f, 8, load_u64((uint8_t *)f.data() + 8) + 1); }},
        {"mmap_ptr in kernel space", [=](std::string &f) { put64(f, 8, 0xffff800000000000ull); }},
        {"region_size above data_size", [=](std::string &f) { put64(f, 32 + 8, 1 << 20); }},
    };
    std::string path = d.dir / "bad.mmapdump";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        c.apply(bad);
        zt::write_file(path, bad);
        void (*release)(void *) = nullptr;
        CaptureStderr();
        EXPECT_EQ(brp_restore_mmap_dump(path.c_str(), &release), nullptr);
        // The text is not compared, but the call is needed to end the capture before the next case
        // begins.
        GetCapturedStderr();
        EXPECT_EQ(release, nullptr) << "release is only stored on success";
    }
    void (*release)(void *) = nullptr;
    EXPECT_EQ(brp_restore_mmap_dump((d.dir / "missing").c_str(), &release), nullptr);
    // Many of the bad files kept the good file's mmap_ptr. A mapping left behind by a refused one
    // would occupy that address and make this restore fail.
    void *r = brp_restore_mmap_dump(d.mmap_file.c_str(), &release);
    EXPECT_NE(r, nullptr) << "the good file still maps";
    if (r)
        release(r);
}

}  // namespace
