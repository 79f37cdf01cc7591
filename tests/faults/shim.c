/* A fault-injecting layer over the allocator and the file I/O calls, preloaded
 * (LD_PRELOAD) into a program under test.
 *
 * Environment:
 *   ZF_FAIL=KIND:N:HOW  make the Nth counted call of KIND fail (N from 1). HOW is an errno
 *                       name (ENOMEM, EIO, ENOSPC, EINTR, EACCES, ...) or "short" (read and
 *                       write kinds: move half the bytes, at least one less than asked).
 *                       Only that one call fails; EINTR therefore tests that a caller tries
 *                       again.
 *   ZF_REPORT=FILE      at the end of the counted stretch write "count KIND N" for every kind,
 *                       "fired KIND N HOW" when the failure was injected, and
 *                       "live ALLOCATIONS BYTES" (allocations made while counting and not
 *                       freed by its end).
 *   ZF_ARMED=1          count from the start of main to the process's exit (what the
 *                       libraries' own initialisers do before main is not the program's to
 *                       handle); otherwise the program brackets the stretch with zf_arm()
 *                       and zf_disarm(), which it finds with dlsym(RTLD_DEFAULT, ...) so that
 *                       it also runs without the shim.
 *
 * Kinds: malloc calloc realloc memalign (posix_memalign, aligned_alloc, memalign) open
 * (open, open64) openat fopen (fopen, fopen64, fdopen) read pread fread fgets getc (getc,
 * fgetc) write pwrite
 * fwrite fflush fclose fsync rename fcntl ftruncate mmap mkstemp posix_fallocate.
 *
 * The real functions are found with dlsym(RTLD_NEXT); dlsym may itself allocate, so until
 * the allocator is resolved allocations are served from a small static arena (and freeing
 * such a block does nothing). Calls made by the shim itself are never counted. The table of
 * live allocations keeps its addresses scrambled, so a leak checker scanning this library's
 * memory does not take them for references. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* Exported even when the library is built with hidden visibility: the dynamic linker can only put
   these wrappers in front of the C library's functions, and dlsym can only find zf_arm and
   zf_disarm, if the names are visible. */
#define ZF_EXPORT __attribute__((visibility("default")))

/* The order must match kind_names entry for entry, since the same number indexes both that table
   and counts; K_OPEN is 4 and kind_names[4] is "open". K_COUNT stays last because it sizes the
   arrays. */
enum {
    K_MALLOC, K_CALLOC, K_REALLOC, K_MEMALIGN, K_OPEN, K_OPENAT, K_FOPEN, K_READ, K_PREAD,
    K_FREAD, K_FGETS, K_GETC, K_WRITE, K_PWRITE, K_FWRITE, K_FFLUSH, K_FCLOSE, K_FSYNC, K_RENAME,
    K_FCNTL, K_FTRUNCATE, K_MMAP, K_MKSTEMP, K_FALLOCATE, K_COUNT
};
/* These strings serve both ways: parse_fail matches the KIND of ZF_FAIL against them, and
   write_report prints them. */
static const char *const kind_names[K_COUNT] = {
    "malloc", "calloc", "realloc", "memalign", "open", "openat", "fopen", "read", "pread",
    "fread", "fgets", "getc", "write", "pwrite", "fwrite", "fflush", "fclose", "fsync", "rename",
    "fcntl", "ftruncate", "mmap", "mkstemp", "posix_fallocate"};

/* ---- real functions ------------------------------------------------------------------ */

static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static void (*real_free)(void *);
static int (*real_posix_memalign)(void **, size_t, size_t);
static void *(*real_aligned_alloc)(size_t, size_t);
static void *(*real_memalign)(size_t, size_t);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static FILE *(*real_fopen)(const char *, const char *);
static FILE *(*real_fopen64)(const char *, const char *);
static FILE *(*real_fdopen)(int, const char *);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
/* The 64 variants are declared with the same off_t as the plain ones, which fits platforms where
   off_t is already 64 bits wide. */
static ssize_t (*real_pread64)(int, void *, size_t, off_t);
static size_t (*real_fread)(void *, size_t, size_t, FILE *);
static char *(*real_fgets)(char *, int, FILE *);
static int (*real_getc)(FILE *);
static int (*real_fgetc)(FILE *);
static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off_t);
static size_t (*real_fwrite)(const void *, size_t, size_t, FILE *);
static int (*real_fflush)(FILE *);
static int (*real_fclose)(FILE *);
static int (*real_fsync)(int);
static int (*real_rename)(const char *, const char *);
static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off_t);
static int (*real_posix_fallocate)(int, off_t, off_t);
static int (*real_posix_fallocate64)(int, off_t, off_t);
static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
static void *(*real_mmap64)(void *, size_t, int, int, int, off_t);
static int (*real_mkstemp)(char *);
static int (*real_mkstemp64)(char *);
static int (*real_mkostemp)(char *, int);

/* ---- bootstrap arena ----------------------------------------------------------------- */

