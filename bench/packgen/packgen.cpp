// zarn-packgen: writes a rule pack source of a chosen size that looks like a real signature
// pack, for measuring what zarn-pack costs as packs grow.
//
//   zarn-packgen RULES OUT.yaml [--seed N] [--only rules|pd] [--trace FILE [--calls N]]
//
// The pack hooks eight functions and spreads the rules over them in turn. Every rule has two
// or three regular expressions built from the vocabulary of PHP malware signatures (function
// names, shell commands, request variables, upload paths, encodings) around words of its own,
// so that no two rules share an expression:
//
//   - in the rules file: a subject pattern over the letter queue, an `args` pattern and an
//     `arg1` pattern over the parameters and, for a third of the rules, a `script` pattern;
//   - in the pd database: the parameter expressions go to the function's parameter database,
//     the script expression to its script database; each sets a bit of its own and the rule's
//     candidate asks for all of them. About one expression in five is a prefilter with a PCRE
//     confirmation, as patterns Hyperscan cannot take exactly are stored.
//
// A call keeps at most 4,096 bits, so one function's expressions take bits 16..4095 in turn;
// past 4,080 expressions per function (about 13,000 rules in all) bits are shared by several
// expressions, which changes what such a pack detects but not what it costs to build.
// `--trace` also writes a replay trace of calls that make chosen rules fire (see
// write_trace). `--only` leaves out the other section, to measure one file kind without the other's
// source. The same arguments always give the same file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return (size_t)(next() % n); }
    template <typename T, size_t N> const T &pick(const T (&a)[N]) { return a[below(N)]; }
};

struct Fn {
    const char *name;
    char letter;
};

// The hooked functions; each scans its parameters and the script name (flags 0x1 | 0x8 | 0x10).
const Fn kFunctions[] = {
    {"eval", 'e'},   {"assert", 'a'},  {"system", 'x'},           {"exec", 'y'},
    {"include", 'i'}, {"fopen", 'f'}, {"file_put_contents", 'p'}, {"move_uploaded_file", 'u'},
};
constexpr int kFnCount = sizeof kFunctions / sizeof kFunctions[0];
constexpr uint32_t kFirstBit = 16, kBitCount = 4096 - kFirstBit;

const char *const kPhpCalls[] = {"eval",         "assert",        "base64_decode", "gzinflate",   "gzuncompress",
                                 "str_rot13",    "system",        "exec",          "shell_exec",  "passthru",
                                 "popen",        "proc_open",     "create_function", "preg_replace", "file_put_contents",
                                 "fwrite",       "curl_exec",     "move_uploaded_file", "chmod",   "unserialize",
                                 "call_user_func", "array_map",   "hex2bin",       "strrev",      "pcntl_exec"};
const char *const kShell[] = {"wget",  "curl", "chmod\\s+\\+x", "nc\\s+-e", "bash\\s+-i", "python\\s+-c", "perl\\s+-e",
                              "uname\\s+-a", "id;", "whoami", "cat\\s+/etc/passwd", "rm\\s+-rf", "crontab", "busybox"};
const char *const kInputs[] = {"_GET", "_POST", "_REQUEST", "_COOKIE", "_SERVER", "_FILES"};
const char *const kPlaces[] = {"/tmp/", "/dev/shm/", "/var/tmp/", "wp-content/uploads/", "wp-includes/", "cache/",
                               "images/", "assets/"};
const char *const kExts[] = {"php", "phtml", "phar", "php5", "php7", "inc", "pht"};
const char *const kSyllables[] = {"ka", "zu", "mor", "tel", "vix", "shel", "ob", "fus", "cat", "ion", "dar", "qu",
                                  "lex", "nim", "rax", "po", "gen", "tor", "wa", "bel", "ix", "sy", "dro", "fen"};

// A word of the rule's own, such as a web shell's name or a marker its authors left.
std::string word(Rng &r, uint64_t serial)
{
    std::string w;
    int n = 2 + (int)r.below(3);
    for (int i = 0; i < n; i++)
        w += r.pick(kSyllables);
    // The serial in base 26 keeps every rule's words apart.
    do {
        w += (char)('a' + serial % 26);
        serial /= 26;
    } while (serial);
    return w;
}

// An expression with a text it matches, for traces that make the rule fire.
struct Expr {
    std::string re, sample;
};

