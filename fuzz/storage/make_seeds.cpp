// Writes the seed corpora of the storage fuzzers from real dumps of small regions:
//   storage_make_seeds <fuzz/storage/corpus>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/foundation/loadstore.h"
#include "shared-storage/dumper/dump_key.h"
#include "zarn/brp.h"

// Builds two small regions, dumps each through a scratch file and writes the dumps out as seeds,
// each prefixed with the mode byte its fuzzer reads first. The regions pass through dump_of, which
// returns the file's bytes. A file that cannot be opened or a failed dump ends the process, so
// later seeds are not written.
static std::string slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        exit(1);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

static void emit(const std::string &path, char mode, const std::string &bytes)
{
    // Opening creates the file but not its directory, so the corpus subdirectories must exist
    // beforehand.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        exit(1);
    fputc(mode, f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A list of texts reached from entry 0, built the same way in region and twin.
static void build(uint8_t *r, uint64_t size)
{
    brp_malloc_init2(r, size);
    brp_make_pointers_table(r, 2);
    uint8_t *head = nullptr;
    for (const char *w : {"one", "two", "three"}) {
        // The first 8 bytes hold the link to the previous node, the other 8 the text pointer.
        uint8_t *node = (uint8_t *)brp_calloc(r, 1, 16);
        store_ptr(node, head);
        store_ptr(node + 8, brp_strdup(r, w));
        head = node;
    }
    brp_set_pointer_to_number(r, 0, head);
    brp_free(r, brp_malloc(r, 7));
}

static std::string dump_of(uint64_t size, void (*builder)(uint8_t *, uint64_t), const std::string &path)
{
    // Both buffers start zeroed, so bytes the builder leaves alone match and do not pass for
    // addresses.
    std::vector<uint8_t> a(size), b(size);
    builder(a.data(), size);
    builder(b.data(), size);
    if (brp_dump_area(a.data(), b.data(), path.c_str(), brp_dump_scramble_key) != 0)
        exit(1);
    return slurp(path);
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    std::string dir = argv[1];
    std::string tmp = dir + "/.tmp-seed";
    std::string list = dump_of(200, build, tmp);
    // This dump must come last: it overwrites tmp, which the conversion below reads. The 4-byte
    // block ends at 56 + 11 + 4 = 71 of 80.
    std::string bare = dump_of(80, [](uint8_t *r, uint64_t size) { brp_malloc_init2(r, size); brp_malloc(r, 4); }, tmp);
    if (brp_create_mmap_dump(tmp.c_str(), (tmp + ".mmap").c_str()) != 0)
        return 1;
    std::string bare_mmap = slurp(tmp + ".mmap");
    remove(tmp.c_str());
    remove((tmp + ".mmap").c_str());

    emit(dir + "/restore_dump/list", 0, list);
    emit(dir + "/restore_dump/list-crc-fixed", 1, list);
    emit(dir + "/restore_dump/bare", 0, bare);
    emit(dir + "/mmap_dump/list", 0, list);
    emit(dir + "/mmap_dump/list-crc-fixed", 1, list);
    // Mode 2 sets bit 1, so these bytes are mapped directly, without conversion.
    emit(dir + "/mmap_dump/bare-mmap", 2, bare_mmap);
    // Operation streams: region size, then (op, size, pick) triples.
#define BYTES(s) std::string(s, sizeof(s) - 1)
    // The streams contain zero bytes, so the length comes from sizeof. For example, "\x01\x20\x00"
    // is op 1, size 32, pick 0.
    emit(dir + "/allocator/mixed", 1, BYTES("\x20" "\x00\x10\x00" "\x01\x20\x00" "\x03\x00\x00" "\x00\x08\x00"
                                            "\x05\x30\x00" "\x07\x09\x00" "\x04\x00\x01" "\x02\x41\x00"
                                            "\x06\x05\x00" "\x00\xfa\x01\x00\x00"));
    emit(dir + "/allocator/fill-and-merge", 0, BYTES("\x80" "\x00\x20\x00" "\x00\x20\x00" "\x00\x20\x00"
                                                     "\x03\x00\x00" "\x03\x00\x00" "\x00\x40\x00"
                                                     "\x00\xfb\x10\x00\x00"));
    return 0;
}
