// Captures fuzzed parameter values into the parameter buffers and runs the parameter check
// over them, against a model: the buffers' bytes and lengths as strncpy and the length limits
// give them, and the check's answer recomputed with patterns compiled here from the same
// sources (over each value's whole text, as the capture keeps a value longer than its
// buffer) and a plain set of the domains (over the buffers' text). A rules file written by the packer at start-up is
// loaded the way a process loads it.
//
// Input: one flags byte (the parameter check's flags, read as a signed character), then
// values, each a one-byte selector and a two-byte little-endian length n followed by up to n
// bytes. The selector picks the capture form (bits 0-1) and the length passed: bit 2 passes
// n itself (even beyond the bytes present, which are then followed by NULs up to n: a
// long value is read whole; the text always ends in a NUL), else the bytes' count; bit 3 empties the buffers before this value. More than ten values exercise the
// refusal of the eleventh.
//
// Seeds: corpus/params/, written by this target when ZARN_WRITE_FUZZ_SEEDS names a folder
// (run it once with -runs=0).
#include <pcre.h>
#include <stdlib.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <string>

#include "core/foundation/fixed_paths.h"
#include "pack.h"
#include "zarn/debug_log.h"
#include "zarn/params.h"
#include "zarn/rules.h"
#include "zarn/settings.h"