// The shell commands' texts as a call would carry them.
std::string shell_sample(const std::string &re)
{
    std::string out;
    for (size_t i = 0; i < re.size(); i++) {
        if (re[i] == '\\' && i + 1 < re.size()) {
            char c = re[++i];
            out += c == 's' ? ' ' : c;
            if (c == 's' && i + 1 < re.size() && re[i + 1] == '+')
                i++;
        } else {
            out += re[i];
        }
    }
    return out;
}

// A parameter expression; the templates follow real signatures' shapes.
Expr param_expression(Rng &r, const std::string &w)
{
    std::string a = r.pick(kPhpCalls), b = r.pick(kPhpCalls), c = r.pick(kPhpCalls);
    switch (r.below(8)) {
    case 0:
        return {"\\b" + a + "\\s*\\(\\s*" + b + "\\s*\\(.{0,40}" + w, a + "(" + b + "(\"x\") . " + w};
    case 1: {
        std::string in = r.pick(kInputs);
        return {"(?:" + a + "|" + b + "|" + c + ")\\s*\\(\\s*\\$" + in + "\\[['\"]?" + w, b + "( $" + in + "['" + w};
    }
    case 2: {
        std::string sh = r.pick(kShell);
        return {sh + "[^\\n]{0,60}" + w, shell_sample(sh) + " /tmp/" + w};
    }
    case 3:
        return {w + "[A-Za-z0-9+/]{16,}={0,2}", w + "ZXZhbCgkX1BPU1RbJ2MnXSk7=="};
    case 4:
        return {"\\$" + w + "\\s*=\\s*['\"][a-z0-9_]{0,12}" + a, "$" + w + " = \"" + a};
    case 5: {
        std::string place = r.pick(kPlaces);
        return {"(?:\\.\\./){2,}" + place + w, "../../../" + place + w};
    }
    case 6:
        return {"<\\?php\\s+(?:@|\\$)" + w + "\\s*\\(", "<?php @" + w + "($x);"};
    default: {
        unsigned code = (unsigned)(20 + r.below(60));  // read as hexadecimal by the expression
        unsigned byte = (code / 10) * 16 + code % 10;
        return {w + "\\x" + std::to_string(code) + "[\\x00-\\x1f]{1,4}" + a, w + std::string(1, (char)byte) + "\x01" + a};
    }
    }
}

// A script name expression: where such a file lies and what it is called.
Expr script_expression(Rng &r, const std::string &w)
{
    std::string p1 = r.pick(kPlaces), p2 = r.pick(kPlaces), e1 = r.pick(kExts), e2 = r.pick(kExts);
    switch (r.below(3)) {
    case 0:
        return {"/" + p1 + "(?:[^/]+/)*" + w + "[^/]*\\.(?:" + e1 + "|" + e2 + ")$", "/" + p1 + "2026/" + w + "x." + e2};
    case 1:
        return {"/" + w + "[0-9]{0,4}\\." + e1 + "$", "/var/www/site/" + w + "12." + e1};
    default:
        return {"/(?:" + p1 + "|" + p2 + ")" + w, "/var/www/site/" + p2 + w + "/index.php"};
    }
}

// The letter queue pattern: the function's own call, with one of a few calls before it.
std::string subject_expression(Rng &r, char letter)
{
    static const char kBefore[] = {'b', 'g', 'f', 'p', 'e'};
    std::string s(1, letter);
    s += "\\|(?:[a-z]\\|){0," + std::to_string(r.below(4)) + "}";
    s += kBefore[r.below(sizeof kBefore)];
    s += "\\|";
    return s;
}

// A single-quoted YAML scalar.
std::string q(const std::string &s)
{
    std::string o = "'";
    for (char c : s) {
        if (c == '\'')
            o += "''";
        else
            o += c;
    }
    return o + "'";
}

struct GenRule {
    uint64_t id;
    int fn;
    std::string subject;
    std::vector<Expr> params;  // two expressions over the parameters
    Expr script;               // empty for two-expression rules
    std::vector<bool> confirmed;      // by expression: params..., script
};

}  // namespace

