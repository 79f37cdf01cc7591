// Fuzzes the pd database loader: the input is written to a file that zarn_pd_database_init
// loads; a loaded database is then walked the way the matcher reads it (records, names,
// entries, masks, groups, messages, initial words, confirm entries within the exported count,
// a scan of each database that a record or the header names, the host conditions judged by
// the matcher's own code), through offsets alone and
// without checks of its own, so that any structure the loader let through unchecked shows
// up as an out-of-bounds read under ASan.
#include <fcntl.h>
#include <limits.h>
#include <hs/hs.h>
#include <pcre.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/foundation/loadstore.h"
#include "core/detect/host_condition.h"
#include "core/detect/transform.h"
#include "core/rules/pd_database.h"
#include "zarn/environment.h"
#include "zarn/params.h"
#include "zarn/rules.h"

namespace {

std::string db_path, absent_path;
volatile uint64_t sink;

void setup()
{
    if (!db_path.empty())
        return;
    // Every input is written to a file: under TMPDIR, which the fuzz script points at memory.
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fuzz_pd_database.XXXXXX";
    const char *dir = mkdtemp(tmpl.data());
    if (!dir)
        abort();
    db_path = std::string(dir) + "/db.rules.v2";
    absent_path = std::string(dir) + "/absent.rules.v2";
    zarn_pd_set_v2_database_paths(db_path.c_str(), absent_path.c_str());
}

int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *)
{
    sink = sink + id;
    return 0;
}

// One Hyperscan database, or the one behind a scan gate after reading the gate's set.
void scan_member(const uint8_t *base, uint64_t off)
{
    static const char text[] = "/var/www/uploads/x.php base64_decode eval(mail.example.net";
    if (load_u64(base + off) == PD_GATE_MAGIC) {
        for (int k = 0; k < 32; ++k)
            sink = sink + base[off + PD_GATE_BYTES + k];
        off = load_u64(base + off + PD_GATE_DB_OFF);
    }
    hs_scan(reinterpret_cast<const hs_database_t *>(base + off), text, sizeof text - 1, 0, pd_database_scratch,
            on_match, nullptr);
}

// A database offset as the matcher follows it: a database, a gate, or a set of either.
void scan(const uint8_t *base, uint64_t off)
{
    if (!PD_OFF_VALID(off) || !pd_database_scratch)
        return;
    if (load_u64(base + off) != PD_DBSET_MAGIC) {
        scan_member(base, off);
        return;
    }
    for (uint32_t i = 0, n = load_u32(base + off + PD_DBSET_COUNT); i < n; ++i)
        scan_member(base, load_u64(base + off + PD_DBSET_OFFS + 8 * (uint64_t)i));
}

void walk_mask(const uint8_t *mask, uint64_t words)
{
    uint64_t acc = 0;
    for (uint64_t w = 0; w < words; ++w)
        acc ^= load_u64(mask + 8 * w);
    sink = sink + acc;
}

void walk_record(const uint8_t *base, uint64_t rec, uint64_t words)
{
    if (!PD_OFF_VALID(rec))
        return;
    const uint8_t *r = base + rec;
    uint64_t name = load_u64(r + PD_REC_NAME_OFF);
    if (PD_OFF_VALID(name))
        sink = sink + strlen(reinterpret_cast<const char *>(base + name));
    for (uint64_t f = PD_REC_DATA_DB_OFF; f <= PD_REC_PARAM1_DB_OFF; f += 8)
        scan(base, load_u64(r + f));
    const uint8_t *slot = r + PD_REC_ENTRY_OFFS;
    for (uint64_t e; PD_OFF_VALID(e = load_u64(slot)); slot += 8) {
        sink = sink + load_u32(base + e + PD_SUP_BIT);
        walk_mask(base + e + PD_SUP_MASK, words);
    }
    for (slot += 8;; slot += 8) {
        uint64_t e = load_u64(slot);
        if (!PD_OFF_VALID(e))
            break;
        const uint8_t *c = base + e;
        sink = sink + load_u32(c + PD_CAND_ID) + load_u32(c + PD_CAND_ACTION) + (uint32_t)load_i32(c + PD_CAND_LEVEL);
        uint64_t group = load_u64(c + PD_CAND_GROUP_OFF);
        if (PD_OFF_VALID(group))
            sink = sink + load_u32(base + group + PD_GROUP_ID) + load_u32(base + group + PD_GROUP_ALWAYS);
        uint64_t message = load_u64(c + PD_CAND_MESSAGE_OFF);
        if (PD_OFF_VALID(message))
            sink = sink + strlen(reinterpret_cast<const char *>(base + message));
        walk_mask(c + PD_CAND_MASK, words);
    }
}

void on_function(const char *name, const void *, int a, int b, const void *record)
{
    char info[3];
    zarn_pd_database_make_info(record, info);
    sink = sink + (name ? strlen(name) : 0) + (uint64_t)a + (uint64_t)b + (uint8_t)info[0] + (uint8_t)info[2];
}

