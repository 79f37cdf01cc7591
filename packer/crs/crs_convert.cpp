// The Core Rule Set converter (see crs_convert.h).
#include "crs_convert.h"

#include <hs/hs.h>
#include <pcre.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/detect/transform.h"

namespace crs {
namespace {

// The kinds of hooked function a rule can judge. A rule file gives its rules a kind; a rule
// on upload file names judges uploads whatever its file.
enum Kind { kInclusion, kRce, kPhp, kUpload, kKinds };
const char *const kKindNames[kKinds] = {"inclusion", "rce", "php", "upload"};

struct RuleFile {
    const char *prefix;  // the file name starts with it; the rest differs between releases
    Kind kind;
};
const RuleFile kFiles[] = {
    {"REQUEST-930-", kInclusion},
    {"REQUEST-931-", kInclusion},
    {"REQUEST-932-", kRce},
    {"REQUEST-933-", kPhp},
};

// A hooked function, its letter and the parameter that carries the value an attack controls
// (the path, the command, the code).
struct HookedFunction {
    const char *name;
    char letter;
    Kind kind;
    int value_param;
};
const HookedFunction kFunctions[] = {
    {"system", 'x', kRce, 0},
    {"exec", 'o', kRce, 0},
    {"passthru", 'p', kRce, 0},
    {"shell_exec", 'q', kRce, 0},
    {"popen", 'n', kRce, 0},
    {"proc_open", 'k', kRce, 0},
    {"eval", 'e', kPhp, 0},
    {"assert", 'a', kPhp, 0},
    {"create_function", 'c', kPhp, 1},
    {"include", 'i', kInclusion, 0},
    {"include_once", 'j', kInclusion, 0},
    {"require", 'r', kInclusion, 0},
    {"require_once", 's', kInclusion, 0},
    {"fopen", 'f', kInclusion, 0},
    {"file_get_contents", 'g', kInclusion, 0},
    {"move_uploaded_file", 'u', kUpload, 1},
};

// The texts of a call a condition is scanned over.
enum Source { kValue, kScript, kSources };
const char *const kSourceNames[kSources] = {"value", "script"};

// ---- Reading the rule files ------------------------------------------------------------

struct Directive {
    std::vector<std::string> words;
    int line = 0;  // where it starts, from 1
};

// Joins continued lines and splits each directive into words: a word is a double-quoted
// text (\" stands for a quote, every other backslash stays, as the web server's configuration
// reader does it) or a run of characters other than white space.
std::vector<Directive> read_directives(const std::string &path)
{
    std::ifstream in(path);
    std::vector<Directive> out;
    std::string line, joined;
    int line_no = 0, start = 0;
    auto flush = [&] {
        Directive d;
        d.line = start;
        size_t i = 0;
        while (i < joined.size()) {
            while (i < joined.size() && isspace((unsigned char)joined[i]))
                i++;
            if (i >= joined.size())
                break;
            std::string word;
            if (joined[i] == '"') {
                i++;
                while (i < joined.size() && joined[i] != '"') {
                    if (joined[i] == '\\' && i + 1 < joined.size() && joined[i + 1] == '"')
                        i++;
                    word += joined[i++];
                }
                i++;
            } else {
                while (i < joined.size() && !isspace((unsigned char)joined[i]))
                    word += joined[i++];
            }
            d.words.push_back(word);
        }
        if (!d.words.empty())
            out.push_back(d);
        joined.clear();
    };
    while (std::getline(in, line)) {
        line_no++;
        size_t first = line.find_first_not_of(" \t");
        if (joined.empty() && (first == std::string::npos || line[first] == '#'))
            continue;
        if (joined.empty())
            start = line_no;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            joined += line;
            continue;
        }
        joined += line;
        flush();
    }
    if (!joined.empty())
        flush();
    return out;
}

// The actions of a rule, in order: (name, value), split at commas outside quotes.
std::vector<std::pair<std::string, std::string>> parse_actions(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::string item;
    bool quoted = false;
    auto add = [&] {
        size_t b = item.find_first_not_of(" \t");
        size_t e = item.find_last_not_of(" \t");
        if (b == std::string::npos) {
            item.clear();
            return;
        }
        item = item.substr(b, e - b + 1);
        size_t colon = item.find(':');
        std::string name = item.substr(0, colon), value;
        if (colon != std::string::npos) {
            value = item.substr(colon + 1);
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
                value = value.substr(1, value.size() - 2);
        }
        out.emplace_back(name, value);
        item.clear();
    };
    for (char c : text) {
        if (c == '\'')
            quoted = !quoted;
        if (c == ',' && !quoted)
            add();
        else
            item += c;
    }
    add();
    return out;
}

std::string action(const std::vector<std::pair<std::string, std::string>> &actions, const std::string &name)
{
    for (const auto &[n, v] : actions)
        if (n == name)
            return v;
    return "";
}

bool has_action(const std::vector<std::pair<std::string, std::string>> &actions, const std::string &name)
{
    for (const auto &a : actions)
        if (a.first == name)
            return true;
    return false;
}

// ---- Operators --------------------------------------------------------------------------

bool hs_takes(const std::string &expr, unsigned flags)
{
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile(expr.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
        hs_free_compile_error(err);
        return false;
    }
    hs_free_database(db);
    return true;
}

bool pcre_takes(const std::string &expr, int options, std::string *why)
{
    const char *err = nullptr;
    int off = 0;
    pcre *re = pcre_compile(expr.c_str(), options, &err, &off, nullptr);
    if (!re) {
        *why = std::string(err ? err : "error") + " at offset " + std::to_string(off);
        return false;
    }
    pcre_free(re);
    return true;
}

// A literal text as an expression both engines read alike.
std::string literal(const std::string &text)
{
    std::string out;
    char hex[8];
    for (unsigned char c : text) {
        if (isalnum(c)) {
            out += (char)c;
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::vector<std::string> phrases_of_file(const std::string &path, bool *ok)
{
    std::ifstream in(path);
    *ok = (bool)in;
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#')
            continue;
        size_t e = line.find_last_not_of(" \t\r");
        out.push_back(line.substr(b, e - b + 1));
    }
    return out;
}

// The expression with every '$' outside a class as "\z". Hyperscan lets '$' match before a
// final newline too, while the rule set's engine compiles with dollar_endonly, where '$'
// means exactly the end of the text: "\z" in both engines.
std::string dollar_endonly(const std::string &expr)
{
    std::string out;
    for (size_t i = 0; i < expr.size(); i++) {
        char c = expr[i];
        if (c == '\\' && i + 1 < expr.size()) {
            out += c;
            out += expr[++i];
        } else if (c == '[') {
            size_t j = i + 1;
            if (j < expr.size() && expr[j] == '^')
                j++;
            if (j < expr.size() && expr[j] == ']')
                j++;
            for (; j < expr.size() && expr[j] != ']'; j++)
                if (expr[j] == '\\')
                    j++;
            out += expr.substr(i, j - i + 1);
            i = j;
        } else if (c == '$') {
            out += "\\z";
        } else {
            out += c;
        }
    }
    return out;
}

struct Counts {
    int exact = 0, prefiltered = 0, phrases = 0, split = 0;
};

// ---- Splitting an alternation ------------------------------------------------------------
//
// Hyperscan refuses some of the rule set's expressions whole ("Pattern is too large"): long
// alternations of command and function names. A match of P(?:A|B)S somewhere is a match of
// PAS or of PBS, so such an expression can be scanned exactly as several smaller ones that
// set the same bit, instead of in prefilter mode with PCRE confirming every candidate. That
// holds for a group that is not repeated, not inside a repeated group and not inside a
// lookaround, in an expression without back-references (whose group numbers would move).

struct Group {
    size_t open = 0, body = 0, close = 0;  // '(' , first byte of its body, ')'
    std::vector<size_t> bars;              // its top-level '|'
    bool splittable = true;                // neither it nor a group around it is repeated or a lookaround
    bool inline_flags = false;             // holds a (?i)-like switch, which reaches into later alternatives
};

// The groups of expr, with the whole expression as group 0 (open = body = 0, close = size).
// False when expr has a back-reference or does not parse as balanced.
bool groups_of(const std::string &expr, std::vector<Group> &out)
{
    out.clear();
    out.push_back({0, 0, expr.size(), {}, true});
    std::vector<size_t> stack = {0};
    for (size_t i = 0; i < expr.size(); i++) {
        char c = expr[i];
        if (c == '\\') {
            if (i + 1 < expr.size() && ((expr[i + 1] >= '1' && expr[i + 1] <= '9') || expr[i + 1] == 'k' ||
                                       expr[i + 1] == 'g'))
                return false;
            i++;
        } else if (c == '[') {
            // A class: ']' right after '[' or '[^' is a member; escapes inside are skipped.
            size_t j = i + 1;
            if (j < expr.size() && expr[j] == '^')
                j++;
            if (j < expr.size() && expr[j] == ']')
                j++;
            for (; j < expr.size() && expr[j] != ']'; j++)
                if (expr[j] == '\\')
                    j++;
            if (j >= expr.size())
                return false;
            i = j;
        } else if (c == '(') {
            Group g;
            g.open = i;
            g.body = i + 1;
            if (expr.compare(i, 3, "(?P") == 0 && i + 3 < expr.size() && expr[i + 3] == '=')
                return false;
            bool look = expr.compare(i, 3, "(?=") == 0 || expr.compare(i, 3, "(?!") == 0 ||
                        expr.compare(i, 4, "(?<=") == 0 || expr.compare(i, 4, "(?<!") == 0;
            if (expr.compare(i, 2, "(?") == 0) {
                // The body starts after the group's kind: ?: ?= ?! ?<= ?<! ?> or flags ?i: .
                size_t j = i + 2;
                while (j < expr.size() && expr[j] != ':' && expr[j] != ')' && expr[j] != '=' && expr[j] != '!' &&
                       expr[j] != '>')
                    j++;
                if (j >= expr.size())
                    return false;
                if (expr[j] == ')') {  // (?i) alone: no group, but it binds the alternatives after it
                    out[stack.back()].inline_flags = true;
                    i = j;
                    continue;
                }
                g.body = j + 1;
            }
            g.splittable = !look && out[stack.back()].splittable;
            out.push_back(g);
            stack.push_back(out.size() - 1);
        } else if (c == ')') {
            if (stack.size() < 2)
                return false;
            Group &g = out[stack.back()];
            g.close = i;
            size_t k = i + 1;
            if (k < expr.size() && (expr[k] == '*' || expr[k] == '+' || expr[k] == '?' || expr[k] == '{'))
                g.splittable = false;
            stack.pop_back();
        } else if (c == '|') {
            out[stack.back()].bars.push_back(i);
        }
    }
    if (stack.size() != 1)
        return false;
    // A group inside a repeated one may not be split either.
    for (size_t i = 1; i < out.size(); i++)
        for (size_t j = 1; j < out.size(); j++)
            if (!out[j].splittable && out[j].open < out[i].open && out[i].close < out[j].close)
                out[i].splittable = false;
    return true;
}

// expr as expressions Hyperscan takes exactly whose matches together are expr's, or false
// (pieces untouched) when no split within the budget gets there.
bool split_alternation(const std::string &expr, unsigned hs_flags, int depth, std::vector<std::string> &pieces)
{
    if (hs_takes(expr, hs_flags)) {
        pieces.push_back(expr);
        return true;
    }
    std::vector<Group> groups;
    if (depth == 0 || !groups_of(expr, groups))
        return false;
    // The splittable group with the most alternatives.
    const Group *best = nullptr;
    for (const Group &g : groups)
        if (g.splittable && !g.inline_flags && !g.bars.empty() && (!best || g.bars.size() > best->bars.size()))
            best = &g;
    if (!best)
        return false;
    std::vector<std::string> alts;
    size_t from = best->body;
    for (size_t bar : best->bars) {
        alts.push_back(expr.substr(from, bar - from));
        from = bar + 1;
    }
    alts.push_back(expr.substr(from, best->close - from));
    const std::string pre = expr.substr(0, best->body), post = expr.substr(best->close);
    size_t half = alts.size() / 2;
    std::vector<std::string> mine;
    for (int part = 0; part < 2; part++) {
        std::string body;
        for (size_t k = part ? half : 0; k < (part ? alts.size() : half); k++)
            body += (body.empty() && k == (part ? half : 0) ? "" : "|") + alts[k];
        // A whole-expression split keeps the alternatives' own anchoring: each half is
        // grouped so that "^a|b" does not become "^(a" and "b)".
        std::string piece = best->open == 0 && best->body == 0 ? "(?:" + body + ")" : pre + body + post;
        if (!split_alternation(piece, hs_flags, depth - 1, mine))
            return false;
    }
    pieces.insert(pieces.end(), mine.begin(), mine.end());
    return true;
}

// The Hyperscan patterns (without their bit) of one regular expression, or false with *why.
}  // namespace

bool split_for_hyperscan(const std::string &expr, unsigned hs_flags, std::vector<std::string> &pieces)
{
    pieces.clear();
    if (split_alternation(expr, hs_flags, 8, pieces) && pieces.size() <= 64)
        return true;
    pieces.clear();
    return false;
}

namespace {

bool regex_patterns(const std::string &expr, bool caseless, YAML::Node &patterns, Counts &counts, std::string *why)
{
    // The rule set's engine compiles with dotall and dollar_endonly.
    int pcre_options = PCRE_DOTALL | PCRE_DOLLAR_ENDONLY | (caseless ? PCRE_CASELESS : 0);
    if (!pcre_takes(expr, pcre_options, why)) {
        *why = "PCRE refuses the expression: " + *why;
        return false;
    }
    unsigned hs_flags = HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH | (caseless ? HS_FLAG_CASELESS : 0);
    YAML::Node p;
    p["match"] = expr;
    p["flags"].push_back("dotall");
    p["flags"].push_back("singlematch");
    if (caseless)
        p["flags"].push_back("caseless");
    std::vector<std::string> pieces;
    const std::string hs_expr = dollar_endonly(expr);
    if (hs_takes(hs_expr, hs_flags)) {
        p["match"] = hs_expr;
        counts.exact++;
    } else if (split_for_hyperscan(hs_expr, hs_flags, pieces)) {
        for (const std::string &piece : pieces) {
            YAML::Node q = YAML::Clone(p);
            q["match"] = piece;
            patterns.push_back(q);
        }
        counts.exact++;
        counts.split++;
        return true;
    } else if (hs_takes(expr, hs_flags | HS_FLAG_PREFILTER)) {
        // The confirmation runs anchored at the start of the scanned text, so it looks for
        // the expression anywhere in it.
        p["flags"].push_back("prefilter");
        p["confirm"] = "[\\s\\S]*?(?:" + expr + ")";
        p["confirm_options"].push_back("dotall");
        p["confirm_options"].push_back("dollar_endonly");
        if (caseless)
            p["confirm_options"].push_back("caseless");
        if (!pcre_takes(p["confirm"].as<std::string>(), pcre_options, why)) {
            *why = "PCRE refuses the confirmation: " + *why;
            return false;
        }
        counts.prefiltered++;
    } else {
        *why = "Hyperscan refuses the expression, also in prefilter mode";
        return false;
    }
    patterns.push_back(p);
    return true;
}

// The patterns of one operator. @pm and @pmFromFile phrases match without regard to case, as
// the rule set's engine matches them; the other operators keep case unless caseless.
bool operator_patterns(const std::string &op, bool caseless, const std::string &rules_dir, YAML::Node &patterns,
                       Counts &counts, std::string *why)
{
    if (!op.empty() && op[0] == '!') {
        *why = "negated operator " + op.substr(0, op.find(' '));
        return false;
    }
    std::string name = "@rx", arg = op;
    if (!op.empty() && op[0] == '@') {
        size_t sp = op.find(' ');
        name = op.substr(0, sp);
        arg = sp == std::string::npos ? "" : op.substr(sp + 1);
    }
    if (arg.find("%{") != std::string::npos) {
        *why = "operator " + name + " names a value of the request (" + arg + ")";
        return false;
    }
    if (name == "@rx")
        return regex_patterns(arg, caseless, patterns, counts, why);
    if (name == "@pm" || name == "@pmFromFile" || name == "@pmf") {
        std::vector<std::string> list;
        std::stringstream ss(arg);
        std::string word;
        while (ss >> word) {
            if (name == "@pm") {
                list.push_back(word);
                continue;
            }
            bool ok = false;
            auto more = phrases_of_file(rules_dir + "/" + word, &ok);
            if (!ok) {
                *why = "phrase file " + word + " is not there";
                return false;
            }
            list.insert(list.end(), more.begin(), more.end());
        }
        std::set<std::string> seen;
        for (const std::string &phrase : list) {
            if (!seen.insert(phrase).second)
                continue;
            YAML::Node p;
            p["match"] = literal(phrase);
            p["flags"].push_back("caseless");
            p["flags"].push_back("singlematch");
            patterns.push_back(p);
            counts.phrases++;
        }
        if (seen.empty()) {
            *why = "operator " + name + " has no phrase";
            return false;
        }
        return true;
    }
    // Literal comparisons, as expressions over the whole value.
    std::string lit = literal(arg);
    if (name == "@contains")
        return regex_patterns(lit, caseless, patterns, counts, why);
    if (name == "@beginsWith")
        return regex_patterns("^" + lit, caseless, patterns, counts, why);
    if (name == "@endsWith")
        return regex_patterns(lit + "$", caseless, patterns, counts, why);
    if (name == "@streq")
        return regex_patterns("^" + lit + "$", caseless, patterns, counts, why);
    *why = "operator " + name + " is not converted";
    return false;
}

// ---- Variables --------------------------------------------------------------------------

struct Targets {
    bool value = false;   // request values: parameters, cookies, headers, bodies
    bool script = false;  // the request's file name
    bool upload = false;  // the file names of uploads
    std::string other;    // the first variable that is none of these
};

bool upload_header(const std::string &v)
{
    static const char *const kNames[] = {"REQUEST_HEADERS:X-Filename", "REQUEST_HEADERS:X_Filename",
                                         "REQUEST_HEADERS:X.Filename", "REQUEST_HEADERS:X-File-Name"};
    for (const char *n : kNames)
        if (v == n)
            return true;
    return false;
}

Targets targets_of(const std::string &variables)
{
    Targets t;
    std::stringstream ss(variables);
    std::string v;
    while (std::getline(ss, v, '|')) {
        if (v.empty() || v[0] == '!' || v[0] == '&')
            continue;  // exclusions and counts
        std::string name = v.substr(0, v.find(':'));
        if (name == "FILES" || name == "FILES_NAMES" || upload_header(v))
            t.upload = true;
        else if (name.rfind("ARGS", 0) == 0 || name.rfind("REQUEST_COOKIES", 0) == 0 || name == "XML" ||
                 name == "REQUEST_HEADERS" || name == "REQUEST_BODY" || name == "QUERY_STRING" ||
                 name == "REQUEST_LINE" || name == "REQUEST_URI_RAW")
            t.value = true;
        else if (name == "REQUEST_FILENAME" || name == "REQUEST_BASENAME" || name == "REQUEST_URI")
            t.script = true;
        else if (t.other.empty())
            t.other = v;
    }
    return t;
}

// ---- Rules ------------------------------------------------------------------------------

// One condition of a rule: its own operator or a chained rule's.
struct Condition {
    std::string variables;
    std::string op;
    std::vector<std::string> transforms;  // after the last t:none, in order
    std::vector<std::string> setvars;     // its setvar actions' texts
    int line = 0;
};

struct Rule {
    std::string id, message, file;
    Kind kind = kInclusion;
    int paranoia = 1;
    std::vector<Condition> conditions;  // the rule's own first
};

Condition condition_of(const Directive &d, const std::vector<std::pair<std::string, std::string>> &actions)
{
    Condition c;
    c.variables = d.words[1];
    c.op = d.words[2];
    c.line = d.line;
    for (const auto &[n, v] : actions) {
        if (n == "setvar")
            c.setvars.push_back(v);
        if (n != "t")
            continue;
        if (v == "none")
            c.transforms.clear();
        else
            c.transforms.push_back(v);
    }
    return c;
}

// The paranoia level a "TX:..._PARANOIA_LEVEL @lt N" switch opens, or 0 when d is not one.
int paranoia_switch(const Directive &d)
{
    if (d.words.size() < 3)
        return 0;
    const std::string &v = d.words[1];
    if (v != "TX:EXECUTING_PARANOIA_LEVEL" && v != "TX:DETECTION_PARANOIA_LEVEL" && v != "TX:PARANOIA_LEVEL")
        return 0;
    if (d.words[2].rfind("@lt ", 0) != 0)
        return 0;
    int n = atoi(d.words[2].c_str() + 4);
    return n >= 1 && n <= 4 ? n : 0;
}

// The rules of one file, with their chained conditions and paranoia levels.
std::vector<Rule> rules_of_file(const std::string &path, Kind kind, std::string *version)
{
    std::vector<Rule> out;
    int paranoia = 1;
    bool in_chain = false;
    for (const Directive &d : read_directives(path)) {
        if (d.words[0] != "SecRule" || d.words.size() < 3)
            continue;
        auto actions = parse_actions(d.words.size() >= 4 ? d.words[3] : "");
        if (in_chain && !out.empty()) {
            out.back().conditions.push_back(condition_of(d, actions));
            in_chain = has_action(actions, "chain");
            continue;
        }
        in_chain = false;
        if (int pl = paranoia_switch(d)) {
            paranoia = pl;
            continue;
        }
        std::string id = action(actions, "id");
        if (id.empty())
            continue;
        if (version->empty()) {
            std::string ver = action(actions, "ver");
            if (ver.rfind("OWASP_CRS/", 0) == 0)
                *version = ver.substr(10);
        }
        Rule r;
        r.id = id;
        r.message = action(actions, "msg");
        r.file = std::filesystem::path(path).filename().string();
        r.kind = kind;
        r.paranoia = paranoia;
        for (const auto &[n, v] : actions)
            if (n == "tag" && v.rfind("paranoia-level/", 0) == 0) {
                int pl = atoi(v.c_str() + 15);
                if (pl >= 1 && pl <= 4)
                    r.paranoia = pl;
            }
        r.conditions.push_back(condition_of(d, actions));
        in_chain = has_action(actions, "chain");
        out.push_back(r);
    }
    return out;
}

bool same_value(const std::string &variables)
{
    return variables == "MATCHED_VAR" || variables == "MATCHED_VARS";
}

std::string join(const std::vector<std::string> &v, const char *sep)
{
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

// ---- The pack source --------------------------------------------------------------------

// The pd database under construction: databases by name, candidates by kind.
struct Builder {
    std::map<std::string, YAML::Node> databases;
    // Per kind and source: the transformation chains scanned, each with its database.
    std::map<std::string, std::string> chain_database[kKinds][kSources];
    YAML::Node candidates[kKinds];
    YAML::Node bits{YAML::NodeType::Sequence};
    std::vector<std::string> off_host_bits[kKinds];  // a bit per off-host URL rule, by kind
};

// The database of a kind's source under one transformation chain.
std::string database_for(Builder &b, Kind kind, Source source, const std::vector<std::string> &chain)
{
    std::string key = join(chain, ",");
    auto &map = b.chain_database[kind][source];
    auto it = map.find(key);
    if (it != map.end())
        return it->second;
    std::string name = std::string("crs_") + kKindNames[kind] + "_" + kSourceNames[source];
    if (!chain.empty())
        name += "_t" + std::to_string(map.size());
    map[key] = name;
    return name;
}

// The chain without the steps that cannot change what the condition matches: a lowercase
// over a text that has no upper-case letter (after cmdLine or lowercase, through the steps
// that only remove or rewrite non-letters), and a last lowercase before phrases, which match
// without regard to case anyway. The pack then scans fewer distinct texts with the same
// results.
std::vector<std::string> simplified(const std::vector<std::string> &chain, bool phrases)
{
    std::vector<std::string> out;
    bool lower = false;  // the text so far has no upper-case letter
    for (const std::string &t : chain) {
        int id = zarn_transform_from_name(t.c_str());
        if (id == ZARN_T_LOWERCASE && lower)
            continue;
        if (id == ZARN_T_LOWERCASE || id == ZARN_T_CMD_LINE)
            lower = true;
        else if (id == ZARN_T_URL_DECODE || id == ZARN_T_URL_DECODE_UNI || id == ZARN_T_HTML_ENTITY_DECODE ||
                 id == ZARN_T_ESCAPE_SEQ_DECODE)
            lower = false;  // a decoded byte may be any letter
        out.push_back(t);
    }
    if (phrases && !out.empty() && zarn_transform_from_name(out.back().c_str()) == ZARN_T_LOWERCASE)
        out.pop_back();
    return out;
}

bool phrase_operator(const std::string &op)
{
    return op.rfind("@pm ", 0) == 0 || op.rfind("@pmFromFile ", 0) == 0 || op.rfind("@pmf ", 0) == 0;
}

// ---- Rule ids ---------------------------------------------------------------------------

// The library treats rule ids above 119999 as internal (their hits are logged, never acted
// on) and the band 80000..119999 as file-reading rules; the rule set's ids (930000..933999)
// are therefore moved below both, to kIdBase + (id - 930000), so that a hit blocks in block
// mode. The message keeps the rule set's own id.
constexpr uint32_t kIdBase = 40000;
constexpr uint32_t kFirstId = 930000, kLastId = 933999;

bool id_convertible(const std::string &id)
{
    char *end = nullptr;
    unsigned long v = strtoul(id.c_str(), &end, 10);
    return end && *end == '\0' && v >= kFirstId && v <= kLastId;
}

uint32_t pack_rule_id(const std::string &id)
{
    return kIdBase + (uint32_t)(strtoul(id.c_str(), nullptr, 10) - kFirstId);
}

// ---- Off-host URLs -----------------------------------------------------------------------
//
// The rule set's off-domain reference rule keeps the host part of a URL value in a
// transaction variable and compares that, in a chained rule, with the request's Host header:
//   SecRule ARGS "@rx ^(?i:file|ftps?|https?)://([^/]*).*$" "capture,t:none,
//       setvar:'tx.NAME%{MATCHED_VAR_NAME}=.%{tx.1}',chain"
//       SecRule TX:/NAME.*/ "!@endsWith .%{request_headers.host}"
// No scan can say that, but the library's off-host URL condition says exactly this: the
// value is such a URL and "." + its host part does not end with "." + the Host header.

// The one URL expression the condition judges.
const char kOffHostExpression[] = "@rx ^(?i:file|ftps?|https?)://([^/]*).*$";
const char kOffHostChained[] = "!@endsWith .%{request_headers.host}";

// 0 when the rule is not of that form; 1 when it is and the library's condition is exactly
// it; -1 (with *why) when it is of the form but another expression or transformation.
int off_host_rule(const Rule &r, std::string *why)
{
    if (r.conditions.size() != 2 || r.conditions[1].op != kOffHostChained)
        return 0;
    const Condition &head = r.conditions[0], &chained = r.conditions[1];
    // The chained rule reads the variables the rule's own setvar wrote: "TX:/NAME.*/".
    const std::string &v = chained.variables;
    if (v.size() < 7 || v.compare(0, 4, "TX:/") != 0 || v.compare(v.size() - 3, 3, ".*/") != 0)
        return 0;
    const std::string name = v.substr(4, v.size() - 7);
    bool wrote = false;
    for (const std::string &sv : head.setvars) {
        std::string lower = sv;
        for (char &ch : lower)
            ch = (char)tolower((unsigned char)ch);
        wrote = wrote || lower == "tx." + name + "%{matched_var_name}=.%{tx.1}";
    }
    if (!wrote)
        return 0;
    if (head.op != kOffHostExpression) {
        *why = "chained condition 1: compares a URL's host with the request's host, but the URL expression is "
               "not the one the library's off-host URL condition judges (" +
               std::string(kOffHostExpression + 4) + ")";
        return -1;
    }
    if (!head.transforms.empty() || !chained.transforms.empty()) {
        *why = "chained condition 1: compares a URL's host with the request's host, after transformations "
               "the off-host URL condition does not apply";
        return -1;
    }
    return 1;
}

// The rule's conditions as patterns, or false with *why. Each condition's patterns come back
// in patterns[i], its transformations in chains[i].
bool rule_patterns(const Rule &r, const std::string &rules_dir, std::vector<YAML::Node> &patterns,
                   std::vector<std::vector<std::string>> &chains, Counts &counts, std::string *why)
{
    for (size_t i = 0; i < r.conditions.size(); i++) {
        const Condition &c = r.conditions[i];
        std::string where = i == 0 ? "" : "chained condition " + std::to_string(i) + ": ";
        if (i > 0 && !same_value(c.variables)) {
            *why = where + "on " + c.variables + ", not on the value the rule matched";
            return false;
        }
        std::vector<std::string> chain;
        for (const std::string &t : c.transforms) {
            if (zarn_transform_from_name(t.c_str()) == ZARN_T_NONE) {
                *why = where + "transformation " + t + " is not applied by the library";
                return false;
            }
            chain.push_back(t);
        }
        chain = simplified(chain, phrase_operator(c.op));
        YAML::Node list(YAML::NodeType::Sequence);
        if (!operator_patterns(c.op, false, rules_dir, list, counts, why)) {
            *why = where + *why;
            return false;
        }
        patterns.push_back(list);
        chains.push_back(chain);
    }
    return true;
}

void add_rule(Builder &b, const Rule &r, const Targets &t, const std::vector<YAML::Node> &patterns,
              const std::vector<std::vector<std::string>> &chains)
{
    struct Place {
        Kind kind;
        Source source;
    };
    std::vector<Place> places;
    if (t.value)
        places.push_back({r.kind, kValue});
    if (t.script)
        places.push_back({r.kind, kScript});
    if (t.upload)
        places.push_back({kUpload, kValue});
    for (const Place &pl : places) {
        YAML::Node c;
        c["id"] = pack_rule_id(r.id);
        c["group"] = "crs";
        c["level"] = 1 - r.paranoia;
        c["message"] = "CRS " + r.id + (r.message.empty() ? "" : ": " + r.message);
        for (size_t i = 0; i < patterns.size(); i++) {
            std::string bit = "crs_" + r.id + "_" + kKindNames[pl.kind] + "_" + kSourceNames[pl.source] +
                              (i ? "_" + std::to_string(i) : "");
            YAML::Node &db = b.databases[database_for(b, pl.kind, pl.source, chains[i])];
            for (const auto &p : patterns[i]) {
                YAML::Node q = YAML::Clone(p);
                q["bit"] = bit;
                db.push_back(q);
            }
            c["when"].push_back(bit);
            b.bits.push_back(bit);
        }
        b.candidates[pl.kind].push_back(c);
    }
}

// An off-host URL rule: its candidate needs the one bit the host condition sets over the
// value parameter of each function of its kind.
void add_off_host_rule(Builder &b, const Rule &r)
{
    std::string bit = "crs_" + r.id + "_" + kKindNames[r.kind] + "_off_host";
    YAML::Node c;
    c["id"] = pack_rule_id(r.id);
    c["group"] = "crs";
    c["level"] = 1 - r.paranoia;
    c["message"] = "CRS " + r.id + (r.message.empty() ? "" : ": " + r.message);
    c["when"].push_back(bit);
    b.bits.push_back(bit);
    b.off_host_bits[r.kind].push_back(bit);
    b.candidates[r.kind].push_back(c);
}

YAML::Node transforms_node(const std::string &key)
{
    YAML::Node n(YAML::NodeType::Sequence);
    std::stringstream ss(key);
    std::string t;
    while (std::getline(ss, t, ','))
        n.push_back(t);
    return n;
}

}  // namespace

bool convert(const std::string &rules_dir, Conversion &out, std::string *error)
{
    out = Conversion();
    // The rule files by their number; release 3 and 4 name them differently after it.
    std::vector<std::pair<std::string, Kind>> files;
    for (const RuleFile &f : kFiles) {
        std::string found;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(rules_dir, ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind(f.prefix, 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".conf")
                found = e.path().string();
        }
        if (ec) {
            *error = rules_dir + ": " + ec.message();
            return false;
        }
        if (found.empty()) {
            *error = "no " + std::string(f.prefix) + "*.conf in " + rules_dir;
            return false;
        }
        files.emplace_back(found, f.kind);
    }

    Builder b;
    for (const auto &[path, kind] : files) {
        for (const Rule &r : rules_of_file(path, kind, &out.version)) {
            const Condition &head = r.conditions[0];
            if (!id_convertible(r.id)) {
                out.skipped.push_back(r.id + ": the id is outside " + std::to_string(kFirstId) + ".." +
                                      std::to_string(kLastId));
                continue;
            }
            Targets t = targets_of(head.variables);
            if (!t.value && !t.script && !t.upload) {
                out.skipped.push_back(r.id + ": applies to " + (t.other.empty() ? head.variables : t.other) +
                                      ", which no hooked call carries");
                continue;
            }
            std::string why;
            if (int oh = off_host_rule(r, &why)) {
                // Request values only: the condition judges a call's value parameter.
                if (oh < 0 || !t.value || t.script || t.upload) {
                    out.skipped.push_back(r.id + ": " +
                                          (oh < 0 ? why : "compares a URL's host, on other texts than request values"));
                    continue;
                }
                add_off_host_rule(b, r);
                out.rules++;
                out.per_level[r.paranoia]++;
                out.chained++;
                out.host_conditions++;
                continue;
            }
            std::vector<YAML::Node> patterns;
            std::vector<std::vector<std::string>> chains;
            Counts counts;
            if (!rule_patterns(r, rules_dir, patterns, chains, counts, &why)) {
                out.skipped.push_back(r.id + ": " + why);
                continue;
            }
            add_rule(b, r, t, patterns, chains);
            out.rules++;
            out.per_level[r.paranoia]++;
            if (r.conditions.size() > 1)
                out.chained++;
            for (const auto &c : chains)
                out.transformed += c.empty() ? 0 : 1;
            out.exact += counts.exact;
            out.prefiltered += counts.prefiltered;
            out.phrases += counts.phrases;
            out.split += counts.split;
            for (const auto &p : patterns)
                out.patterns += (int)p.size();
        }
    }
    if (out.rules == 0) {
        *error = "no rule of " + rules_dir + " could be converted";
        return false;
    }

    YAML::Node &src = out.source;
    YAML::Node pd;
    pd["signature"] = 2026122101;
    // Most command and PHP injection expressions need a separator, a "$" or a "<" that
    // ordinary values lack: their scans are left out over such values.
    pd["scan_gates"] = true;
    pd["bits"] = b.bits;
    for (const char *bit : {"active", "arg_not_excluded", "script_not_excluded", "not_read_only"})
        pd["initial_bits"].push_back(bit);
    pd["groups"]["crs"]["id"] = 100;
    pd["groups"]["crs"]["always"] = true;
    for (auto &[name, list] : b.databases)
        pd["databases"][name] = list;
    for (const HookedFunction &fn : kFunctions) {
        unsigned flags = 0x1;
        YAML::Node rec;
        for (int s = 0; s < kSources; s++) {
            for (const auto &[key, db] : b.chain_database[fn.kind][s]) {
                flags |= s == kScript ? 0x10 : fn.value_param ? 0x40 : 0x20;
                if (key.empty()) {
                    rec[s == kScript ? "script_database" : fn.value_param ? "param1_database" : "param0_database"] = db;
                    continue;
                }
                YAML::Node scan;
                scan["over"] = s == kScript ? "script" : fn.value_param ? "param1" : "param0";
                if (!key.empty())
                    scan["transforms"] = transforms_node(key);
                scan["database"] = db;
                rec["scans"].push_back(scan);
            }
        }
        for (const std::string &bit : b.off_host_bits[fn.kind]) {
            YAML::Node h;
            h["kind"] = "off_host_url";
            h["param"] = fn.value_param;
            h["bit"] = bit;
            rec["host_conditions"].push_back(h);
        }
        if (b.candidates[fn.kind].size() > 0)
            rec["candidates"] = b.candidates[fn.kind];
        YAML::Node f;
        f["name"] = fn.name;
        f["letter"] = std::string(1, fn.letter);
        f["flags"] = flags;
        src["functions"].push_back(f);
        if (rec.size() > 0)
            pd["records"][fn.name] = rec;
    }
    src["pd_database"] = pd;
    return true;
}

}  // namespace crs