namespace {

void write_rules(FILE *out, const std::vector<GenRule> &rules)
{
    fputs("rules:\n", out);
    for (const GenRule &g : rules) {
        fprintf(out, "  - id: %llu\n    message: %s\n    subject: {regex: %s}\n    args: {regex: %s}\n",
                (unsigned long long)g.id, q("Signature " + std::to_string(g.id) + " in " + kFunctions[g.fn].name).c_str(),
                q(g.subject).c_str(), q(g.params[0].re).c_str());
        fprintf(out, "    arg1: {regex: %s}\n", q(g.params[1].re).c_str());
        if (!g.script.re.empty())
            fprintf(out, "    script: {regex: %s}\n", q(g.script.re).c_str());
        fprintf(out, "    functions: [%s]\n    level: %d\n", kFunctions[g.fn].name, (int)(g.id % 4));
    }
    fputs("groups:\n  - {id: 100, name: signatures, always: true, rules: [", out);
    for (size_t i = 0; i < rules.size(); i++)
        fprintf(out, "%s%llu", i ? ", " : "", (unsigned long long)rules[i].id);
    fputs("]}\n", out);

}

void write_pd(FILE *out, const std::vector<GenRule> &rules)
{
    // The pd database: per function a parameter database and a script database.
    fputs("pd_database:\n  signature: 2026122101\n  bit_words: 64\n"
          "  initial_bits: [active, arg_not_excluded, script_not_excluded, not_read_only]\n"
          "  groups:\n    signatures: {id: 100, always: true}\n  databases:\n",
          out);
    std::vector<std::vector<uint32_t>> rule_bits(rules.size());
    uint32_t next_bit[kFnCount] = {};
    auto take_bit = [&](int fn) { return kFirstBit + (next_bit[fn]++ % kBitCount); };
    auto pattern = [&](const std::string &expr, uint32_t bit, bool confirm) {
        if (!confirm) {
            fprintf(out, "      - {match: %s, bit: %u, flags: [dotall, singlematch]}\n", q(expr).c_str(), bit);
            return;
        }
        // A prefilter: Hyperscan finds candidates, PCRE decides, anywhere in the text.
        fprintf(out, "      - {match: %s, bit: %u, flags: [dotall, singlematch, prefilter], confirm: %s, "
                     "confirm_options: [dotall]}\n",
                q(expr).c_str(), bit, q("[\\s\\S]*?(?:" + expr + ")").c_str());
    };
    for (int fn = 0; fn < kFnCount; fn++) {
        fprintf(out, "    %s_params:\n", kFunctions[fn].name);
        for (size_t i = (size_t)fn; i < rules.size(); i += kFnCount)
            for (int k = 0; k < 2; k++) {
                uint32_t b = take_bit(fn);
                rule_bits[i].push_back(b);
                pattern(rules[i].params[(size_t)k].re, b, rules[i].confirmed[(size_t)k]);
            }
        bool any_script = false;
        for (size_t i = (size_t)fn; i < rules.size(); i += kFnCount) {
            if (rules[i].script.re.empty())
                continue;
            if (!any_script)
                fprintf(out, "    %s_script:\n", kFunctions[fn].name);
            any_script = true;
            uint32_t b = take_bit(fn);
            rule_bits[i].push_back(b);
            pattern(rules[i].script.re, b, rules[i].confirmed[2]);
        }
        if (!any_script)
            fprintf(out, "    %s_script:\n      - {match: '/nothing-here-[0-9a-f]{32}\\.php$', bit: %u}\n",
                    kFunctions[fn].name, take_bit(fn));
    }
    fputs("  records:\n", out);
    for (int fn = 0; fn < kFnCount; fn++) {
        fprintf(out, "    %s:\n      params_database: %s_params\n      script_database: %s_script\n      candidates:\n",
                kFunctions[fn].name, kFunctions[fn].name, kFunctions[fn].name);
        for (size_t i = (size_t)fn; i < rules.size(); i += kFnCount) {
            fprintf(out, "        - {id: %llu, group: signatures, level: %d, message: %s, when: [",
                    (unsigned long long)rules[i].id, (int)(rules[i].id % 4),
                    q("Signature " + std::to_string(rules[i].id)).c_str());
            for (size_t k = 0; k < rule_bits[i].size(); k++)
                fprintf(out, "%s%u", k ? ", " : "", rule_bits[i][k]);
            fputs("]}\n", out);
        }
    }
}

// A JSON string.
std::string js(const std::string &s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            o += (char)c;
        }
    }
    return o + "\"";
}

