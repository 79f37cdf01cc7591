// Feeds arbitrary bytes to the exclude list as its compiled-pattern file, under a temporary
// root: loads it, checks what the load kept, runs the test with a few parameters, releases.
//
// A kept file must be exactly the input and a compiled pattern of the recorded size; a
// refused one must leave no pattern and answer 0. The loader walks the whole compiled code
// before it keeps a file, so the test runs over every kept input with a few short fixed
// parameters; parameters cut from the input (long subjects, where a legitimately slow pattern
// would only be slow) are tried over kept inputs that are known compiled patterns (the seeds
// are those, written by the filter compiler). The test itself is then fuzzed with parameters
// and a script name cut from the input, over a known pattern.
#include <fcntl.h>
#include <pcre.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/params.h"
#include "zarn/settings.h"

namespace {

// The joined texts the filter compiler makes of the seeds' pattern lists ("(L1)|L2|...").
const char *const known_texts[] = {
    "(tmp)",
    "(^/srv/)|\\.inc$|evil[0-9]+\\.php$",
    "((?<dir>/var/tmp)/(?<fil>[a-z]+))",
    "(^/home/[^/]+/public_html/cache/)|/wp-content/uploads/.*\\.php$|(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)",
};
constexpr size_t known_count = sizeof known_texts / sizeof known_texts[0];

struct Setup {
    std::string root, compiled;
    std::vector<std::string> known;  // compiled forms of known_texts
    int64_t tick = 1700000000;       // seconds of the next file time: every input is newer
};

Setup *setup;

void make_dirs(const std::string &path)
{
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// Removes the file and the directories under the root that make_setup made.
void remove_setup(void)
{
    unlink(setup->compiled.c_str());
    std::string dir = setup->compiled;
    while (dir.size() > setup->root.size()) {
        dir.erase(dir.rfind('/'));
        rmdir(dir.c_str());
    }
}

Setup *make_setup(void)
{
    Setup *s = new Setup;
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-exclude-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        abort();
    s->root = buf.data();
    s->compiled = s->root + ZARN_PATH_PD_COMBINED_COMPILED;
    make_dirs(s->compiled.substr(0, s->compiled.rfind('/')));
    if (zarn_set_root(s->root.c_str()) != 0)
        abort();
    for (const char *text : known_texts) {
        const char *err = nullptr;
        int off = 0;
        pcre *re = pcre_compile(text, 0, &err, &off, nullptr);
        size_t size = 0;
        if (!re || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0)
            abort();
        s->known.emplace_back(reinterpret_cast<const char *>(re), size);
        pcre_free(re);
    }
    return s;
}

// Writes bytes as the compiled-pattern file with a time later than any before.
bool install(const void *bytes, size_t size)
{
    int fd = open(setup->compiled.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = size == 0 || write(fd, bytes, size) == (ssize_t)size;
    struct timespec times[2] = {{(time_t)setup->tick, 0}, {(time_t)setup->tick, 0}};
    ok = futimens(fd, times) == 0 && ok;
    close(fd);
    ++setup->tick;
    return ok;
}

void set_param(int i, const uint8_t *bytes, size_t len)
{
    if (len > sizeof param_buffers[i] - 8)
        len = sizeof param_buffers[i] - 8;
    memset(param_buffers[i] + 8, 0, sizeof param_buffers[i] - 8);
    memcpy(param_buffers[i] + 8, bytes, len);
    param_lens[i] = (int32_t)len;
}

// A few fixed parameters under a fixed script: absolute and relative, existing or not.
int32_t check_fixed(void)
{
    static const char *const params[] = {"/var/tmp/a", "x.php", "../etc/passwd", ".", "/srv/a.inc"};
    snprintf(cur_php_fname, sizeof cur_php_fname, "%s/site/index.php", setup->root.c_str());
    int n = 0;
    for (const char *p : params)
        set_param(n++, reinterpret_cast<const uint8_t *>(p), strlen(p));
    param_count = n;
    return zarn_check_exclude_list();
}

// Parameters cut from the input at its NUL bytes, the first piece being the script name; the
// count is the number of pieces (possibly above ten).
int32_t check_cut(const uint8_t *data, size_t size)
{
    size_t start = 0, piece = 0;
    int n = 0;
    memset(cur_php_fname, 0, sizeof cur_php_fname);
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0)
            continue;
        size_t len = i - start;
        if (piece == 0) {
            memcpy(cur_php_fname, data + start, len < sizeof cur_php_fname ? len : sizeof cur_php_fname);
        } else if (n < 10) {
            set_param(n, data + start, len);
            ++n;
        }
        ++piece;
        start = i + 1;
    }
    param_count = piece > 1 ? (int32_t)(piece - 1) : 0;
    return zarn_check_exclude_list();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    if (!setup) {
        setup = make_setup();
        atexit(remove_setup);
    }
    if (!install(data, size))
        return 0;
    zarn_load_exclude_list(nullptr);
    if (exclude_pattern) {
        const pcre *re = reinterpret_cast<const pcre *>(exclude_pattern);
        size_t kept = 0;
        if (size == 0 || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &kept) != 0 || kept != size ||
            memcmp(exclude_pattern, data, size) != 0)
            abort();
        check_fixed();
        for (const std::string &k : setup->known) {
            if (k.size() == size && memcmp(k.data(), data, size) == 0) {
                check_cut(data, size);
                break;
            }
        }
    } else if (check_fixed() != 0 || check_cut(data, size) != 0) {
        abort();
    }
    // A second load of the unchanged file reads nothing and keeps what the first kept.
    const uint8_t *before = exclude_pattern;
    zarn_load_exclude_list(nullptr);
    if (exclude_pattern != before)
        abort();
    zarn_free_exclude_list();

    // The test over a known pattern, with parameters from the input.
    const std::string &k = setup->known[size ? data[0] % known_count : 0];
    if (install(k.data(), k.size())) {
        zarn_load_exclude_list(nullptr);
        if (!exclude_pattern)
            abort();
        check_cut(data, size);
        zarn_set_exclude_list_opt(0);
        if (check_cut(data, size) != 0)
            abort();
        zarn_set_exclude_list_opt(1);
        zarn_free_exclude_list();
    }
    return 0;
}