static unsigned char arena[64 * 1024] __attribute__((aligned(64)));
/* Offset of the first unused byte. It only grows, since blocks of the arena are never given back. */
static size_t arena_used;

/* Bump allocation: rounds the offset up to the alignment and hands out what follows. With 20 bytes
   used and align 16, at becomes (20 + 15) & ~15 = 32. The arena itself is aligned to 64, so a
   rounded offset gives an aligned address for any power of two up to 64. Returns NULL when the
   arena is used up. */
static void *arena_alloc(size_t n, size_t align)
{
    if (align < 16)
        align = 16;
    size_t at = (__atomic_load_n(&arena_used, __ATOMIC_RELAXED) + align - 1) & ~(align - 1);
    if (at + n > sizeof arena)
        return NULL;
    __atomic_store_n(&arena_used, at + n, __ATOMIC_RELAXED);
    /* Zeroing here lets calloc share this function with malloc. */
    memset(arena + at, 0, n);
    return arena + at;
}

/* Tells free and realloc which blocks must not reach the real allocator, which never issued them
   and would take them for corrupt pointers. The question stays relevant for the whole run, as such
   blocks outlive the resolving stage. */
static int in_arena(const void *p)
{
    return (const unsigned char *)p >= arena && (const unsigned char *)p < arena + sizeof arena;
}

/* ---- state --------------------------------------------------------------------------- */

/* Our own calls are neither counted nor failed. Initial-exec: the shim is preloaded, and
 * the general TLS model would call into the dynamic loader from inside its own malloc. */
static __thread int in_shim __attribute__((tls_model("initial-exec")));
/* Shared by all threads and set only inside resolve. While it is 1, an allocation must not call
   resolve again, because the lock is held and cannot be taken twice. */
static int resolving;         /* dlsym under way: allocations come from the arena */
static int resolved;
/* The switch for both counting and live tracking; the wrappers pass straight through while it is
   0. */
static int armed;
static unsigned long counts[K_COUNT];
/* The value -1 matches no kind, so nothing fails until parse_fail has accepted a complete setting. */
static int fail_kind = -1;
static unsigned long fail_at;
/* Stays 0 when HOW is "short". Wrappers that cannot shorten a call then use their own default
   error. */
static int fail_errno;
static int fail_short;
static int fired;
static char fail_how[32];
static char report_path[4096];
static int lock_word;

/* A spin lock, because a pthread mutex would bring more of the C library into code that runs
   inside malloc. It is not recursive: code holding it must not call live_add, live_remove or
   live_clear. */
static void lock(void)
{
    while (__atomic_exchange_n(&lock_word, 1, __ATOMIC_ACQUIRE))
        ;
}
static void unlock(void)
{
    __atomic_store_n(&lock_word, 0, __ATOMIC_RELEASE);
}

/* ---- live allocation table: open addressing, scrambled keys -------------------------- */

#define LIVE_SLOTS (1u << 20)
/* Must be 0, as live_clear empties the table with memset and a fresh static table starts out
   zeroed. */
#define LIVE_EMPTY 0u
/* Marks a removed entry. Searches walk past it, while live_add may use it again. */
#define LIVE_GONE 1u
static const uintptr_t live_mask = (uintptr_t)0x5a5a5a5a5a5a5a5aULL;
/* Static storage, since a table that grew on the heap would need the very allocator it watches.
   With 8-byte words the keys and sizes take 8 MiB each. */
static uintptr_t live_keys[LIVE_SLOTS];
static size_t live_sizes[LIVE_SLOTS];
static unsigned long live_count;
static unsigned long long live_bytes;
/* Set when an allocation found no slot. Such a block is missing from live_count and live_bytes,
   and the report then adds "overflow" to its last line. */
static int live_overflow;

/* Multiplicative hashing: the top bits of the product are the best mixed, and a shift by 44 leaves
   64 - 44 = 20 of them, exactly the index range of 2^20 slots. Changing LIVE_SLOTS means changing
   the shift too. */
static unsigned live_hash(uintptr_t p)
{
    return (unsigned)(((uint64_t)p * 0x9E3779B97F4A7C15ULL) >> 44) & (LIVE_SLOTS - 1);
}

/* Linear probing from the hashed slot, taking the first one that is empty or vacated. A null p is
   ignored, so callers can pass on the result of a failed allocation unchecked. */
static void live_add(void *p, size_t n)
{
    if (!p)
        return;
    uintptr_t key = (uintptr_t)p ^ live_mask;
    lock();
    unsigned h = live_hash((uintptr_t)p);
    for (unsigned i = 0; i < LIVE_SLOTS; i++, h = (h + 1) & (LIVE_SLOTS - 1)) {
        if (live_keys[h] == LIVE_EMPTY || live_keys[h] == LIVE_GONE) {
            live_keys[h] = key;
            live_sizes[h] = n;
            live_count++;
            live_bytes += n;
            unlock();
            return;
        }
    }
    live_overflow = 1;
    unlock();
}