// A replay trace with one request and one call per chosen rule, made so that the rule fires
// (its parameters carry both parameter samples, the script name matches its script
// expression), and beside it the rule ids expected, one line per call.
bool write_trace(const std::string &path, const std::vector<GenRule> &rules, size_t calls)
{
    FILE *t = fopen(path.c_str(), "w");
    FILE *e = fopen((path + ".expected").c_str(), "w");
    if (!t || !e) {
        if (t)
            fclose(t);
        if (e)
            fclose(e);
        return false;
    }
    size_t step = std::max<size_t>(1, rules.size() / std::max<size_t>(calls, 1));
    step += step % 2 == 0 ? 1 : 0;  // odd, so that the calls reach every function
    for (size_t i = 0; i < rules.size(); i += step) {
        const GenRule &g = rules[i];
        std::string script = g.script.re.empty() ? "/var/www/site/index.php" : g.script.sample;
        fprintf(t, "{\"kind\":\"request\",\"script\":%s,\"server\":{\"REQUEST_URI\":\"/\"}}\n", js(script).c_str());
        fprintf(t, "{\"kind\":\"call\",\"function\":\"%s\",\"params\":[%s,%s]}\n", kFunctions[g.fn].name,
                js(g.params[0].sample).c_str(), js(g.params[1].sample).c_str());
        fprintf(e, "%llu\n", (unsigned long long)g.id);
    }
    bool ok = !ferror(t) && !ferror(e);
    ok = (fclose(t) == 0) & ok;
    ok = (fclose(e) == 0) & ok;
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *usage = "usage: zarn-packgen RULES OUT.yaml [--seed N] [--only rules|pd] [--trace FILE [--calls N]]\n";
    if (argc < 3) {
        fputs(usage, stderr);
        return 2;
    }
    char *end = nullptr;
    unsigned long long count = strtoull(argv[1], &end, 10);
    if (!end || *end || count == 0 || count > 10000000) {
        fprintf(stderr, "zarn-packgen: RULES must be a number from 1 to 10000000\n");
        return 2;
    }
    Rng rng{2026122101};
    bool want_rules = true, want_pd = true;
    std::string trace;
    size_t calls = 100;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) {
            fputs(usage, stderr);
            return 2;
        }
        if (strcmp(argv[i], "--seed") == 0) {
            rng.s = strtoull(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--trace") == 0) {
            trace = argv[i + 1];
        } else if (strcmp(argv[i], "--calls") == 0) {
            calls = strtoull(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--only") == 0 && strcmp(argv[i + 1], "rules") == 0) {
            want_pd = false;
        } else if (strcmp(argv[i], "--only") == 0 && strcmp(argv[i + 1], "pd") == 0) {
            want_rules = false;
        } else {
            fputs(usage, stderr);
            return 2;
        }
    }
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        fprintf(stderr, "zarn-packgen: cannot write %s\n", argv[2]);
        return 1;
    }

    std::vector<GenRule> rules;
    rules.reserve(count);
    for (uint64_t i = 0; i < count; i++) {
        GenRule g;
        g.id = 200000 + i;
        g.fn = (int)(i % kFnCount);
        g.subject = subject_expression(rng, kFunctions[g.fn].letter);
        for (int k = 0; k < 2; k++)
            g.params.push_back(param_expression(rng, word(rng, 2 * i + (uint64_t)k)));
        if (rng.below(3) == 0)
            g.script = script_expression(rng, word(rng, i));
        for (int k = 0; k < 3; k++)
            g.confirmed.push_back(rng.below(5) == 0);
        rules.push_back(std::move(g));
    }

    fprintf(out, "# Made by zarn-packgen: %llu rules over %d functions.\nsignature: 2026122101\nfunctions:\n", count,
            kFnCount);
    for (const Fn &f : kFunctions)
        fprintf(out, "  - {name: %s, letter: %c, flags: 0x19}\n", f.name, f.letter);

    if (want_rules)
        write_rules(out, rules);
    if (want_pd)
        write_pd(out, rules);
    if (fclose(out) != 0) {
        fprintf(stderr, "zarn-packgen: cannot write %s\n", argv[2]);
        return 1;
    }
    if (!trace.empty() && !write_trace(trace, rules, calls)) {
        fprintf(stderr, "zarn-packgen: cannot write %s\n", trace.c_str());
        return 1;
    }
    return 0;
}
