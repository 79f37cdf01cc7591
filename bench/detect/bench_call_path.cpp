// The call path under a list of group keys, and match_rules against its bare scans, timed
// side by side in pairs: within a pair A and B run in turn in short blocks, each side counts
// its fastest block, and the ratio A/B is taken pair by pair, so that a machine whose speed
// drifts (other work, frequency changes) moves both sides of a pair alike. Every row prints
// the median, min and max of several pairs.
//
// Timed one side after the other instead (as separate benchmark runs, seconds apart), a
// ratio of two figures near 100 ns moves from 0.6x to 1.5x from run to run on a shared
// machine: each side is one sample taken at its own moment.
//
// Rows (what each side does):
//  - zarn_hooked_call, pd database: one hooked call (letter queued, parameter check, the pd
//    check) under the keys 1, 2, 3, 4 / the same call under one key. The pd scans run once
//    for the whole list; each further key is one more choice of candidate.
//  - the same four keys asked one by one (the single-key check four times, each scanning) /
//    one key: what the list cost before the scans were shared, for comparison.
//  - zarn_hooked_call, rules file (25 rules): four keys / one key. Rules of groups an earlier
//    key took are not tested again. On the example pack (a group per key and one group every
//    key takes): four keys / one key, and the four keys asked one by one / through the call
//    path.
//  - match_rules / bare hs_scan: the whole rule matching of one call (initial bits, the
//    record's scans with the confirming handlers, fixed checks, suppression, choice of a
//    candidate) / only the hs_scan calls it makes for the same texts, databases and scratch,
//    with a handler that confirms and sets the bit. A superset of the work: at least 1.0.
//    On the synthetic packs, and on the pack converted from the OWASP Core Rule Set when the
//    modsecurity-crs package is installed (ZARN_BENCH_CRS_DIR names another copy).
//
// Run from a Release build: build-bench/bench/detect/bench_call_path [--pairs N]
#include <hs/hs.h>
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "core/foundation/fixed_paths.h"
#include "core/foundation/loadstore.h"
#include "core/rules/pd_database.h"
#include "core/rules/pd_format.h"
#include "crs_bench_calls.h"
#include "pack.h"
#include "zarn.h"