/* Blocks that were allocated while not counting are not in the table; the search for them ends at
   an empty slot and changes nothing. The early return on a zero count spares the lock for every
   free made before anything is tracked. */
static void live_remove(void *p)
{
    if (!p || live_count == 0)
        return;
    uintptr_t key = (uintptr_t)p ^ live_mask;
    lock();
    unsigned h = live_hash((uintptr_t)p);
    for (unsigned i = 0; i < LIVE_SLOTS; i++, h = (h + 1) & (LIVE_SLOTS - 1)) {
        /* An empty slot proves the key absent, because insertion would have used it. */
        if (live_keys[h] == LIVE_EMPTY)
            break;
        if (live_keys[h] == key) {
            /* The slot may not go back to empty. If A sits in slot 7 and B, with the same hash,
               was pushed on to slot 8, emptying slot 7 would end a later search for B before it
               got there. */
            live_keys[h] = LIVE_GONE;
            live_count--;
            live_bytes -= live_sizes[h];
            break;
        }
    }
    unlock();
}

/* The sizes need no clearing: live_sizes is read only for a slot whose key matched, and live_add
   writes both together. */
static void live_clear(void)
{
    lock();
    memset(live_keys, 0, sizeof live_keys);
    live_count = 0;
    live_bytes = 0;
    live_overflow = 0;
    unlock();
}

/* ---- set-up -------------------------------------------------------------------------- */

static void *next_symbol(const char *name)
{
    /* RTLD_NEXT starts the search after this library, so the result is the C library's function
       and not the wrapper of the same name, which would call itself without end. */
    return dlsym(RTLD_NEXT, name);
}

/* Splits the setting at its colons. "write:3:ENOSPC" gives kind "write" (index 12), n 3 and how
   "ENOSPC". A missing colon, a count of 0, trailing characters after the number, an unknown kind
   or an unknown error name makes it return with fail_kind still -1, so that no failure is
   injected. */
