// The Core Rule Set converter (see crs_convert.h).
#include "crs_convert.h"

#include <hs/hs.h>
#include <pcre.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace crs {
namespace {

// The rule files converted and the kind of hooked function their rules guard.
struct RuleFile {
    // A file name relative to the rules directory. The kind is the join key to kFunctions: it
    // becomes part of the database names and selects the candidates, so both tables must spell it
    // alike.
    const char *name;
    const char *kind;
};
// Two files share the kind inclusion, so their patterns and candidates end up in the same
// databases and lists.
const RuleFile kFiles[] = {
    {"REQUEST-930-APPLICATION-ATTACK-LFI.conf", "inclusion"},
    {"REQUEST-931-APPLICATION-ATTACK-RFI.conf", "inclusion"},
    {"REQUEST-932-APPLICATION-ATTACK-RCE.conf", "rce"},
    {"REQUEST-933-APPLICATION-ATTACK-PHP.conf", "php"},
};

struct HookedFunction {
    const char *name;
    // Written to the functions section as a one-character string; no two entries of the table
    // share a letter.
    char letter;
    const char *kind;
};
// A function whose kind no rule file has would still be listed, but without databases, candidates
// or a record.
const HookedFunction kFunctions[] = {
    {"system", 'x', "rce"},        {"exec", 'o', "rce"},          {"passthru", 'p', "rce"},
    {"shell_exec", 'q', "rce"},    {"popen", 'n', "rce"},         {"proc_open", 'k', "rce"},
    {"eval", 'e', "php"},          {"assert", 'a', "php"},        {"create_function", 'c', "php"},
    {"include", 'i', "inclusion"}, {"include_once", 'j', "inclusion"}, {"require", 'r', "inclusion"},
    {"require_once", 's', "inclusion"}, {"fopen", 'f', "inclusion"}, {"file_get_contents", 'g', "inclusion"},
};

// One SecRule directive, split into its words.
struct Directive {
    // For a SecRule these are the directive name, the variables, the operator with its argument,
    // and the actions, with the outer quotes already removed.
    std::vector<std::string> words;
};

// Joins continued lines and splits each directive into words: a word is a double-quoted
// text (\" stands for a quote, every other backslash stays, as the web server's configuration
// reader does it) or a run of characters other than white space.
std::vector<Directive> read_directives(const std::string &path)
{
    std::ifstream in(path);
    std::vector<Directive> out;
    std::string line, joined;
    // Splits the text gathered in joined into words and empties it, so the next directive starts
    // afresh. Text without words adds no directive, which lets callers read words[0] unchecked.
    auto flush = [&] {
        Directive d;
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
                    // Only a backslash right before a quote is dropped. The quoted text "a\"b\d"
                    // becomes a"b\d, so escapes meant for the regular expression survive.
                    if (joined[i] == '\\' && i + 1 < joined.size() && joined[i + 1] == '"')
                        i++;
                    word += joined[i++];
                }
                // Steps over the closing quote. If the quote is absent, i passes the end and the
                // loop conditions stop the scan.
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
        size_t first = line.find_first_not_of(" \t");
        // Blank and comment lines are skipped only between directives; once a continued line has
        // been gathered, such a line is joined like other text.
        if (joined.empty() && (first == std::string::npos || line[first] == '#'))
            continue;
        // Trailing blanks and carriage returns go first, so that a backslash before them still
        // counts as a continuation.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            // No separator is added: the indentation of the next line, which is kept, is what
            // separates the words.
            joined += line;
            continue;
        }
        joined += line;
        flush();
    }
    // A file that ends in a continued line still yields its last directive.
    if (!joined.empty())
        flush();
    return out;
}