void walk(void)
{
    const uint8_t *base = pd_database_map;
    uint64_t words = (uint64_t)load_i32(base + PD_HDR_BIT_WORDS);
    uint64_t initial = load_u64(base + PD_HDR_INITIAL_BITS_OFF);
    if (PD_OFF_VALID(initial))
        walk_mask(base + initial, words);
    walk_record(base, load_u64(base + PD_HDR_RINIT_RECORD_OFF), words);
    walk_record(base, load_u64(base + PD_HDR_FOPEN_RECORD_OFF), words);
    for (uint64_t slot = PD_HDR_RECORD_OFFS; PD_OFF_VALID(load_u64(base + slot)); slot += 8)
        walk_record(base, load_u64(base + slot), words);
    scan(base, load_u64(base + PD_HDR_EXCLUDE_DB_OFF));
    scan(base, load_u64(base + PD_HDR_DOMAIN_DB_OFF));

    // Transformed scans: each entry's record, database and chain, as the matcher takes them.
    if (PD_DB_VERSION_LAYOUT(load_u64(base + PD_HDR_VERSION)) == PD_DB_VERSION_TSCANS) {
        const uint8_t *t = base + load_u64(base + PD_HDR_TSCAN_TABLE_OFF);
        for (uint32_t i = 0, n = load_u32(t + PD_TSCAN_COUNT); i < n; ++i) {
            const uint8_t *e = t + PD_TSCAN_ENTRIES + (uint64_t)i * PD_TSCAN_SIZE;
            sink = sink + base[load_u64(e + PD_TSCAN_RECORD_OFF) + PD_REC_FLAGS] + e[PD_TSCAN_OVER];
            scan(base, load_u64(e + PD_TSCAN_DB_OFF));
            static const char text[] = "%2E%2e/ETC/p&#x61;sswd \xC3\xA9 /* c */";
            static char a[3 * sizeof text], b[3 * sizeof text];
            size_t len = 0;
            if (zarn_transform_chain(e + PD_TSCAN_CHAIN, e[PD_TSCAN_CHAIN_LEN], text, sizeof text - 1, a, b, sizeof a,
                                     &len))
                sink = sink + len;
        }
    }

    // Host conditions: the matcher's own walk of each entry's record, over a URL parameter.
    if (pd_database_hostc_off) {
        const uint8_t *t = base + pd_database_hostc_off;
        uint64_t bits[PD_MAX_BIT_WORDS] = {};
        for (uint32_t i = 0, n = load_u32(t + PD_HOSTC_COUNT); i < n; ++i) {
            const uint8_t *e = t + PD_HOSTC_ENTRIES + (uint64_t)i * PD_HOSTC_SIZE;
            sink = sink + base[load_u64(e + PD_HOSTC_RECORD_OFF) + PD_REC_FLAGS];
            pd_hostc_judge(load_u64(e + PD_HOSTC_RECORD_OFF), INT32_MIN, bits, (uint32_t)words);
        }
        for (uint64_t w : bits)
            sink = sink + w;
    }

    // Confirm entries: what the confirmation reads before it runs the pattern. The pattern
    // itself is not run: PCRE does not verify compiled code, and the loader checks only its
    // header and size (the producer is trusted beyond that).
    uint64_t table = load_u64(base + PD_HDR_CONFIRM_TABLE_OFF);
    for (uint64_t k = 0; k < pd_database_confirm_count; ++k) {
        uint64_t e = load_u64(base + table + 8 * k);
        if (!PD_OFF_VALID(e))
            continue;
        const pcre *re = reinterpret_cast<const pcre *>(base + e + PD_CONF_PATTERN);
        size_t size = 0;
        pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
        sink = sink + load_u32(base + e + PD_CONF_BIT) + base[e + PD_CONF_PATTERN + size - 1];
        uint64_t study = load_u64(base + e + PD_CONF_STUDY_OFF);
        if (PD_OFF_VALID(study)) {
            pcre_extra extra;
            memset(&extra, 0, sizeof extra);
            extra.flags = PCRE_EXTRA_STUDY_DATA;
            extra.study_data = const_cast<uint8_t *>(base + study);
            size_t study_size = 0;
            pcre_fullinfo(re, &extra, PCRE_INFO_STUDYSIZE, &study_size);
            sink = sink + base[study + study_size - 1];
        }
    }
    zarn_pd_database_func_foreach(on_function);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    static bool call_set = false;
    if (!call_set) {
        // A call whose parameters are URLs, for the host conditions to judge.
        static const char url[] = "http://evil.example/x";
        for (int i = 0; i < 10; ++i)
            zarn_add_func_param_new(url, sizeof url - 1, nullptr);
        zarn_init_global_server_no_env();
        zarn_add_value_to_global_server("HTTP_HOST=site.example", 22);
        call_set = true;
    }
    int fd = open(db_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            abort();
        done += (size_t)n;
    }
    close(fd);
    if (zarn_pd_database_init())
        walk();
    zarn_pd_database_deinit();
    return 0;
}