static void parse_fail(const char *failure)
{
    /* KIND:N:HOW */
    char kind[32];
    /* A kind needs to fit in 31 characters plus the terminator; anything longer cannot be a known
       name anyway. */
    const char *c1 = strchr(failure, ':');
    if (!c1 || (size_t)(c1 - failure) >= sizeof kind)
        return;
    memcpy(kind, failure, (size_t)(c1 - failure));
    kind[c1 - failure] = 0;
    char *end = NULL;
    unsigned long n = strtoul(c1 + 1, &end, 10);
    if (!end || *end != ':' || n == 0)
        return;
    const char *how = end + 1;
    int k = -1;
    for (int i = 0; i < K_COUNT; i++)
        if (strcmp(kind, kind_names[i]) == 0)
            k = i;
    if (k < 0)
        return;
    static const struct { const char *name; int value; } errnos[] = {
        {"ENOMEM", ENOMEM}, {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EINTR", EINTR},
        {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"EMFILE", EMFILE}, {"EAGAIN", EAGAIN},
        {"EDQUOT", EDQUOT}, {"EPERM", EPERM}, {"EXDEV", EXDEV}, {"ENOLCK", ENOLCK},
        {"EBADF", EBADF}, {"EFBIG", EFBIG}, {"EROFS", EROFS}};
    /* Either fail_short or fail_errno gets set, never both; the wrappers test fail_short first. */
    if (strcmp(how, "short") == 0) {
        fail_short = 1;
    } else {
        int found = 0;
        for (size_t i = 0; i < sizeof errnos / sizeof errnos[0]; i++)
            if (strcmp(how, errnos[i].name) == 0) {
                fail_errno = errnos[i].value;
                found = 1;
            }
        if (!found)
            return;
    }
    snprintf(fail_how, sizeof fail_how, "%s", how);
    /* Written last, after every check has passed, since hit compares against these two. */
    fail_kind = k;
    fail_at = n;
}

/* Fills in all real_ pointers once. Every wrapper goes through here before using one, because
   calls can arrive before this library's constructor has run. The first test is the cheap path for
   all later calls; the second, under the lock, catches a thread that waited while another did the
   work. */
static void resolve(void)
{
    if (__atomic_load_n(&resolved, __ATOMIC_ACQUIRE))
        return;
    lock();
    if (resolved) {
        unlock();
        return;
    }
    /* From here dlsym may call back into malloc or calloc, which see this flag and serve from the
       arena. Without it they would enter resolve again and spin on the lock forever. */
    resolving = 1;
    real_malloc = (void *(*)(size_t))next_symbol("malloc");
    real_calloc = (void *(*)(size_t, size_t))next_symbol("calloc");
    real_realloc = (void *(*)(void *, size_t))next_symbol("realloc");
    real_free = (void (*)(void *))next_symbol("free");
    real_posix_memalign = (int (*)(void **, size_t, size_t))next_symbol("posix_memalign");
    real_aligned_alloc = (void *(*)(size_t, size_t))next_symbol("aligned_alloc");
    real_memalign = (void *(*)(size_t, size_t))next_symbol("memalign");
    real_open = (int (*)(const char *, int, ...))next_symbol("open");
    real_open64 = (int (*)(const char *, int, ...))next_symbol("open64");
    real_openat = (int (*)(int, const char *, int, ...))next_symbol("openat");
    real_openat64 = (int (*)(int, const char *, int, ...))next_symbol("openat64");
    real_fopen = (FILE * (*)(const char *, const char *)) next_symbol("fopen");
    real_fopen64 = (FILE * (*)(const char *, const char *)) next_symbol("fopen64");
    real_fdopen = (FILE * (*)(int, const char *)) next_symbol("fdopen");
    real_read = (ssize_t(*)(int, void *, size_t))next_symbol("read");
    real_pread = (ssize_t(*)(int, void *, size_t, off_t))next_symbol("pread");
    real_pread64 = (ssize_t(*)(int, void *, size_t, off_t))next_symbol("pread64");
    real_fread = (size_t(*)(void *, size_t, size_t, FILE *))next_symbol("fread");
    real_fgets = (char *(*)(char *, int, FILE *))next_symbol("fgets");
    real_getc = (int (*)(FILE *))next_symbol("getc");
    real_fgetc = (int (*)(FILE *))next_symbol("fgetc");
    real_write = (ssize_t(*)(int, const void *, size_t))next_symbol("write");
    real_pwrite = (ssize_t(*)(int, const void *, size_t, off_t))next_symbol("pwrite");
    real_pwrite64 = (ssize_t(*)(int, const void *, size_t, off_t))next_symbol("pwrite64");
    real_fwrite = (size_t(*)(const void *, size_t, size_t, FILE *))next_symbol("fwrite");
    real_fflush = (int (*)(FILE *))next_symbol("fflush");
    real_fclose = (int (*)(FILE *))next_symbol("fclose");
    real_fsync = (int (*)(int))next_symbol("fsync");
    real_rename = (int (*)(const char *, const char *))next_symbol("rename");
    real_fcntl = (int (*)(int, int, ...))next_symbol("fcntl");
    real_fcntl64 = (int (*)(int, int, ...))next_symbol("fcntl64");
    real_ftruncate = (int (*)(int, off_t))next_symbol("ftruncate");
    real_ftruncate64 = (int (*)(int, off_t))next_symbol("ftruncate64");
    real_posix_fallocate = (int (*)(int, off_t, off_t))next_symbol("posix_fallocate");
    real_posix_fallocate64 = (int (*)(int, off_t, off_t))next_symbol("posix_fallocate64");
    real_mmap = (void *(*)(void *, size_t, int, int, int, off_t))next_symbol("mmap");
    real_mmap64 = (void *(*)(void *, size_t, int, int, int, off_t))next_symbol("mmap64");
    real_mkstemp = (int (*)(char *))next_symbol("mkstemp");
    real_mkstemp64 = (int (*)(char *))next_symbol("mkstemp64");
    real_mkostemp = (int (*)(char *, int))next_symbol("mkostemp");
    resolving = 0;
    /* The release store comes after all pointers are written and pairs with the acquire load at
       the top, so a thread that sees resolved set also sees the pointers. */
    __atomic_store_n(&resolved, 1, __ATOMIC_RELEASE);
    unlock();
}

/* Reads the settings. Not part of resolve: the first allocation may come from the dynamic
 * loader before the C library has set up the environment. */
static int configured;

/* Runs once, from whichever comes first of the constructor, counted_main and zf_arm. Later changes
   to ZF_FAIL or ZF_REPORT in the environment have no effect. */
static void configure(void)
{
    if (configured)
        return;
    configured = 1;
    /* Keeps anything the C library does on behalf of these lines out of the counts. */
    in_shim = 1;
    const char *failure = getenv("ZF_FAIL");
    if (failure)
        parse_fail(failure);
    const char *report = getenv("ZF_REPORT");
    if (report)
        snprintf(report_path, sizeof report_path, "%s", report);
    in_shim = 0;
}

/* Reads the environment on each call. counted_main and shim_fini both ask, so the variable has to
   keep its value until exit for the report to be written. */
static int whole_process(void)
{
    const char *value = getenv("ZF_ARMED");
    return value && strcmp(value, "1") == 0;
}

/* main is reached through __libc_start_main: it is handed a wrapper that starts counting. */
typedef int (*main_fn)(int, char **, char **);
/* Set by __libc_start_main before the C library is started; counted_main has no other way to
   receive it. */
static main_fn real_main;

/* Arms at the last moment before the program's own main, when the initialisers of the libraries
   are done. The counters need no reset here as static storage starts at zero. */
static int counted_main(int argc, char **argv, char **envp)
{
    configure();
    if (whole_process())
        __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST);
    return real_main(argc, argv, envp);
}

/* The program's start-up code calls this by name, and the preloaded definition is found first. All
   arguments pass through unchanged except main, which is swapped for counted_main. */