namespace {

int pairs = 9;

std::string temp_dir()
{
    return bench_temp_dir("bench_call_path");
}

std::string word_of(int i)
{
    return "tool" + std::to_string(i / 100) + "-opt" + std::to_string(i % 100);
}

// n rules, each once as a rules-file rule and once as a pd candidate: rule i fires for
// system() when a parameter holds its command word. With keyed, rule i belongs to group
// 1 + i % 4 (taken by its key only); otherwise to one group every key takes.
std::string synthetic_source(int n, bool keyed)
{
    std::ostringstream s;
    s << "functions:\n  - {name: system, letter: x, flags: 0x9}\n";
    s << "rules:\n";
    for (int i = 0; i < n; i++)
        s << "  - {id: " << 10000 + i << ", message: 'Command word " << word_of(i)
          << "', subject: {regex: 'x\\|'}, args: {regex: '" << word_of(i) << "(\\s|$)'}, functions: [system]}\n";
    s << "groups:\n";
    for (int g = 0; g < (keyed ? 4 : 1); g++) {
        s << "  - {id: " << (keyed ? g + 1 : 100) << ", name: g" << g << (keyed ? "" : ", always: true")
          << ", rules: [";
        bool first = true;
        for (int i = 0; i < n; i++)
            if (!keyed || i % 4 == g) {
                s << (first ? "" : ", ") << 10000 + i;
                first = false;
            }
        s << "]}\n";
    }
    int highs = (n + 99) / 100, lows = n < 100 ? n : 100;
    s << "pd_database:\n  signature: 1\n  bits: [";
    for (int h = 0; h < highs; h++)
        s << (h ? ", " : "") << "h" << h;
    for (int l = 0; l < lows; l++)
        s << ", l" << l;
    s << "]\n  initial_bits: [active, arg_not_excluded, script_not_excluded, not_read_only]\n  groups:\n";
    for (int g = 0; g < (keyed ? 4 : 1); g++)
        s << "    g" << g << ": {id: " << (keyed ? g + 1 : 100) << (keyed ? "" : ", always: true") << "}\n";
    s << "  databases:\n    words:\n";
    for (int i = 0; i < n; i++) {
        s << "      - {match: '" << word_of(i) << "(\\s|$)', bit: h" << i / 100 << ", flags: [singlematch]}\n";
        s << "      - {match: '" << word_of(i) << "(\\s|$)', bit: l" << i % 100 << ", flags: [singlematch]}\n";
    }
    s << "  records:\n    system:\n      params_database: words\n      candidates:\n";
    for (int i = 0; i < n; i++)
        s << "        - {id: " << 10000 + i << ", group: g" << (keyed ? i % 4 : 0) << ", message: 'Command word "
          << word_of(i) << "', when: [h" << i / 100 << ", l" << i % 100 << "]}\n";
    return s.str();
}

// The root of n rules (keyed or not) holding the pd database (pd) or the rules file.
std::string synthetic_root(int n, bool keyed, bool pd)
{
    std::string root = temp_dir() + "/n" + std::to_string(n) + (keyed ? "k" : "") + (pd ? "-pd" : "-rules");
    if (!std::filesystem::exists(root)) {
        packer::PackOptions o;
        o.outroot = root;
        o.only = {pd ? "pd" : "rules"};
        o.mmap = false;
        packer::write_pack(YAML::Load(synthetic_source(n, keyed)), o);
        FILE *f = fopen((root + ZARN_PATH_LOCK_FILE).c_str(), "w");
        if (!f)
            abort();
        fclose(f);
    }
    return root;
}

bool load(const std::string &root, bool pd)
{
    zarn_free_global_copy();
    zarn_set_root(root.c_str());
    return zarn_make_global_copy(nullptr) == 0 && database_version == (pd ? 1 : 0);
}

const uint8_t *found_record;
char found_info[3];

const uint8_t *system_record()
{
    found_record = nullptr;
    zarn_func_foreach([](const char *name, const void *value, int, int, const void *record) {
        if (!name || strcmp(name, "system") != 0)
            return;
        found_record = (const uint8_t *)record;
        if (record)
            zarn_pd_database_make_info(record, found_info);
        else if (value)
            memcpy(found_info, value, 3);
    });
    return found_record;
}

void set_call(const std::string &param)
{
    zarn_free_func_params_new();
    zarn_add_func_param_new(param.data(), param.size(), nullptr);
    static const char script[] = "/var/www/site/wp-admin/admin-ajax.php";
    zarn_set_cur_php_fname(script, nullptr, 1);
}

std::string ordinary_param()
{
    return "convert /var/www/site/wp-content/uploads/2026/12/photo.png -resize 200x200 /tmp/thumb.png";
}

std::string attack_param(int rule)
{
    return "/usr/local/bin/" + word_of(rule) + " --quiet /var/www/site";
}

double now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

double time_per_call(const std::function<void()> &f, long n)
{
    double t0 = now_ns();
    for (long i = 0; i < n; ++i)
        f();
    return (now_ns() - t0) / n;
}

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

std::string ns_text(double ns)
{
    char b[32];
    if (ns < 1e3)
        snprintf(b, sizeof b, "%.0f ns", ns);
    else if (ns < 1e6)
        snprintf(b, sizeof b, "%.2f us", ns / 1e3);
    else
        snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
    return b;
}

// Times a and b in pairs and prints the row: the median ratio with its min and max over the
// pairs, and each side's median time. A pair is 200 short blocks (about 50 us of A each),
// A and B in turn, and each side counts its fastest block: a block that the scheduler or
// another process interrupted is slower, never faster, so the minimum is the call's own cost
// and both sides of a pair are measured over the same stretch of time.
void row(const char *what, const char *goal, const std::function<void()> &a, const std::function<void()> &b)
{
    long n = 1;
    while (n < (1L << 24)) {
        double t0 = now_ns();
        for (long i = 0; i < n; ++i)
            a();
        if (now_ns() - t0 > 5e4)
            break;
        n *= 2;
    }
    std::vector<double> as, bs, ratios;
    for (int p = 0; p < pairs; ++p) {
        double ta = 1e300, tb = 1e300;
        for (int block = 0; block < 100; ++block) {
            if (block % 2 == 0) {
                ta = std::min(ta, time_per_call(a, n));
                tb = std::min(tb, time_per_call(b, n));
            } else {
                tb = std::min(tb, time_per_call(b, n));
                ta = std::min(ta, time_per_call(a, n));
            }
        }
        as.push_back(ta);
        bs.push_back(tb);
        ratios.push_back(ta / tb);
    }
    Spread r = spread(ratios), sa = spread(as), sb = spread(bs);
    printf("| %s | %s | %.2fx (min %.2fx, max %.2fx over %d pairs; %s / %s) |\n", what, goal, r.median, r.min, r.max,
           pairs, ns_text(sa.median).c_str(), ns_text(sb.median).c_str());
    fflush(stdout);
}

const int32_t kFourKeys[] = {1, 2, 3, 4};

// One hooked call through the call path, from an empty queue (both sides start the same).
void hooked(const uint8_t *record, const int32_t *keys, int32_t count)
{
    zarn_queue_buffer_init(0);
    zarn_call c{};
    c.func_name = "system";
    c.record = record;
    memcpy(c.info, found_info, 3);
    c.keys = keys;
    c.key_count = count;
    c.action = 1;
    check_result r;
    zarn_hooked_call(&c, &r);
    asm volatile("" : : "r"(r.verdict) : "memory");
}

// The same call, its keys asked one by one with the single-key check.
void one_by_one(const uint8_t *record, const int32_t *keys, int32_t count)
{
    zarn_queue_buffer_init(0);
    zarn_queue_buffer_add((unsigned char)found_info[0]);
    char *subject = const_cast<char *>(zarn_queue_buffer_string());
    uint64_t len = zarn_queue_buffer_string_len();
    check_result r;
    for (int32_t k = 0; k < count; ++k) {
        zarn_pd_database_check(&r, record, subject, len, 0, 0, keys[k]);
        if (r.verdict)
            break;
    }
    asm volatile("" : : "r"(r.verdict) : "memory");
}

// ---- match_rules against its bare scans ----

struct BareContext {
    uint64_t *bits;
    const char *text;
    uint64_t text_len;
};

uint32_t bare_bit_words;
uint32_t bare_first_confirm;

int bare_handler(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *context)
{
    BareContext *c = (BareContext *)context;
    uint32_t bit = id;
    if (id >= bare_first_confirm) {
        uint64_t slot = id - bare_first_confirm;
        if (slot >= pd_database_confirm_count)
            return 0;
        uint64_t off = load_u64(pd_database_map + load_u64(pd_database_map + PD_HDR_CONFIRM_TABLE_OFF) + slot * 8);
        if (!PD_OFF_VALID(off))
            return 0;
        const uint8_t *entry = pd_database_map + off;
        pcre_extra extra;
        memset(&extra, 0, sizeof extra);
        uint64_t study = load_u64(entry + PD_CONF_STUDY_OFF);
        if (PD_OFF_VALID(study)) {
            extra.flags = PCRE_EXTRA_STUDY_DATA;
            extra.study_data = (void *)(pd_database_map + study);
        }
        int ovector[30];
        if (pcre_exec((const pcre *)(entry + PD_CONF_PATTERN), PD_OFF_VALID(study) ? &extra : nullptr, c->text,
                      (int)c->text_len, 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30) < 1)
            return 0;
        bit = load_u32(entry + PD_CONF_BIT);
    }
    if (bit < bare_bit_words * 64)
        c->bits[bit / 64] |= 1ull << (bit % 64);
    return 0;
}

int bare_scan(uint64_t db_off, const char *text, uint64_t len, uint64_t *bits)
{
    BareContext c = {bits, text, len};
    return hs_scan((const hs_database_t *)(pd_database_map + db_off), text, (unsigned)len, 0, pd_database_scratch,
                   bare_handler, &c);
}

// The scans match_rules makes for the record's data, params, script, param0 and param1
// databases (the synthetic packs use no exclude or domain database).
uint64_t bare_scans(const uint8_t *record, const char *subject, uint64_t subject_len)
{
    uint64_t bits[PD_MAX_BIT_WORDS];
    memset(bits, 0, bare_bit_words * sizeof bits[0]);
    uint64_t flags = load_u64(record + PD_REC_FLAGS);
    uint64_t off;
    const char *param0 = param_buffers[0] + 8, *param1 = param_buffers[1] + 8;
    if ((flags & PD_FLAG_DATA) && PD_OFF_VALID(off = load_u64(record + PD_REC_DATA_DB_OFF)))
        bare_scan(off, subject, subject_len, bits);
    if ((flags & PD_FLAG_PARAMS) && param_count > 0 && PD_OFF_VALID(off = load_u64(record + PD_REC_PARAMS_DB_OFF)))
        for (int i = 0; i < 10 && i < (int)param_count; i++)
            if (bare_scan(off, param_buffers[i] + 8, param_lens[i], bits) != 0)
                break;
    if ((flags & PD_FLAG_SCRIPT) && cur_php_fname[0] && PD_OFF_VALID(off = load_u64(record + PD_REC_SCRIPT_DB_OFF)))
        bare_scan(off, cur_php_fname, strlen(cur_php_fname), bits);
    if ((flags & PD_FLAG_PARAM0) && param_count > 0 && PD_OFF_VALID(off = load_u64(record + PD_REC_PARAM0_DB_OFF)))
        bare_scan(off, param0, param_lens[0], bits);
    if ((flags & PD_FLAG_PARAM1) && param_count > 1 && PD_OFF_VALID(off = load_u64(record + PD_REC_PARAM1_DB_OFF)))
        bare_scan(off, param1, param_lens[1], bits);
    return bits[0];
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            pairs = atoi(argv[++i]);
            if (pairs < 1 || pairs > 1000) {
                fprintf(stderr, "bench_call_path: --pairs takes 1 to 1000\n");
                return 2;
            }
        } else {
            fprintf(stderr, "usage: bench_call_path [--pairs N]\n");
            return 2;
        }
    }
    printf("%d pairs per row: the median ratio A / B, its min and max, and each side's median time\n\n", pairs);
    printf("| Figure | Goal | Measured |\n|---|---|---|\n");

    const int32_t one_key[] = {1};
    const int32_t key_four[] = {4};
    // pd database, 1,000 rules in one group every key takes.
    if (!load(synthetic_root(1000, false, true), true) || !system_record()) {
        fprintf(stderr, "bench_call_path: the pd database did not load\n");
        return 1;
    }
    const uint8_t *rec = found_record;
    set_call(ordinary_param());
    row("zarn_hooked_call, pd, 1,000 rules, ordinary call: keys 1-4 / key 1", "within 1.3x",
        [&] { hooked(rec, kFourKeys, 4); }, [&] { hooked(rec, one_key, 1); });
    row("pd, 1,000 rules, ordinary call: keys 1-4 one by one / key 1", "-", [&] { one_by_one(rec, kFourKeys, 4); },
        [&] { one_by_one(rec, one_key, 1); });
    set_call(attack_param(999));
    row("zarn_hooked_call, pd, 1,000 rules, attack call: keys 1-4 / key 1", "within 1.3x",
        [&] { hooked(rec, kFourKeys, 4); }, [&] { hooked(rec, one_key, 1); });

    // pd database, 1,000 rules spread over the groups of keys 1 to 4; the attack's rule is
    // in the group of key 4, so the list finds it at its last key.
    if (!load(synthetic_root(1000, true, true), true) || !system_record()) {
        fprintf(stderr, "bench_call_path: the keyed pd database did not load\n");
        return 1;
    }
    rec = found_record;
    set_call(ordinary_param());
    row("zarn_hooked_call, pd, 1,000 keyed rules, ordinary call: keys 1-4 / key 1", "within 1.3x",
        [&] { hooked(rec, kFourKeys, 4); }, [&] { hooked(rec, one_key, 1); });
    set_call(attack_param(999));
    row("zarn_hooked_call, pd, 1,000 keyed rules, attack in key 4's group: keys 1-4 / key 4", "within 1.3x",
        [&] { hooked(rec, kFourKeys, 4); }, [&] { hooked(rec, key_four, 1); });
    row("pd, 1,000 keyed rules, attack in key 4's group: keys 1-4 one by one / key 4", "-",
        [&] { one_by_one(rec, kFourKeys, 4); }, [&] { one_by_one(rec, key_four, 1); });

    // Rules file, 25 rules in one group every key takes.
    if (!load(synthetic_root(25, false, false), false) || system_record() != nullptr) {
        fprintf(stderr, "bench_call_path: the rules file did not load\n");
        return 1;
    }
    set_call(ordinary_param());
    row("zarn_hooked_call, rules file, 25 rules, ordinary call: keys 1-4 / key 1", "-",
        [&] { hooked(nullptr, kFourKeys, 4); }, [&] { hooked(nullptr, one_key, 1); });

    // The example pack's rules file: four groups of a key each and one group every key takes.
    {
        std::string here = __FILE__;
        std::string source = here.substr(0, here.rfind("/bench/")) + "/examples/pack.yaml";
        std::string root = temp_dir() + "/example-rules";
        packer::PackOptions o;
        o.outroot = root;
        o.only = {"rules", "script-rules"};
        o.mmap = false;
        packer::write_pack(YAML::LoadFile(source), o);
        FILE *f = fopen((root + ZARN_PATH_LOCK_FILE).c_str(), "w");
        if (!f)
            abort();
        fclose(f);
        if (!load(root, false)) {
            fprintf(stderr, "bench_call_path: the example rules file did not load\n");
            return 1;
        }
        zarn_free_func_params_new();
        static const char command[] = "ls -l /var/www/site";
        zarn_add_func_param_new(command, sizeof command - 1, nullptr);
        static const char script[] = "/var/www/site/index.php";
        zarn_set_cur_php_fname(script, nullptr, 1);
        memcpy(found_info, "x01", 3);
        zarn_is_function_hooked("exec", found_info);
        auto by_hand = [](const int32_t *keys, int32_t count) {
            zarn_queue_buffer_init(0);
            zarn_queue_buffer_add((unsigned char)found_info[0]);
            char *subject = const_cast<char *>(zarn_queue_buffer_string());
            uint64_t len = zarn_queue_buffer_string_len();
            check_result r;
            for (int32_t k = 0; k < count; ++k) {
                zarn_check_chain(0, &r, 0, "exec", subject, len, 0, keys[k]);
                if (r.verdict)
                    break;
            }
            asm volatile("" : : "r"(r.verdict) : "memory");
        };
        auto through = [](const int32_t *keys, int32_t count) {
            zarn_queue_buffer_init(0);
            zarn_call c{};
            c.func_name = "exec";
            memcpy(c.info, found_info, 3);
            c.keys = keys;
            c.key_count = count;
            c.action = 1;
            check_result r;
            zarn_hooked_call(&c, &r);
            asm volatile("" : : "r"(r.verdict) : "memory");
        };
        row("zarn_hooked_call, example rules file, exec: keys 1-4 / key 1", "-", [&] { through(kFourKeys, 4); },
            [&] { through(one_key, 1); });
        row("example rules file, exec: keys 1-4 one by one / keys 1-4 through zarn_hooked_call", "-",
            [&] { by_hand(kFourKeys, 4); }, [&] { through(kFourKeys, 4); });
    }

    // match_rules against its bare scans.
    struct Scan {
        int n;
        bool attack;
        const char *what;
    };
    const Scan scans[] = {{10, false, "10 rules, ordinary"},
                          {10, true, "10 rules, attack"},
                          {1000, false, "1,000 rules, ordinary"},
                          {1000, true, "1,000 rules, attack"},
                          {10000, false, "10,000 rules, ordinary"}};
    for (const Scan &s : scans) {
        if (!load(synthetic_root(s.n, false, true), true) || !system_record()) {
            fprintf(stderr, "bench_call_path: the pd database of %d rules did not load\n", s.n);
            return 1;
        }
        rec = found_record;
        bare_bit_words = (uint32_t)load_i32(pd_database_map + PD_HDR_BIT_WORDS);
        bare_first_confirm = load_u32(pd_database_map + PD_HDR_FIRST_CONFIRM_ID);
        set_call(s.attack ? attack_param(s.n - 1) : ordinary_param());
        static char subject[] = "x|e|b|";
        std::string what = std::string("match_rules / bare hs_scan, ") + s.what;
        row(what.c_str(), "within 1.3x", [&] {
            uint64_t word = 0;
            const uint8_t *chosen = match_rules(rec, subject, 6, 0, 0, &word);
            asm volatile("" : : "r"(chosen), "r"(word) : "memory");
        },
            [&] {
                uint64_t word = bare_scans(rec, subject, 6);
                asm volatile("" : : "r"(word) : "memory");
            });
    }

    // The same on the pack converted from the OWASP Core Rule Set, when it is installed.
    crs::Conversion conversion;
    std::string why;
    const char *crs_dir = getenv("ZARN_BENCH_CRS_DIR");
    if (!crs::convert(crs_dir && *crs_dir ? crs_dir : crs::kDefaultRulesDir, conversion, &why)) {
        printf("| match_rules / bare hs_scan, Core Rule Set pack | within 1.3x | n/a (%s) |\n", why.c_str());
    } else {
        std::string root = temp_dir() + "/crs";
        packer::PackOptions o;
        o.outroot = root;
        o.only = {"pd"};
        o.mmap = false;
        packer::write_pack(conversion.source, o);
        FILE *f = fopen((root + ZARN_PATH_LOCK_FILE).c_str(), "w");
        if (!f)
            abort();
        fclose(f);
        if (!load(root, true)) {
            fprintf(stderr, "bench_call_path: the Core Rule Set pd database did not load\n");
            return 1;
        }
        bare_bit_words = (uint32_t)load_i32(pd_database_map + PD_HDR_BIT_WORDS);
        bare_first_confirm = load_u32(pd_database_map + PD_HDR_FIRST_CONFIRM_ID);
        for (const crs::BenchCall &c : crs::kBenchCalls) {
            found_record = nullptr;
            static std::string wanted;
            wanted = c.function;
            zarn_pd_database_func_foreach([](const char *name, const void *, int, int, const void *record) {
                if (name && wanted == name && !found_record)
                    found_record = (const uint8_t *)record;
            });
            rec = found_record;
            if (!rec)
                continue;
            zarn_free_func_params_new();
            for (const std::string &p : c.params)
                zarn_add_func_param_new(p.data(), p.size(), nullptr);
            static char subject[] = "x|e|b|";
            std::string what = std::string("match_rules / bare hs_scan, Core Rule Set pack, ") + c.name;
            row(what.c_str(), "within 1.3x", [&] {
                uint64_t word = 0;
                const uint8_t *chosen = match_rules(rec, subject, 6, 0, 0, &word);
                asm volatile("" : : "r"(chosen), "r"(word) : "memory");
            },
                [&] {
                    uint64_t word = bare_scans(rec, subject, 6);
                    asm volatile("" : : "r"(word) : "memory");
                });
        }
    }
    zarn_free_global_copy();
    zarn_free_func_params_new();
    zarn_set_root(nullptr);
    return 0;
}