// The actions of a rule: name -> values (t: and tag: repeat), split at commas outside quotes.
std::multimap<std::string, std::string> parse_actions(const std::string &text)
{
    std::multimap<std::string, std::string> out;
    std::string item;
    bool quoted = false;
    auto add = [&] {
        // Leading blanks are cut, and an item of nothing but blanks, as after a trailing comma,
        // adds no action.
        size_t b = item.find_first_not_of(" \t");
        if (b == std::string::npos) {
            item.clear();
            return;
        }
        item = item.substr(b);
        // The split is at the first colon, so later colons stay in the value. t:lowercase gives t
        // with lowercase, and chain gives chain with an empty value.
        size_t colon = item.find(':');
        std::string name = item.substr(0, colon), value;
        if (colon != std::string::npos) {
            value = item.substr(colon + 1);
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
                value = value.substr(1, value.size() - 2);
        }
        out.emplace(name, value);
        item.clear();
    };
    for (char c : text) {
        // The quote itself stays in the item, and add strips it later. id:1,msg:'a, b',chain
        // therefore gives three actions, with a, b as the message.
        if (c == '\'')
            quoted = !quoted;
        if (c == ',' && !quoted)
            add();
        else
            item += c;
    }
    // No comma follows the last action, so it is added here.
    add();
    return out;
}

// A trial compilation in block mode for the current host; the database is freed at once, as only
// the acceptance counts.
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

// Sets why only when it returns false. The text from pcre_compile is static and is not freed.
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