ZF_EXPORT int __libc_start_main(main_fn main_function, int argc, char **argv, void (*init)(void),
                                void (*fini)(void), void (*rtld_fini)(void), void *stack_end)
{
    resolve();
    int (*real_start)(main_fn, int, char **, void (*)(void), void (*)(void), void (*)(void), void *) =
        (int (*)(main_fn, int, char **, void (*)(void), void (*)(void), void (*)(void), void *))next_symbol(
            "__libc_start_main");
    /* Has to precede real_start, which calls counted_main and then exits the process rather than
       returning. */
    real_main = main_function;
    return real_start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

__attribute__((constructor)) static void shim_init(void)
{
    resolve();
    configure();
}

/* Counts a call of kind k; returns 1 when this call is the one to fail. */
static int hit(int k)
{
    if (in_shim || !__atomic_load_n(&armed, __ATOMIC_RELAXED))
        return 0;
    unsigned long n = __atomic_add_fetch(&counts[k], 1, __ATOMIC_RELAXED);
    if (k == fail_kind && n == fail_at) {
        fired = 1;
        return 1;
    }
    return 0;
}

/* The same condition as in hit but without counting, so an allocation can be recorded after the
   real call has succeeded without being counted twice. */
static int tracking(void)
{
    return !in_shim && __atomic_load_n(&armed, __ATOMIC_RELAXED);
}

/* ---- report -------------------------------------------------------------------------- */

static void write_report(void)
{
    if (!report_path[0])
        return;
    in_shim = 1;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[256];
        for (int k = 0; k < K_COUNT; k++) {
            /* Kinds that were never called are listed with 0, so a reader finds a line for every
               kind. */
            int n = snprintf(line, sizeof line, "count %s %lu\n", kind_names[k], counts[k]);
            (void)syscall(SYS_write, fd, line, (size_t)n);
        }
        if (fired) {
            int n = snprintf(line, sizeof line, "fired %s %lu %s\n", kind_names[fail_kind], fail_at, fail_how);
            (void)syscall(SYS_write, fd, line, (size_t)n);
        }
        int n = snprintf(line, sizeof line, "live %lu %llu%s\n", live_count, live_bytes,
                         live_overflow ? " overflow" : "");
        (void)syscall(SYS_write, fd, line, (size_t)n);
        (void)syscall(SYS_close, fd);
    }
    in_shim = 0;
}

/* Starts a fresh stretch: the Nth call is numbered from here, and the failure can fire again in
   each stretch. Arming comes last, so that no call is counted before the old state is cleared. */
ZF_EXPORT void zf_arm(void)
{
    resolve();
    configure();
    live_clear();
    memset(counts, 0, sizeof counts);
    fired = 0;
    __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST);
}

/* Counting stops before the report is made, so the numbers do not move on while they are printed. */
ZF_EXPORT void zf_disarm(void)
{
    __atomic_store_n(&armed, 0, __ATOMIC_SEQ_CST);
    write_report();
}

__attribute__((destructor)) static void shim_fini(void)
{
    if (whole_process()) {
        __atomic_store_n(&armed, 0, __ATOMIC_SEQ_CST);
        write_report();
    }
}

/* ---- allocator ----------------------------------------------------------------------- */

ZF_EXPORT void *malloc(size_t n)
{
    if (!resolved) {
        if (resolving)
            return arena_alloc(n, 16);
        resolve();
    }
    if (hit(K_MALLOC)) {
        errno = fail_errno ? fail_errno : ENOMEM;
        return NULL;
    }
    void *p = real_malloc(n);
    if (tracking())
        live_add(p, n);
    return p;
}

ZF_EXPORT void *calloc(size_t count, size_t n)
{
    if (!resolved) {
        /* The arena takes a single size, so the product must be checked for overflow first. A zero
           n skips the division. */
        if (resolving)
            return (n && count > SIZE_MAX / n) ? NULL : arena_alloc(count * n, 16);
        resolve();
    }
    if (hit(K_CALLOC)) {
        errno = fail_errno ? fail_errno : ENOMEM;
        return NULL;
    }
    /* The real calloc returns NULL when the product overflows, and live_add ignores NULL, so the
       size recorded below has not wrapped. */
    void *p = real_calloc(count, n);
    if (tracking())
        live_add(p, count * n);
    return p;
}

ZF_EXPORT void *realloc(void *old, size_t n)
{
    if (!resolved) {
        if (resolving && !old)
            return arena_alloc(n, 16);
        resolve();
    }
    if (in_arena(old)) {
        /* A block of the arena moves to the real heap; its old size is unknown, so copy
         * what can lie between it and the arena's end. */
        void *p = real_malloc(n);
        if (p) {
            size_t room = (size_t)(arena + sizeof arena - (unsigned char *)old);
            memcpy(p, old, n < room ? n : room);
        }
        return p;
    }
    /* On an injected failure the old block is left valid and still listed as live, as the standard
       requires of a failed realloc. */
    if (hit(K_REALLOC)) {
        errno = fail_errno ? fail_errno : ENOMEM;
        return NULL;
    }
    void *p = real_realloc(old, n);
    /* A NULL result for a nonzero n means failure: the old block still exists and keeps its entry.
       For n of 0 the old block counts as freed. */
    if (p || n == 0) {
        live_remove(old);
        if (p && tracking())
            live_add(p, n);
    }
    return p;
}

