// The per-call path allocates nothing: malloc, calloc, realloc and free of this binary (or,
// in a sanitizer build, the runtime's allocation hooks) count their calls while a check runs. The first round warms what a process loads once (the
// script rule sets of a script, kept in their cache); the second round is counted.
#include "chain_fixture.h"

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define CHAIN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHAIN_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef CHAIN_SANITIZER_ALLOCATOR
#define CHAIN_SANITIZER_ALLOCATOR 0
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};
// One counted allocator call (a place for a debugger's breakpoint when one shows up).
__attribute__((noinline)) void note_call()
{
    g_calls++;
}
}  // namespace

#if CHAIN_SANITIZER_ALLOCATOR
// The sanitizer runtime owns malloc; it reports every allocation and release to these hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
namespace {
void on_malloc(const volatile void *, size_t)
{
    if (g_counting.load(std::memory_order_relaxed))
        note_call();
}
void on_free(const volatile void *p)
{
    if (p != nullptr && g_counting.load(std::memory_order_relaxed))
        note_call();
}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    if (g_counting.load(std::memory_order_relaxed))
        note_call();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    if (g_counting.load(std::memory_order_relaxed))
        note_call();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    if (g_counting.load(std::memory_order_relaxed))
        note_call();
    return __libc_realloc(p, n);
}
void free(void *p)
{
    if (p != nullptr && g_counting.load(std::memory_order_relaxed))
        note_call();
    __libc_free(p);
}
}
#endif

namespace {

using chain::Source;

// Runs the calls of one round (hits, misses, script rules, log results, the request-start
// check, danger-mark lookups on a marked and an unmarked file) and returns how many allocator
// calls they made when counted.
long round_of_checks(Source source, bool counted, const std::string &danger)
{
    struct Call {
        const char *func;
        const char *subject;
        const char *script;
        bool danger;
        int level, key, log, rce;
    } const calls[] = {
        {"eval", "e|", "/var/www/s/a.php", false, 0, 7, 0, 0},
        {"eval", "z|", "/var/www/s/a.php", false, 0, 0, 1, 0},
        {"system", "x|", "/var/www/s/a.php", false, 0, 7, 0, 1},
        {"file_get_contents", "g|b|", "/var/www/s/a.php", false, 0, 0, 0, 0},
        {"fsockopen", "s|", "/var/www/s/a.php", false, 0, 0, 0, 0},
        {"fsockopen", "s|", "/var/www/s/special.php", false, 0, 0, 0, 0},
        {"stream_socket_client", "c|", "/var/www/s/a.php", false, 0, 0, 0, 0},
        {"include", "i|", "/var/www/s/a.php", true, 0, 0, 0, 0},
        {"require", "r|", "/var/www/s/a.php", true, 0, 0, 0, 0},
        {"require", "r|", "/var/www/s/a.php", false, 0, 0, 0, 0},
    };
    long total = 0;
    for (const Call &c : calls) {
        chain::set_call(c.script, {c.danger ? danger : std::string("/var/www/s/clean.php")});
        zarn_queue_buffer_init(0);
        zarn_queue_buffer_add(c.subject[0]);
        char subject[16];
        snprintf(subject, sizeof subject, "%s", c.subject);
        const uint8_t *record = source == Source::pd ? chain::pd_record(c.func) : nullptr;
        rce_log_mode = c.rce;
        check_result r;
        g_calls = 0;
        g_counting = counted;
        if (source == Source::rules)
            zarn_check_chain(0, &r, c.log, c.func, subject, strlen(subject), c.level, c.key);
        else
            zarn_pd_database_check(&r, record, subject, strlen(subject), c.log, c.level, c.key);
        zarn_check_chain_rinit(&r, c.log, c.level, c.key, c.script);
        g_counting = false;
        rce_log_mode = 0;
        total += g_calls;
        if (counted) {
            EXPECT_EQ(g_calls.load(), 0) << c.func << " " << c.subject << " " << c.script;
        }
    }
    return total;
}

class PerCallAllocations : public ::testing::TestWithParam<Source> {};

TEST_P(PerCallAllocations, NoneAcrossChecks)
{
    chain::Loaded pack;
    ASSERT_TRUE(pack.load(GetParam()));
    // The counter works: an allocation while counting is seen.
    g_calls = 0;
    g_counting = true;
    void *volatile p = malloc(16);
    g_counting = false;
    free(p);
    ASSERT_EQ(g_calls.load(), 1);
    // With counting of rule times on, too.
    for (int active : {0, 1}) {
        SCOPED_TRACE(active ? "counters active" : "counters inactive");
        zarn_counter_saver_set_active(active, active);
        round_of_checks(GetParam(), false, pack.danger_path);
        EXPECT_EQ(round_of_checks(GetParam(), true, pack.danger_path), 0);
    }
    zarn_counter_saver_reset();
    zarn_counter_saver_set_active(0, 0);
    zarn_free_func_params_new();
    zarn_set_cur_php_fname(nullptr, nullptr, 1);
}

INSTANTIATE_TEST_SUITE_P(Sources, PerCallAllocations, ::testing::Values(Source::rules, Source::pd),
                         [](const ::testing::TestParamInfo<Source> &i) { return chain::source_name(i.param); });

}  // namespace
