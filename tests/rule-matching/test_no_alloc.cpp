// match_rules allocates nothing: this binary replaces malloc and its relatives with
// forwarders to the C library's own entry points that count calls while counting is on.
// AddressSanitizer brings an allocator of its own, so the count is skipped under it.
#include "matching_fixture.h"

#include "pd/marks.h"

#include "core/detect/rule_matching.h"
#include "core/detect/transform.h"
#include "core/foundation/fixed_paths.h"
#include "core/foundation/loadstore.h"
#include "core/rules/pd_candidate_index.h"
#include "core/rules/pd_database.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/filter.h"
#include "zarn/params.h"

#include <limits.h>
#include <stdlib.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define RMT_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RMT_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef RMT_COUNTS_ALLOCATIONS
#define RMT_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// While counting, the allocation with this number (1 for the first) fails; 0 fails none.
std::atomic<long> fail_at{0};
}  // namespace

#if RMT_COUNTS_ALLOCATIONS
namespace {
bool fails_now()
{
    if (!counting.load(std::memory_order_relaxed))
        return false;
    long n = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    return n == fail_at.load(std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    return fails_now() ? nullptr : __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    return fails_now() ? nullptr : __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    return fails_now() ? nullptr : __libc_realloc(p, n);
}
void free(void *p)
{
    if (p && counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
}
#endif

using namespace rmt;

namespace {

std::string real(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

class NoAlloc : public MatchingTest {};

// Every step of the call runs: each scan with confirmations, the exclude and domain
// databases, the mail heuristic, the read-only open, the danger marks (a fingerprint per
// parameter), the exclude list, the whitelist test, suppression and candidates.
TEST_F(NoAlloc, MatchRulesAllocatesNothing)
{
#if !RMT_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the allocator belongs to AddressSanitizer";
#endif
    const std::string base = real(root.path());
    const std::string marked = base + "/site/shell.php";
    zt::write_file(marked, "<?php");
    const std::string marks = base + "/marks";
    write_danger_mark_files({marked}, marks);
    const std::string compiled = root.path() + ZARN_PATH_PD_COMBINED_COMPILED;
    zt::make_dirs(compiled.substr(0, compiled.rfind('/')));
    zarn_compile_abs_regex("/nowhere/", compiled.c_str(), 0);
    zarn_load_exclude_list(nullptr);
    ASSERT_NE(exclude_pattern, nullptr);

    PdModel m;
    m.signature = 1;
    m.groups = {{100, 1}};
    m.initial_bits = {1, 8, 9, 12};
    m.databases = {{"any", {pat("a", 16), pat("php", 17, "(?:/[a-z]+)+\\.php"), pat("x", 18, "zzz", 0)}},
                   {"excl", {pat("^/none/", 0, "/none")}},
                   {"dom", {pat("^mail\\.example$", 0)}}};
    m.exclude_db = 1;
    m.domain_db = 2;
    uint64_t all = PD_FLAG_DATA | PD_FLAG_PARAMS | PD_FLAG_SCRIPT | PD_FLAG_PARAM0 | PD_FLAG_PARAM1 |
                   PD_FLAG_EXCLUDE_ARGS | PD_FLAG_EXCLUDE_SCRIPT | PD_FLAG_DOMAINS | PD_FLAG_MAIL |
                   PD_FLAG_READ_ONLY_OPEN | PD_FLAG_EXCLUDE_LIST;
    PdRecord r = record("stream_socket_client", all);
    r.data_db = r.params_db = r.script_db = r.param0_db = r.param1_db = 0;
    r.suppress = {{18, {16}}};
    r.candidates = {cand(1, {99}), cand(2, {16, 17})};
    m.fopen = r;
    m.fopen->name = "fopen";
    m.records = {r};
    load(m);
    params({"http://mail.example/" , "r", "/none/cache.php", "plain", "shell.php"});
    script(base + "/site/index.php");

    const std::string subject = "abc/x/y.php xyz";
    uint64_t bits = 0;
    counting = true;
    const uint8_t *hit = match_rules(rec(0), subject.c_str(), subject.size(), 0, 0, &bits);
    const uint8_t *fopen_hit = match_rules(fopen_rec(), subject.c_str(), subject.size(), 0, 0, &bits);
    uint64_t none_bits = 0;
    const uint8_t *none = match_rules(rec(0), "", 0, 9, 0, &none_bits);
    int32_t mail = zarn_check_mail_heuristic("stream_socket_client");
    counting = false;
    zarn_set_malware_directory_config(marks.c_str());
    uint64_t marked_bits = 0;
    counting = true;
    const uint8_t *marked_hit = match_rules(rec(0), "", 0, 9, 0, &marked_bits);
    counting = false;
    EXPECT_EQ(marked_hit, nullptr);
    EXPECT_NE(marked_bits & PD_BIT_DANGER_FILE, 0u);

    EXPECT_EQ(allocations.load(), 0);
    ASSERT_NE(hit, nullptr);
    ASSERT_NE(fopen_hit, nullptr);
    EXPECT_EQ(load_u32(hit + PD_CAND_ID), 2u);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(none_bits & (PD_BIT_DOMAIN_LISTED | PD_BIT_ARG_EXCLUDED), PD_BIT_DOMAIN_LISTED | PD_BIT_ARG_EXCLUDED);
    EXPECT_EQ(mail, 0);
}

// A record of many candidates, so the choice goes through its index: parameter 0 sets bit 16
// + k for each letter k of a..h; candidate i (id i + 1, level i % 3) needs the letters of its
// two octal digits ("bb" for 9, so that one fits "bc" first), and the last one needs nothing
// (it stays on the always list).
PdModel many_candidates_model()
{
    PdModel m = one_record("probe", PD_FLAG_PARAM0);
    m.initial_bits = {1};
    HsDatabase letters{"letters", {}};
    for (uint32_t k = 0; k < 8; ++k)
        letters.patterns.push_back(pat(std::string(1, (char)('a' + k)), 16 + k));
    m.databases = {letters};
    m.records[0].param0_db = 0;
    for (uint32_t i = 0; i < 64; ++i)
        m.records[0].candidates.push_back(cand(1 + i, {16 + i % 8, 16 + i / 8}, (int32_t)(i % 3)));
    m.records[0].candidates.push_back(cand(900, {}, 0));
    return m;
}

TEST_F(NoAlloc, IndexedChoiceAllocatesNothing)
{
#if !RMT_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the allocator belongs to AddressSanitizer";
#endif
    load(many_candidates_model());
    ASSERT_NE(pd_cand_index_find(&pd_database_cand_index, pd_database_map, rec(0)), nullptr);
    struct Case {
        std::string letters;
        int32_t level;
        uint32_t want;
    } cases[] = {{"bc", 0, 10}, {"bc", 2, 18}, {"h", 0, 64}, {"", 0, 900}, {"", 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.letters + " at level " + std::to_string(c.level));
        params({c.letters});
        uint64_t bits = 0;
        allocations = 0;
        counting = true;
        const uint8_t *hit = match_rules(rec(0), "", 0, c.level, 0, &bits);
        counting = false;
        EXPECT_EQ(allocations.load(), 0);
        EXPECT_EQ(hit ? load_u32(hit + PD_CAND_ID) : 0u, c.want);
    }
}

// When an allocation of the index fails, the database still loads and the matcher walks
// every candidate, with the same answers.
TEST_F(NoAlloc, FailedIndexFallsBackToTheWalk)
{
#if !RMT_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the allocator belongs to AddressSanitizer";
#endif
    const PdModel m = many_candidates_model();
    load(m);
    const std::string bytes = db_bytes;
    zarn_pd_database_deinit();
    allocations = 0;
    counting = true;
    int loaded = zarn_pd_database_init();
    counting = false;
    ASSERT_EQ(loaded, 1);
    const long total = allocations.load();
    int without_index = 0;
    for (long k = 1; k <= total; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        zarn_pd_database_deinit();
        allocations = 0;
        fail_at = k;
        counting = true;
        loaded = zarn_pd_database_init();
        counting = false;
        fail_at = 0;
        if (loaded != 1 || !pd_database_scratch || pd_database_cand_index.record_count != 0)
            continue;
        ++without_index;
        EXPECT_EQ(pd_database_cand_index.records, nullptr);
        struct Case {
            std::string letters;
            int32_t level;
            uint32_t want;
        } cases[] = {{"bc", 0, 10}, {"bc", 2, 18}, {"h", 0, 64}, {"", 0, 900}, {"", 1, 0}};
        for (const Case &c : cases) {
            params({c.letters});
            const uint8_t *hit = match_rules(rec(0), "", 0, c.level, 0, nullptr);
            EXPECT_EQ(hit ? load_u32(hit + PD_CAND_ID) : 0u, c.want) << c.letters;
        }
    }
    EXPECT_GT(without_index, 0);
}

// The counter itself works: a call that allocates is seen.
TEST_F(NoAlloc, TheCounterSeesAllocations)
{
#if !RMT_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the allocator belongs to AddressSanitizer";
#endif
    allocations = 0;
    counting = true;
    void *volatile p = malloc(10);
    free(p);
    counting = false;
    EXPECT_EQ(allocations.load(), 2);
}

}  // namespace

namespace {

// Transformed scans make their texts in buffers on the matcher's own frame.
TEST_F(NoAlloc, TransformedScansAllocateNothing)
{
#if !RMT_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the allocator belongs to AddressSanitizer";
#endif
    PdModel m = one_record("probe", PD_FLAG_PARAM0);
    m.initial_bits = {1};
    m.databases = {{"decoded", {pat("\\.\\./etc/", 16)}}, {"cmd", {pat("cat/etc", 17)}}};
    m.records[0].scans = {{PD_TSCAN_OVER_PARAMS, {ZARN_T_UTF8_TO_UNICODE, ZARN_T_URL_DECODE_UNI, ZARN_T_LOWERCASE}, 0},
                          {PD_TSCAN_OVER_PARAM0, {ZARN_T_URL_DECODE_UNI, ZARN_T_CMD_LINE}, 1}};
    m.records[0].candidates = {cand(1, {16}), cand(2, {17})};
    load(m);
    struct Case {
        std::string value;
        uint32_t want;
    } cases[] = {{"%2E%2E/ETC/passwd", 1}, {"c\\at%20/etc/hosts", 2}, {"ordinary", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        params({"x", c.value});
        if (c.want == 2)
            params({c.value});
        allocations = 0;
        counting = true;
        const uint8_t *hit = match_rules(rec(0), "", 0, 0, 0, nullptr);
        counting = false;
        EXPECT_EQ(allocations.load(), 0);
        EXPECT_EQ(hit ? load_u32(hit + PD_CAND_ID) : 0u, c.want);
    }
}

}  // namespace

namespace {

// A value longer than the frame's buffers is transformed in buffers that grow once to the
// largest value seen: the first such call allocates, the next ones do not. When they cannot
// grow, the value is still transformed whole, in windows the buffers held can take, and the
// narrowed count says so.
TEST_F(NoAlloc, LongValuesGrowTheTransformBuffersOnce)
{
#if !RMT_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the allocator belongs to AddressSanitizer";
#endif
    PdModel m = one_record("probe", 0);
    m.databases = {{"decoded", {pat("pwned", 16)}}};
    m.records[0].scans = {{PD_TSCAN_OVER_PARAMS, {ZARN_T_URL_DECODE}, 0}};
    m.records[0].candidates = {cand(1, {16})};
    load(m);
    // Longer than any value of the other tests, so that this process's buffers must grow.
    const std::string big = std::string(300000, '\n') + "%70wned";
    const std::string shorter = std::string(250000, 'a') + "%70wned";
    const std::string harmless = std::string(300000, 'a');
    const std::string bigger = std::string(400000, 'b') + "%70wned" + std::string(1000, 'c');
    struct Step {
        const char *name;
        const std::string *value;
        long fail;       // allocation to fail, 0 none
        bool allocates;  // whether the call allocates
        uint32_t want;
        uint64_t narrowed;  // how many more scans ran narrowed
    } steps[] = {
        {"first long value grows the buffers", &big, 0, true, 1, 0},
        {"the same size again", &big, 0, false, 1, 0},
        {"a shorter long value", &shorter, 0, false, 1, 0},
        {"nothing to find", &harmless, 0, false, 0, 0},
        {"a longer value whose buffers cannot grow", &bigger, 1, true, 1, 1},
        {"the second buffer fails too", &bigger, 2, true, 1, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        zarn_free_func_params_new();
        ASSERT_EQ(zarn_add_func_param_new(s.value->c_str(), s.value->size(), nullptr), 0);
        const uint64_t narrowed = zarn_tscan_narrowed;
        allocations = 0;
        fail_at = s.fail;
        counting = true;
        const uint8_t *hit = match_rules(rec(0), "", 0, 0, 0, nullptr);
        counting = false;
        fail_at = 0;
        EXPECT_EQ(allocations.load() > 0, s.allocates);
        EXPECT_EQ(hit ? load_u32(hit + PD_CAND_ID) : 0u, s.want);
        EXPECT_EQ(zarn_tscan_narrowed - narrowed, s.narrowed);
    }
    zarn_free_func_params_new();
}

}  // namespace