/* Not a counted kind, as free cannot fail. The entry is removed before the real free, because
   afterwards another thread could be given the same address and record it, and its entry would be
   the one removed. */
ZF_EXPORT void free(void *p)
{
    if (!p || in_arena(p))
        return;
    if (!resolved)
        resolve();
    live_remove(p);
    real_free(p);
}

ZF_EXPORT int posix_memalign(void **out, size_t align, size_t n)
{
    if (!resolved) {
        if (resolving) {
            *out = arena_alloc(n, align);
            return *out ? 0 : ENOMEM;
        }
        resolve();
    }
    /* This function reports its error as the return value, so errno is left alone and *out is not
       written. */
    if (hit(K_MEMALIGN))
        return fail_errno ? fail_errno : ENOMEM;
    int rc = real_posix_memalign(out, align, n);
    if (rc == 0 && tracking())
        live_add(*out, n);
    return rc;
}

ZF_EXPORT void *aligned_alloc(size_t align, size_t n)
{
    if (!resolved) {
        if (resolving)
            return arena_alloc(n, align);
        resolve();
    }
    if (hit(K_MEMALIGN)) {
        errno = fail_errno ? fail_errno : ENOMEM;
        return NULL;
    }
    void *p = real_aligned_alloc(align, n);
    if (tracking())
        live_add(p, n);
    return p;
}

ZF_EXPORT void *memalign(size_t align, size_t n)
{
    if (!resolved) {
        if (resolving)
            return arena_alloc(n, align);
        resolve();
    }
    if (hit(K_MEMALIGN)) {
        errno = fail_errno ? fail_errno : ENOMEM;
        return NULL;
    }
    void *p = real_memalign(align, n);
    if (tracking())
        live_add(p, n);
    return p;
}

/* ---- opening ------------------------------------------------------------------------- */

static int fail_errno_or(int fallback)
{
    return fail_errno ? fail_errno : fallback;
}

/* Fetches the optional third argument of the open family. The result is always passed on to the
   real function, as 0 when it was not fetched. */
static mode_t mode_arg(int flags, va_list ap)
{
    if (flags & (O_CREAT | O_TMPFILE))
        return (mode_t)va_arg(ap, int);
    return 0;
}

ZF_EXPORT int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    resolve();
    if (hit(K_OPEN)) {
        errno = fail_errno_or(EACCES);
        return -1;
    }
    return real_open(path, flags, mode);
}

/* Shares K_OPEN with open, so the numbering runs across both: an open followed by an open64 are
   calls 1 and 2 of the same kind. */
ZF_EXPORT int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    resolve();
    if (hit(K_OPEN)) {
        errno = fail_errno_or(EACCES);
        return -1;
    }
    return real_open64(path, flags, mode);
}

ZF_EXPORT int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    resolve();
    if (hit(K_OPENAT)) {
        errno = fail_errno_or(EACCES);
        return -1;
    }
    return real_openat(dir, path, flags, mode);
}

ZF_EXPORT int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    resolve();
    if (hit(K_OPENAT)) {
        errno = fail_errno_or(EACCES);
        return -1;
    }
    return real_openat64(dir, path, flags, mode);
}

ZF_EXPORT FILE *fopen(const char *path, const char *mode)
{
    resolve();
    if (hit(K_FOPEN)) {
        errno = fail_errno_or(EACCES);
        return NULL;
    }
    return real_fopen(path, mode);
}

ZF_EXPORT FILE *fopen64(const char *path, const char *mode)
{
    resolve();
    if (hit(K_FOPEN)) {
        errno = fail_errno_or(EACCES);
        return NULL;
    }
    return real_fopen64(path, mode);
}

/* On an injected failure no stream takes over fd, so it stays open and remains the caller's to
   close. */
ZF_EXPORT FILE *fdopen(int fd, const char *mode)
{
    resolve();
    if (hit(K_FOPEN)) {
        errno = fail_errno_or(ENOMEM);
        return NULL;
    }
    return real_fdopen(fd, mode);
}

/* On an injected failure no file is created and the template keeps its trailing X characters. */
ZF_EXPORT int mkstemp(char *tmpl)
{
    resolve();
    if (hit(K_MKSTEMP)) {
        errno = fail_errno_or(EACCES);
        return -1;
    }
    return real_mkstemp(tmpl);
}

ZF_EXPORT int mkstemp64(char *tmpl)
{
    resolve();
    if (hit(K_MKSTEMP)) {
        errno = fail_errno_or(EACCES);
        return -1;
    }
    return real_mkstemp64(tmpl);
}