// A literal phrase as a Hyperscan expression.
std::string literal(const std::string &phrase)
{
    std::string out;
    char hex[8];
    // The unsigned type keeps bytes above 0x7f valid for isalnum and makes them print as two hex
    // digits.
    for (unsigned char c : phrase) {
        if (isalnum(c)) {
            out += (char)c;
        } else {
            // Escaping everything that is not alphanumeric leaves no character with a special
            // meaning: .ht becomes \x2eht.
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::vector<std::string> phrases_of_file(const std::string &path)
{
    // A file that cannot be opened gives an empty list; if the rule has no other phrases, convert
    // then reports it as having no pattern left.
    std::ifstream in(path);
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

// Both may be set, in which case the patterns of the rule go into both databases of its kind.
struct Target {
    bool params = false;
    bool script = false;
};

// Request values become the call's parameters; the request's file name becomes the script.
Target targets_of(const std::string &variables)
{
    Target t;
    std::stringstream ss(variables);
    std::string v;
    while (std::getline(ss, v, '|')) {
        // Exclusions (!) and counts (&) name no value to scan. An exclusion is dropped, not
        // applied: ARGS|!ARGS:foo still counts as ARGS.
        if (v.empty() || v[0] == '!' || v[0] == '&')
            continue;
        // The selector after the colon is cut, so ARGS:foo is treated like ARGS and covers all
        // parameters.
        std::string name = v.substr(0, v.find(':'));
        // Uploaded files' names reach PHP as parameters (move_uploaded_file and the like).
        if (name.rfind("ARGS", 0) == 0 || name.rfind("REQUEST_COOKIES", 0) == 0 || name == "XML" ||
            name == "REQUEST_HEADERS" || name == "REQUEST_BODY" || name == "QUERY_STRING" || name == "REQUEST_LINE" ||
            name.rfind("FILES", 0) == 0)
            t.params = true;
        if (name == "REQUEST_FILENAME" || name == "REQUEST_BASENAME" || name.rfind("REQUEST_URI", 0) == 0)
            t.script = true;
    }
    return t;
}

}  // namespace

// First turns each usable rule into patterns and one candidate, collected by kind, then builds the
// pd database from those collections and kFunctions. It returns false with error set for an absent
// rule file or when no rule at all is converted; a single rule that does not fit is noted in
// out.skipped and the work goes on.
bool convert(const std::string &rules_dir, Conversion &out, std::string *error)
{
    out = Conversion();
    for (const RuleFile &f : kFiles) {
        if (!std::filesystem::exists(rules_dir + "/" + f.name)) {
            *error = rules_dir + "/" + f.name + " is not there (install the modsecurity-crs package)";
            return false;
        }
    }
    // Patterns per database name, candidates per kind.
    std::map<std::string, YAML::Node> databases;
    // Every function of a kind gets the same candidate list, while the patterns are also split by
    // what they scan.
    std::map<std::string, YAML::Node> candidates;
    YAML::Node bits(YAML::NodeType::Sequence);
    for (const RuleFile &f : kFiles) {
        for (const Directive &d : read_directives(rules_dir + "/" + f.name)) {
            if (d.words[0] != "SecRule" || d.words.size() < 4)
                continue;
            auto actions = parse_actions(d.words[3]);
            auto id_it = actions.find("id");
            if (id_it == actions.end())
                continue;  // a chained condition of the rule before
            const std::string id = id_it->second;
            const std::string &op = d.words[2];
            Target target = targets_of(d.words[1]);
            if (d.words[1].rfind("TX:", 0) == 0 && actions.count("skipAfter"))
                continue;  // a paranoia-level switch, not a detection
            if (!target.params && !target.script) {
                out.skipped.push_back(id + ": no request value or file name among its variables");
                continue;
            }
            // t:lowercase is carried over as caseless matching; other transformations have no
            // influence on the patterns.
            bool caseless = false;
            for (auto [it, end] = actions.equal_range("t"); it != end; ++it)
                caseless = caseless || it->second == "lowercase";
            // This name ties the two halves together: the patterns set the bit and the candidate
            // lists it under when. Rule 932100, for example, uses crs_932100.
            std::string bit = "crs_" + id;
            YAML::Node patterns(YAML::NodeType::Sequence);
            // Counted per rule and added to the totals only once the rule is accepted, so a
            // skipped rule leaves no trace in them.
            int exact = 0, prefiltered = 0, phrases = 0;
            // An operator without a leading @ or ! is a regular expression by default. Negated
            // operators fall through to the last branch and are skipped.
            if (op.rfind("@rx ", 0) == 0 || (!op.empty() && op[0] != '@' && op[0] != '!')) {
                std::string expr = op[0] == '@' ? op.substr(4) : op;
                // The web application firewall compiles with dotall and dollar_endonly.
                int pcre_options = PCRE_DOTALL | PCRE_DOLLAR_ENDONLY | (caseless ? PCRE_CASELESS : 0);
                std::string why;
                if (!pcre_takes(expr, pcre_options, &why)) {
                    out.skipped.push_back(id + ": PCRE refuses the expression: " + why);
                    continue;
                }
                // These flags must agree with the names put into p below, or the trial would test
                // something other than what is packed.
                unsigned hs_flags = HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH | (caseless ? HS_FLAG_CASELESS : 0);
                YAML::Node p;
                p["match"] = expr;
                p["bit"] = bit;
                p["flags"].push_back("dotall");
                p["flags"].push_back("singlematch");
                if (caseless)
                    p["flags"].push_back("caseless");
                // The exact form is tried first. Prefilter mode may report matches that are not
                // real ones, so only that form needs a PCRE confirmation.
                if (hs_takes(expr, hs_flags)) {
                    exact++;
                } else if (hs_takes(expr, hs_flags | HS_FLAG_PREFILTER)) {
                    // The confirmation runs anchored at the start of the scanned text, so it
                    // looks for the expression anywhere in it.
                    p["flags"].push_back("prefilter");
                    // The group keeps alternatives together: a|b becomes [\s\S]*?(?:a|b), whereas
                    // without it the prefix would apply to a alone. Being non-capturing, it does
                    // not shift the numbers of back references.
                    p["confirm"] = "[\\s\\S]*?(?:" + expr + ")";
                    p["confirm_options"].push_back("dotall");
                    p["confirm_options"].push_back("dollar_endonly");
                    if (caseless)
                        p["confirm_options"].push_back("caseless");
                    if (!pcre_takes(p["confirm"].as<std::string>(), pcre_options, &why)) {
                        out.skipped.push_back(id + ": PCRE refuses the confirmation: " + why);
                        continue;
                    }
                    prefiltered++;
                } else {
                    out.skipped.push_back(id + ": Hyperscan refuses the expression, also in prefilter mode");
                    continue;
                }
                patterns.push_back(p);
            } else if (op.rfind("@pm ", 0) == 0 || op.rfind("@pmFromFile ", 0) == 0) {
                std::vector<std::string> list;
                std::stringstream ss(op.substr(op.find(' ') + 1));
                std::string word;
                while (ss >> word) {
                    // Index 3 tells the operators apart: it is the space in "@pm " and the F in
                    // "@pmFromFile ". In the second case each word names a file in the rules
                    // directory.
                    if (op[3] == ' ') {
                        list.push_back(word);
                    } else {
                        auto more = phrases_of_file(rules_dir + "/" + word);
                        list.insert(list.end(), more.begin(), more.end());
                    }
                }
                // Each phrase becomes a pattern of its own with the same bit, so one phrase found
                // is enough to set it.
                for (const std::string &phrase : list) {
                    YAML::Node p;
                    p["match"] = literal(phrase);
                    p["bit"] = bit;
                    p["flags"].push_back("caseless");
                    p["flags"].push_back("singlematch");
                    patterns.push_back(p);
                    phrases++;
                }
            } else {
                out.skipped.push_back(id + ": operator " + op.substr(0, op.find(' ')) + " is not converted");
                continue;
            }
            // Reached with nothing only by a phrase operator whose list came out empty; its
            // candidate would wait for a bit that no pattern sets.
            if (patterns.size() == 0) {
                out.skipped.push_back(id + ": no pattern left");
                continue;
            }
            for (const char *where : {"params", "script"}) {
                if ((where[0] == 'p' && !target.params) || (where[0] == 's' && !target.script))
                    continue;
                // The name, such as crs_rce_params, must be built the same way as in the loop over
                // kFunctions, which looks the databases up by it.
                YAML::Node &db = databases[std::string("crs_") + f.kind + "_" + where];
                // Copies of a YAML::Node share their content, so each database gets a clone of its
                // own.
                for (const auto &p : patterns)
                    db.push_back(YAML::Clone(p));
            }
            YAML::Node c;
            c["id"] = std::stoul(id);
            c["group"] = "crs";
            auto msg = actions.find("msg");
            if (msg != actions.end())
                c["message"] = msg->second;
            c["when"].push_back(bit);
            // The later conditions of a chain carry no id and were passed over above, so the
            // candidate rests on the first condition alone; the id is recorded to make that known.
            if (actions.count("chain"))
                out.chained.push_back(id);
            candidates[f.kind].push_back(c);
            bits.push_back(bit);
            out.rules++;
            out.exact += exact;
            out.prefiltered += prefiltered;
            out.phrases += phrases;
            out.patterns += (int)patterns.size();
        }
    }
    if (out.rules == 0) {
        *error = "no rule of " + rules_dir + " could be converted";
        return false;
    }

    YAML::Node &src = out.source;
    YAML::Node pd;
    pd["signature"] = 2026122101;
    pd["bits"] = bits;
    for (const char *b : {"active", "arg_not_excluded", "script_not_excluded", "not_read_only"})
        pd["initial_bits"].push_back(b);
    // The key crs is the group name that the candidates refer to.
    pd["groups"]["crs"]["id"] = 100;
    pd["groups"]["crs"]["always"] = true;
    for (auto &[name, patterns] : databases)
        pd["databases"][name] = patterns;
    for (const HookedFunction &fn : kFunctions) {
        std::string params = std::string("crs_") + fn.kind + "_params";
        std::string script = std::string("crs_") + fn.kind + "_script";
        unsigned flags = 0x1;
        YAML::Node rec;
        // count is used because the index operator would create an empty entry. A function with
        // both databases ends up with flags 0x1 | 0x8 | 0x10 = 0x19.
        if (databases.count(params)) {
            flags |= 0x8;
            rec["params_database"] = params;
        }
        if (databases.count(script)) {
            flags |= 0x10;
            rec["script_database"] = script;
        }
        if (candidates.count(fn.kind))
            rec["candidates"] = candidates[fn.kind];
        YAML::Node f;
        f["name"] = fn.name;
        f["letter"] = std::string(1, fn.letter);
        f["flags"] = flags;
        src["functions"].push_back(f);
        // The function stays listed under functions, but a record without databases or candidates
        // is left out.
        if (rec.size() > 0)
            pd["records"][fn.name] = rec;
    }
    src["pd_database"] = pd;
    return true;
}

}  // namespace crs