namespace {

const char *const kPatterns[] = {"php://input", "(?i)(wget|curl)\\s", "z", "(?s).*;\\s*nc\\s", "a*b+\\x00?"};
const bool kRceLog[] = {false, true, false, true, false};
const char *const kDomains[] = {"pastebin.com", "paste.ee", "x.io", "abc", "qrszzzzz.net", ""};

std::string rules_source()
{
    std::string s = "functions:\n  - {name: eval, letter: e, param_flags: 6}\nparam_patterns:\n";
    for (size_t i = 0; i < sizeof kPatterns / sizeof *kPatterns; i++) {
        std::string p = kPatterns[i];
        std::string quoted;
        for (char c : p)
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        s += "  - {pattern: '" + quoted + "', rce_log: " + (kRceLog[i] ? "true" : "false") + "}\n";
    }
    s += "domains:\n";
    for (const char *d : kDomains)
        if (*d)
            s += std::string("  - '") + d + "'\n";
    return s;
}

constexpr size_t kPatternCount = sizeof kPatterns / sizeof *kPatterns;
pcre *g_model_patterns[kPatternCount];  // a plain array: it stays reachable until the process ends
std::set<std::string> g_model_domains;
char g_root[64];
char g_model_areas[10][1027];  // what the value areas must hold
int32_t g_model_lens[10];
int32_t g_model_count;
std::string g_model_whole[10];  // the text the parameter patterns judge

void write_seeds(const char *dir)
{
    auto value = [](uint8_t sel, const std::string &v, uint16_t n) {
        std::string out(1, (char)sel);
        out += (char)(n & 0xff);
        out += (char)(n >> 8);
        return out + v;
    };
    struct Seed {
        const char *name;
        std::string bytes;
    };
    const Seed seeds[] = {
        {"pattern", std::string(1, 4) + value(0, "php://input", 11)},
        {"rce", std::string(1, 6) + value(1, "curl http://x", 13) + value(2, "zz", 2)},
        {"domains", std::string(1, 2) + value(0, "http://pastebin.org/", 20) + value(0, "xx://abc", 8)},
        {"long", std::string(1, 6) + value(4, std::string(1030, 'b'), 1030) + value(4, "short", 2000)},
        {"padded", std::string(1, 4) + value(0, std::string(2000, 'x') + "; nc -e", 2007)},
        {"eleven", std::string(1, 4) + [&] {
             std::string s;
             for (int i = 0; i < 11; i++)
                 s += value((uint8_t)(i % 3), "aa" + std::to_string(i), 3);
             return s;
         }() + value(8, "php://input", 11)},
    };
    for (const Seed &s : seeds) {
        std::string path = std::string(dir) + "/" + s.name;
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            abort();
        fwrite(s.bytes.data(), 1, s.bytes.size(), f);
        fclose(f);
    }
}

bool model_patterns_match()
{
    for (int32_t p = 0; p < g_model_count; p++) {
        if (g_model_lens[p] <= 1)
            continue;
        for (size_t k = 0; k < kPatternCount; k++) {
            int ov[30];
            const std::string &whole = g_model_whole[p];
            if (pcre_exec(g_model_patterns[k], nullptr, whole.data(), (int)whole.size(), 0,
                          PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30) >= 0) {
                if (kRceLog[k])
                    rce_log_mode = 2;  // the model's mark: the library must have set 1
                return true;
            }
        }
    }
    return false;
}

bool model_domains_match()
{
    for (int32_t p = 0; p < g_model_count; p++) {
        if (g_model_lens[p] <= 4)
            continue;
        // The text as its recorded length gives it (the value area need not end there), and
        // the name cut to the buffer's last byte, as both parameter checks read them.
        std::string text(g_model_areas[p], (size_t)g_model_lens[p]);
        char domain[256] = {0};
        zarn_extract_domain_name(text.c_str(), domain);
        domain[sizeof domain - 1] = '\0';
        if (g_model_domains.count(domain))
            return true;
    }
    return false;
}

void remove_root()
{
    zarn_free_global_copy();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *seeds = getenv("ZARN_WRITE_FUZZ_SEEDS"))
        write_seeds(seeds);
    char *tmpl = g_root;
    snprintf(g_root, sizeof g_root, "/tmp/zarn-fuzz-params-XXXXXX");
    if (!mkdtemp(tmpl) || zarn_set_root(tmpl) != 0)
        abort();
    atexit(remove_root);
    packer::PackOptions o;
    o.outroot = tmpl;
    o.mmap = false;
    o.only = {"rules"};
    packer::write_pack(YAML::Load(rules_source()), o);
    FILE *lock = fopen((std::string(tmpl) + ZARN_PATH_LOCK_FILE).c_str(), "w");
    if (!lock)
        abort();
    fclose(lock);
    if (zarn_make_global_copy(nullptr) != 0 || !global_domain_dict)
        abort();
    for (size_t k = 0; k < kPatternCount; k++) {
        const char *err = nullptr;
        int off = 0;
        g_model_patterns[k] = pcre_compile(kPatterns[k], 0, &err, &off, nullptr);
        if (!g_model_patterns[k])
            abort();
    }
    for (const char *d : kDomains)
        if (*d)
            g_model_domains.insert(d);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int flags = (signed char)data[0];
    size_t at = 1;
    using Capture = int (*)(const char *, uint64_t, const void *);
    const Capture forms[] = {zarn_add_func_param_new, zarn_add_func_param_value_new, zarn_add_func_param_value_add_new,
                             zarn_add_func_param_new};
    zarn_free_func_params_new();
    g_model_count = 0;
    std::deque<std::string> texts;
    while (at + 3 <= size) {
        uint8_t sel = data[at];
        uint16_t n = (uint16_t)(data[at + 1] | data[at + 2] << 8);
        at += 3;
        size_t have = size - at < n ? size - at : n;
        // Kept until the check has run: the capture keeps a long value's address.
        std::string &text = texts.emplace_back((const char *)data + at, have);
        at += have;
        uint64_t len = (sel & 4) ? n : have;
        if (text.size() < len)
            text.resize((size_t)len, '\0');
        if (sel & 8) {
            zarn_free_func_params_new();
            g_model_count = 0;
        }
        int rc = forms[sel & 3](text.c_str(), len, nullptr);
        if (g_model_count == 10) {
            if (rc != -1 || param_count != 10)
                abort();
            continue;
        }
        if (rc != 0)
            abort();
        // strncpy of len + 1 (or 1024) bytes into the model area.
        int32_t i = g_model_count++;
        size_t copy = len <= 1024 ? (size_t)len + 1 : 1024;
        size_t k = 0;
        for (; k < copy && text.c_str()[k]; k++)
            g_model_areas[i][k] = text.c_str()[k];
        for (; k < copy; k++)
            g_model_areas[i][k] = 0;
        g_model_lens[i] = len <= 1024 ? (int32_t)len : 1023;
        // Every value is judged over all its len bytes: the buffer shows a short value
        // without a NUL whole, and the capture keeps a longer one, or one with a NUL inside
        // (where the buffer's copy stops), by address.
        g_model_whole[i] = text.substr(0, len);
    }
    if (param_count != g_model_count)
        abort();
    for (int i = 0; i < 10; i++) {
        if (memcmp(param_buffers[i] + 8, g_model_areas[i], sizeof g_model_areas[i]) != 0)
            abort();
        if (param_buffers[i][1034] != 0 || memcmp(param_buffers[i], "PHPFP_", 6) != 0 || param_buffers[i][6] != 'A' + i)
            abort();
        if (i < g_model_count && param_lens[i] != g_model_lens[i])
            abort();
    }
    int it = 0, len = 0, walked = 0;
    while (char *v = zarn_get_params_new(&it, &len)) {
        if (v != param_buffers[walked] + 8 || len != g_model_lens[walked])
            abort();
        walked++;
    }
    if (walked != g_model_count || it != -1 || len != 0)
        abort();

    // The check against the model.
    rce_log_mode = 0;
    bool want = false;
    if (flags != 0) {
        if (flags & 4)
            want = model_patterns_match();
        if (!want && (flags & 2) && g_model_count > 0)
            want = model_domains_match();
    }
    int model_rce = rce_log_mode == 2 ? 1 : 0;
    rce_log_mode = 0;
    char letter[2] = {'e', 0};
    zarn_param_check(letter, nullptr, flags);
    if (letter[0] != (want ? 'E' : 'e') || rce_log_mode != model_rce)
        abort();
    zarn_free_func_params_new();
    return 0;
}