ZF_EXPORT int mkostemp(char *tmpl, int flags)
{
    resolve();
    if (hit(K_MKSTEMP)) {
        errno = fail_errno_or(EACCES);
        return -1;
    }
    return real_mkostemp(tmpl, flags);
}

/* ---- reading ------------------------------------------------------------------------- */

static size_t short_of(size_t n)
{
    return n <= 1 ? 0 : n / 2;
}

/* A short read asks the real function for less, so the remaining bytes stay in the file and the
   caller's next read continues there. A one-byte request becomes a zero-byte one and returns 0,
   which looks like end of file. */
ZF_EXPORT ssize_t read(int fd, void *buf, size_t n)
{
    resolve();
    if (hit(K_READ)) {
        if (fail_short)
            return real_read(fd, buf, short_of(n));
        errno = fail_errno_or(EIO);
        return -1;
    }
    return real_read(fd, buf, n);
}

/* The offset is passed on unchanged; after a short result the caller has to advance it by the
   number of bytes returned. */
ZF_EXPORT ssize_t pread(int fd, void *buf, size_t n, off_t at)
{
    resolve();
    if (hit(K_PREAD)) {
        if (fail_short)
            return real_pread(fd, buf, short_of(n), at);
        errno = fail_errno_or(EIO);
        return -1;
    }
    return real_pread(fd, buf, n, at);
}

ZF_EXPORT ssize_t pread64(int fd, void *buf, size_t n, off_t at)
{
    resolve();
    if (hit(K_PREAD)) {
        if (fail_short)
            return real_pread64(fd, buf, short_of(n), at);
        errno = fail_errno_or(EIO);
        return -1;
    }
    return real_pread64(fd, buf, n, at);
}

/* Shortens by items, not bytes: 5 items of 1024 bytes become 2 items. In the short case neither
   errno nor the error indicator is set here, so the caller sees a low count without ferror. */
ZF_EXPORT size_t fread(void *buf, size_t size, size_t count, FILE *f)
{
    resolve();
    if (hit(K_FREAD)) {
        if (fail_short)
            return real_fread(buf, size, short_of(count), f);
        /* The device fails half-way: what came before is delivered, and the stream's error
         * indicator is set, as stdio does. */
        size_t done = real_fread(buf, size, short_of(count), f);
        f->_flags |= _IO_ERR_SEEN;
        /* Set after the real fread, which may change errno itself. */
        errno = fail_errno_or(EIO);
        return done;
    }
    return real_fread(buf, size, count, f);
}

ZF_EXPORT char *fgets(char *buf, int n, FILE *f)
{
    resolve();
    if (hit(K_FGETS)) {
        /* With n of 80 at most 39 characters are delivered, so a longer line arrives in pieces and
           the first lacks its newline. For n of 2 or less there is too little to halve, and the
           call fails with an error instead. */
        if (fail_short && n > 2)
            return real_fgets(buf, n / 2, f);
        f->_flags |= _IO_ERR_SEEN;
        errno = fail_errno_or(EIO);
        return NULL;
    }
    return real_fgets(buf, n, f);
}

/* A single byte cannot be shortened, so "short" gives EIO here. The error indicator is what lets
   the caller tell this EOF from the end of the file. */
ZF_EXPORT int getc(FILE *f)
{
    resolve();
    if (hit(K_GETC)) {
        f->_flags |= _IO_ERR_SEEN;
        errno = fail_errno_or(EIO);
        return EOF;
    }
    return real_getc(f);
}

ZF_EXPORT int fgetc(FILE *f)
{
    resolve();
    if (hit(K_GETC)) {
        f->_flags |= _IO_ERR_SEEN;
        errno = fail_errno_or(EIO);
        return EOF;
    }
    return real_fgetc(f);
}

/* Failure is MAP_FAILED, not NULL, as callers of mmap test for that value. */
ZF_EXPORT void *mmap(void *addr, size_t n, int prot, int flags, int fd, off_t at)
{
    resolve();
    if (hit(K_MMAP)) {
        errno = fail_errno_or(ENOMEM);
        return MAP_FAILED;
    }
    return real_mmap(addr, n, prot, flags, fd, at);
}

ZF_EXPORT void *mmap64(void *addr, size_t n, int prot, int flags, int fd, off_t at)
{
    resolve();
    if (hit(K_MMAP)) {
        errno = fail_errno_or(ENOMEM);
        return MAP_FAILED;
    }
    return real_mmap64(addr, n, prot, flags, fd, at);
}

/* ---- writing ------------------------------------------------------------------------- */

ZF_EXPORT ssize_t write(int fd, const void *buf, size_t n)
{
    resolve();
    if (hit(K_WRITE)) {
        if (fail_short)
            return real_write(fd, buf, short_of(n));
        errno = fail_errno_or(EIO);
        return -1;
    }
    return real_write(fd, buf, n);
}

ZF_EXPORT ssize_t pwrite(int fd, const void *buf, size_t n, off_t at)
{
    resolve();
    if (hit(K_PWRITE)) {
        if (fail_short)
            return real_pwrite(fd, buf, short_of(n), at);
        errno = fail_errno_or(EIO);
        return -1;
    }
    return real_pwrite(fd, buf, n, at);
}

ZF_EXPORT ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at)
{
    resolve();
    if (hit(K_PWRITE)) {
        if (fail_short)
            return real_pwrite64(fd, buf, short_of(n), at);
        errno = fail_errno_or(EIO);
        return -1;
    }
    return real_pwrite64(fd, buf, n, at);
}

/* Unlike fread, an errno failure delivers no items at all, and the short case also sets the error
   indicator and errno: 10 items with "short" write 5, return 5 and leave ferror true. */
ZF_EXPORT size_t fwrite(const void *buf, size_t size, size_t count, FILE *f)
{
    resolve();
    if (hit(K_FWRITE)) {
        size_t done = fail_short ? real_fwrite(buf, size, short_of(count), f) : 0;
        f->_flags |= _IO_ERR_SEEN;
        errno = fail_errno_or(EIO);
        return done;
    }
    return real_fwrite(buf, size, count, f);
}

ZF_EXPORT int fflush(FILE *f)
{
    resolve();
    /* fflush(NULL) flushes every stream and has no single FILE to mark, so it is neither counted
       nor failed. */
    if (f && hit(K_FFLUSH)) {
        /* The buffered bytes are lost, as when the device refuses them. */
        f->_flags |= _IO_ERR_SEEN;
        errno = fail_errno_or(EIO);
        return EOF;
    }
    return real_fflush(f);
}

ZF_EXPORT int fclose(FILE *f)
{
    resolve();
    if (hit(K_FCLOSE)) {
        /* The stream is closed and released all the same, as fclose does on an error. */
        (void)real_fclose(f);
        /* Set after the real fclose, which may overwrite errno. The stream must not be touched
           from here on, so no error indicator is set. */
        errno = fail_errno_or(EIO);
        return EOF;
    }
    return real_fclose(f);
}

ZF_EXPORT int fsync(int fd)
{
    resolve();
    if (hit(K_FSYNC)) {
        errno = fail_errno_or(EIO);
        return -1;
    }
    return real_fsync(fd);
}

/* The default EXDEV is what a rename across file systems gives. Both names are left as they were. */
ZF_EXPORT int rename(const char *from, const char *to)
{
    resolve();
    if (hit(K_RENAME)) {
        errno = fail_errno_or(EXDEV);
        return -1;
    }
    return real_rename(from, to);
}

/* The file keeps its length on an injected failure, because the real function is not called. */
ZF_EXPORT int ftruncate(int fd, off_t n)
{
    resolve();
    if (hit(K_FTRUNCATE)) {
        errno = fail_errno_or(ENOSPC);
        return -1;
    }
    return real_ftruncate(fd, n);
}

ZF_EXPORT int ftruncate64(int fd, off_t n)
{
    resolve();
    if (hit(K_FTRUNCATE)) {
        errno = fail_errno_or(ENOSPC);
        return -1;
    }
    return real_ftruncate64(fd, n);
}

/* posix_fallocate returns the error number instead of setting errno. */
ZF_EXPORT int posix_fallocate(int fd, off_t offset, off_t len)
{
    resolve();
    if (hit(K_FALLOCATE))
        return fail_errno_or(ENOSPC);
    return real_posix_fallocate(fd, offset, len);
}

ZF_EXPORT int posix_fallocate64(int fd, off_t offset, off_t len)
{
    resolve();
    if (hit(K_FALLOCATE))
        return fail_errno_or(ENOSPC);
    return real_posix_fallocate64(fd, offset, len);
}

/* Shared body of fcntl and fcntl64, which differ only in the real function passed in. The callers
   own ap and end it after this returns. */
static int fcntl_common(int (*real)(int, int, ...), int fd, int cmd, va_list ap)
{
    resolve();
    /* Every command but the argument-less ones takes one word-sized argument. */
    void *arg = va_arg(ap, void *);
    if (hit(K_FCNTL)) {
        errno = fail_errno_or(ENOLCK);
        return -1;
    }
    return real(fd, cmd, arg);
}

ZF_EXPORT int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    /* Needed although fcntl_common resolves as well: real_fcntl is read here as an argument,
       before that function is entered, and would still be null on a first call. */
    resolve();
    int rc = fcntl_common(real_fcntl, fd, cmd, ap);
    va_end(ap);
    return rc;
}

ZF_EXPORT int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    resolve();
    /* A C library without an fcntl64 symbol leaves that pointer null, and the plain fcntl then
       serves instead. */
    int rc = fcntl_common(real_fcntl64 ? real_fcntl64 : real_fcntl, fd, cmd, ap);
    va_end(ap);
    return rc;
}
