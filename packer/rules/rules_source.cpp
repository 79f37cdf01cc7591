// Parsing the rule set and script rule sections of a pack source.
#include "rules_source.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "source_load.h"
#include "source_util.h"

namespace packer {

// Reads the rule sections of a YAML pack source into the plain definitions that the region
// builders lay out, and throws an error with the source position on bad input. parse_rule_set
// builds the main rule set, parse_script_rules the script rule sets and their index; both pass
// each rule through parse_rule, whose RuleUse argument decides which keys are allowed and
// required. Patterns are compiled while they are read, so a finished definition already holds the
// compiled form. Names are checked against what was read before them: groups after rules, the
// script index after the sets.
CompiledPattern compile_pattern(const std::string &source, const YAML::Mark &mark, bool study)
{
    std::string at = mark.is_null() ? "" : std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1) + ": ";
    PcreFailure f;
    CompiledPattern out = compile_for_storing(source, 0, study, &f);
    switch (f.kind) {
    case PcreFailure::kNone:
        return out;
    case PcreFailure::kCompile:
        throw SourceError(at + "pattern \"" + source + "\" does not compile: " + f.message + " at offset " +
                          std::to_string(f.offset));
    case PcreFailure::kSize:
        throw SourceError(at + "pattern \"" + source + "\": cannot read its compiled size");
    case PcreFailure::kStudy:
        // Leaves the switch for the throw below, so that each path through the function ends in a
        // return or a throw.
        break;
    }
    throw SourceError(at + "pattern \"" + source + "\": study failed: " + f.message);
}

// Reads a pattern and compiles it at once, with study data. Setting have is what tells put_rule
// that there is a subject pattern to store.
static PatternDef pattern_at(const YAML::Node &node, const std::string &what)
{
    PatternDef p;
    p.source = get_text(node, what);
    // Taken before compiling, because compile_pattern needs the mark for its error message.
    p.mark = mark_of(node);
    p.have = true;
    p.compiled = compile_pattern(p.source, p.mark, true);  // a bad pattern is reported here
    return p;
}

// Keeps the order and any repeats; callers that need distinct entries check for themselves. An
// empty sequence gives an empty list.
static std::vector<std::string> text_list(const YAML::Node &node, const std::string &what)
{
    expect_seq(node, what);
    std::vector<std::string> out;
    for (const YAML::Node &n : node)
        out.push_back(get_text(n, what + " entry"));
    return out;
}

// Returns kind 1 for a prefix and kind 2 for a regex, the numbers put_matcher branches on. Giving
// both or neither is an error.
static MatcherDef parse_matcher(const YAML::Node &node, const std::string &what)
{
    expect_map(node, what);
    check_keys(node, what, {"prefix", "regex"});
    MatcherDef m;
    if (node["prefix"] && node["regex"])
        fail_at(node, what + ": give either \"prefix\" or \"regex\"");
    if (node["prefix"]) {
        m.kind = 1;
        m.text = get_text(node["prefix"], what + " prefix");
        // put_matcher stores the length as an int32_t, which could not hold a greater one.
        if (m.text.size() > INT32_MAX)
            fail_at(node["prefix"], what + " prefix is too long");
    } else if (node["regex"]) {
        m.kind = 2;
        m.regex = pattern_at(node["regex"], what + " regex");
    } else {
        fail_at(node, what + ": give \"prefix\" or \"regex\"");
    }
    return m;
}

// Accepts either one of the names or a plain number. Names are compared exactly, and a scalar that
// equals none of them goes on to get_int, so with {"mark", 2} both "mark" and 2 give 2. min and
// max bound the number alone; they must stay within int, because the result is cast.
static int parse_named_int(const YAML::Node &node, const std::string &what,
                           std::initializer_list<std::pair<const char *, int>> names, int64_t min, int64_t max)
{
    if (node.IsScalar()) {
        for (const auto &nv : names)
            if (node.Scalar() == nv.first)
                return nv.second;
    }
    return (int)get_int(node, what, min, max);
}

// An initializer_list does not own its elements. At namespace scope the array behind it lives as
// long as the program, so parse_flags can walk it at any time.
static const std::initializer_list<std::pair<const char *, int>> kFlagNames = {
    {"script_target", 1},   // a target file may be touched only from a target script
    {"param_target", 2},    // the rule does not fire when a parameter names a target file
    {"write_target", 4},    // as param_target, and never for read-only fopen
    {"request_init", 8},    // tested once at request start, not on calls
};

// Takes a list of names or the finished number. Names are combined bit by bit: script_target and
// request_init give 1 | 8 = 9, a repeated name changes nothing and an empty list gives 0. A number
// is taken as it is, without comparing its bits with kFlagNames.
static int parse_flags(const YAML::Node &node, const std::string &what)
{
    if (node.IsSequence()) {
        int flags = 0;
        for (const YAML::Node &n : node) {
            std::string name = get_text(n, what + " entry");
            bool found = false;
            for (const auto &nv : kFlagNames)
                if (name == nv.first) {
                    flags |= nv.second;
                    found = true;
                }
            if (!found)
                fail_at(n, what + ": unknown flag \"" + name + "\" (script_target, param_target, write_target, request_init)");
        }
        return flags;
    }
    return (int)get_int(node, what, INT32_MIN, INT32_MAX);
}

static FpTableDef parse_fp_table(const YAML::Node &node, const std::string &what);

// Where a rule stands in the source. A kFpRule may lack an id and a message and takes few keys; a
// kListRule may lack a subject if it has the request_init flag; a kScriptRule has neither freedom.
enum RuleUse { kListRule, kFpRule, kScriptRule };

// Reads one rule and checks it as far as that is possible without knowing the other rules;
// repeated ids and unknown functions are left to take_rule. A key that is not given leaves the
// default of RuleDef in place. ctx begins the error messages.
static RuleDef parse_rule(const YAML::Node &node, RuleUse use, const std::string &ctx)
{
    expect_map(node, ctx);
    // The rules file has no way to compare a parameter with the request's host: say where it
    // can be said rather than list the known keys.
    if (node["host_conditions"])
        fail_at(node["host_conditions"], ctx + ": 'host_conditions' cannot be said in the rules file; it is a "
                                               "condition of a pd_database record (packer/pd/FORMAT.md)");
    // A false-positive rule is read for its subject pattern and its text alone.
    if (use == kFpRule)
        check_keys(node, ctx, {"id", "message", "text", "subject", "empty_subject"});
    else
        check_keys(node, ctx, {"id", "message", "text", "subject", "empty_subject", "mark_mode", "args", "arg0",
                               "arg1", "param_suffix", "script", "mail_check", "level", "functions", "action",
                               "file_check", "param_set", "false_positives", "flags"});
    RuleDef r;
    r.mark = mark_of(node);
    if (node["id"])
        r.id = get_u64(node["id"], ctx + " id");
    else if (use != kFpRule)
        fail_at(node, ctx + ": \"id\" is missing");
    // From here on messages carry the id when there is one: "rule" with id 7 becomes "rule 7".
    std::string name = ctx + (node["id"] ? " " + std::to_string(r.id) : "");
    if (node["message"])
        r.message = get_text(node["message"], name + " message");
    else if (use != kFpRule)
        fail_at(node, name + ": \"message\" is missing");
    if (node["text"])
        r.text = get_text(node["text"], name + " text");

    bool empty_subject = node["empty_subject"] && get_bool(node["empty_subject"], name + " empty_subject");
    if (empty_subject && use != kFpRule)
        fail_at(node["empty_subject"], name + ": empty_subject belongs to false-positive rules");
    if (use == kFpRule) {
        // The first character of a false-positive rule's text says how it matches: "A" for
        // the empty subject, anything else for its pattern.
        if (empty_subject) {
            // A text that is given must agree with empty_subject, and case counts: "Abc" passes,
            // "abc" is refused. A missing text is no conflict, as it is filled in below.
            if (node["text"] && (r.text.empty() || r.text[0] != 'A'))
                fail_at(node["text"], name + ": the text of an empty_subject rule must begin with \"A\"");
            if (!node["text"])
                r.text = "A";
        } else if (!r.text.empty() && r.text[0] == 'A') {
            fail_at(node["text"], name + ": a text beginning with \"A\" would make the rule match empty subjects only");
        }
    }

    YAML::Node subject = node["subject"];
    // The "A" text decides an empty-subject rule whatever its pattern.
    if (empty_subject && subject)
        fail_at(node, name + ": an empty_subject rule is not matched by its subject pattern; give one of the two");
    if (subject) {
        // A plain scalar is the short form of a map with "regex". The three forms set match_mode
        // 0, 1 and 2, and put_rule picks the data to store by that number.
        if (subject.IsScalar()) {
            r.match_mode = 0;
            r.subject_regex = pattern_at(subject, name + " subject");
        } else {
            expect_map(subject, name + " subject");
            check_keys(subject, name + " subject", {"regex", "prefix", "first"});
            // With the keys already limited to these three, a size of 1 also means that the last
            // branch below can rely on "first" being there.
            if (subject.size() != 1)
                fail_at(subject, name + " subject: give exactly one of \"regex\", \"prefix\", \"first\"");
            if (subject["regex"]) {
                r.match_mode = 0;
                r.subject_regex = pattern_at(subject["regex"], name + " subject regex");
            } else if (subject["prefix"]) {
                r.match_mode = 1;
                r.prefix = get_text(subject["prefix"], name + " subject prefix");
                if (r.prefix.empty())
                    fail_at(subject["prefix"], name + ": an empty subject prefix never matches");
            } else {
                std::string c = get_text(subject["first"], name + " subject first");
                // size() counts bytes, so a character that UTF-8 writes in two or more bytes is
                // refused too.
                if (c.size() != 1)
                    fail_at(subject["first"], name + ": subject first must be one character");
                r.match_mode = 2;
                r.first_char = (uint8_t)c[0];
            }
        }
    }

    if (node["mark_mode"])
        r.mark_mode = parse_named_int(node["mark_mode"], name + " mark_mode", {{"none", 0}, {"skip_fp", 1}, {"mark", 2}},
                                      INT32_MIN, INT32_MAX);
    if (node["args"])
        r.args = parse_matcher(node["args"], name + " args");
    if (node["arg0"])
        r.arg0 = parse_matcher(node["arg0"], name + " arg0");
    if (node["arg1"])
        r.arg1 = parse_matcher(node["arg1"], name + " arg1");
    if (node["param_suffix"]) {
        r.param_suffix = get_text(node["param_suffix"], name + " param_suffix");
        if (r.param_suffix->empty())
            fail_at(node["param_suffix"], name + ": param_suffix must not be empty");
    }
    if (YAML::Node script = node["script"]) {
        expect_map(script, name + " script");
        check_keys(script, name + " script", {"suffix", "regex"});
        // As with the subject, one entry out of two known keys means that a script without
        // "suffix" has "regex".
        if (script.size() != 1)
            fail_at(script, name + " script: give exactly one of \"suffix\", \"regex\"");
        if (script["suffix"]) {
            r.script_mode = 1;
            r.script_suffix = get_text(script["suffix"], name + " script suffix");
            if (r.script_suffix.empty())
                fail_at(script["suffix"], name + ": script suffix must not be empty");
        } else {
            r.script_mode = 2;
            r.script_regex = pattern_at(script["regex"], name + " script regex");
        }
    }
    if (node["mail_check"])
        r.mail_check = get_bool(node["mail_check"], name + " mail_check");
    if (node["level"])
        r.level = (int)get_int(node["level"], name + " level", INT32_MIN, INT32_MAX);
    if (node["functions"]) {
        r.functions = text_list(node["functions"], name + " functions");
        // The names are turned into keys before the repeat check, so two spellings with the same
        // key count as one function listed twice. take_rule later compares these keys with the
        // names of the hooked functions.
        for (std::string &f : *r.functions)
            f = function_key(node["functions"], f);
        std::set<std::string> seen;
        for (const std::string &f : *r.functions)
            if (!seen.insert(f).second)
                fail_at(node["functions"], name + ": function \"" + f + "\" is listed twice");
    }
    if (node["action"])
        r.action = (int)get_action(node["action"], name + " action", INT32_MIN, INT32_MAX);
    if (node["file_check"])
        r.file_check = parse_named_int(node["file_check"], name + " file_check",
                                       {{"none", 0}, {"dangerous", 1}, {"dangerous_or_excluded", 2}}, INT32_MIN, INT32_MAX);
    if (node["param_set"]) {
        r.param_set = text_list(node["param_set"], name + " param_set");
        // The entries are compared exactly as written; unlike function names they go through no
        // conversion first.
        std::set<std::string> seen;
        for (const std::string &s : *r.param_set)
            if (!seen.insert(s).second)
                fail_at(node["param_set"], name + ": param_set entry \"" + s + "\" is listed twice");
    }
    // The rules in this table are read as kFpRule, for which "false_positives" is not an allowed
    // key, so the recursion ends there.
    if (node["false_positives"])
        r.fp = parse_fp_table(node["false_positives"], name + " false_positives");
    // Has to be read before the subject check below, which looks at bit 8. A list rule without a
    // subject passes with flags 9 (1 | 8) and fails with flags 1.
    if (node["flags"])
        r.flags = parse_flags(node["flags"], name + " flags");
    // Request-init rules of the rule list are judged on the script alone; every other rule
    // needs a subject test, without which it could never fire (script rules are tried on
    // calls only).
    if (!subject && !(use == kFpRule && empty_subject) && !(use == kListRule && (r.flags & 8)))
        fail_at(node, name + ": \"subject\" is missing");
    return r;
}

// Reads a map from script path to a list of false-positive rules and keeps the paths in source
// order. A path with an empty list stays in the table and later gets a null list head.
static FpTableDef parse_fp_table(const YAML::Node &node, const std::string &what)
{
    expect_map(node, what);
    FpTableDef t;
    std::set<std::string> seen;
    for (const auto &kv : node) {
        std::string path = get_text(kv.first, what + " script path");
        // put_fp_table gives each entry a list slot of its own by its place in the path set, so a
        // path may occur just once.
        if (!seen.insert(path).second)
            fail_at(kv.first, what + ": script path \"" + path + "\" is listed twice");
        expect_seq(kv.second, what + " \"" + path + "\"");
        std::vector<RuleDef> rules;
        for (const YAML::Node &r : kv.second) {
            // parse_rule lets a text begin with "A" just for empty-subject rules, so the check
            // below can go by the text alone. An empty text is no problem there: text[0] is then
            // the terminating NUL.
            rules.push_back(parse_rule(r, kFpRule, "false-positive rule"));
            // The "***" list is walked only for the rules with a subject pattern: an
            // empty-subject rule there could never veto anything.
            if (path == "***" && rules.back().text[0] == 'A')
                fail_at(r, "false-positive rule: an empty_subject rule under \"***\" is never tried; give it a "
                           "script path");
        }
        t.entries.emplace_back(path, std::move(rules));
    }
    return t;
}

// Has to name each top-level key that parse_rule_set reads. A key left out here would not be
// noticed by has_rule_set when it stands alone in a source.
static const char *const kRuleSetKeys[] = {"signature", "letters", "marked_functions", "domains", "targets",
                                            "param_patterns", "rules", "groups", "false_positives"};

// One key is enough, even with a null value, because a YAML node counts as true as soon as it is
// defined.
bool has_rule_set(const YAML::Node &root)
{
    for (const char *k : kRuleSetKeys)
        if (root[k])
            return true;
    return false;
}

// Builds the definition section by section. functions are the hooked functions, already parsed;
// they supply the default letters and marks and the names that rules may refer to. items may be
// null; when it holds rule items, they are read in place of the "rules" node of root.
RuleSetDef parse_rule_set(const YAML::Node &root, const std::vector<Function> &functions, const PackSource *items)
{
    RuleSetDef s;
    s.functions = functions;
    std::set<std::string> function_names;
    for (const Function &f : functions)
        function_names.insert(f.name);

    if (root["signature"])
        s.signature = get_u64(root["signature"], "signature");

    // Letters: each function's letter names the first function listed with it, unless the
    // `letters:` section names another.
    std::map<std::string, size_t> letter_pos;
    for (const Function &f : functions) {
        std::string l(1, f.letter);
        // letter_pos keeps the position in s.letters, so that the section below can replace a name
        // in place. If two functions share the letter x, the first one keeps it here.
        if (!letter_pos.count(l)) {
            letter_pos[l] = s.letters.size();
            s.letters.emplace_back(l, f.name);
        }
    }
    if (YAML::Node letters = root["letters"]) {
        expect_map(letters, "letters");
        for (const auto &kv : letters) {
            std::string l = get_text(kv.first, "letter");
            if (l.size() != 1)
                fail_at(kv.first, "letters: \"" + l + "\" is not one character");
            // The letter queue separates letters with "|", so it cannot be one of them.
            if (l == "|")
                fail_at(kv.first, "letters: the letter must be one character other than \"|\"");
            std::string name = function_key(kv.second, get_text(kv.second, "letters: function name"));
            auto it = letter_pos.find(l);
            // Overwriting the entry keeps one entry for each letter. If the section itself gives a
            // letter twice, the later name wins.
            if (it != letter_pos.end())
                s.letters[it->second].second = name;
            else {
                letter_pos[l] = s.letters.size();
                s.letters.emplace_back(l, name);
            }
        }
    }

    for (const Function &f : functions)
        if (f.marked)
            s.marked_functions.push_back(f.name);
    if (root["marked_functions"]) {
        // Starts with the functions already marked, so naming one of them again, or the same one
        // twice, is passed over in silence. That differs from unique_list below, where a repeat is
        // an error.
        std::set<std::string> seen(s.marked_functions.begin(), s.marked_functions.end());
        for (const std::string &written : text_list(root["marked_functions"], "marked_functions"))
            if (std::string n = function_key(root["marked_functions"], written); seen.insert(n).second)
                s.marked_functions.push_back(n);
    }

    // Reports a repeat at the position of the whole list, since text_list returns the texts
    // without their marks.
    auto unique_list = [](const YAML::Node &node, const std::string &what) {
        std::vector<std::string> out = text_list(node, what);
        std::set<std::string> seen;
        for (const std::string &t : out)
            if (!seen.insert(t).second)
                fail_at(node, what + ": \"" + t + "\" is listed twice");
        return out;
    };
    if (root["domains"])
        s.domains = unique_list(root["domains"], "domains");
    if (root["targets"])
        s.targets = unique_list(root["targets"], "targets");

    if (YAML::Node pp = root["param_patterns"]) {
        expect_seq(pp, "param_patterns");
        for (const YAML::Node &n : pp) {
            expect_map(n, "a parameter pattern");
            check_keys(n, "parameter pattern", {"pattern", "rce_log", "text"});
            if (!n["pattern"])
                fail_at(n, "parameter pattern: \"pattern\" is missing");
            ParamPatternDef p;
            p.regex = pattern_at(n["pattern"], "parameter pattern");
            // Without a text of its own the pattern is described by its source.
            p.text = n["text"] ? get_text(n["text"], "parameter pattern text") : p.regex.source;
            if (n["rce_log"])
                p.rce_log = get_bool(n["rce_log"], "parameter pattern rce_log");
            s.param_patterns.push_back(p);
        }
    }

    // The ids read so far, with the place of each rule. take_rule uses it to refuse repeats and
    // the groups below to refuse unknown ids, so it must be complete before the groups are read.
    std::map<uint64_t, YAML::Mark> ids;
    auto take_rule = [&](const YAML::Node &n) {
        RuleDef r = parse_rule(n, kListRule, "rule");
        // Groups refer to rules by id, and build_rule_set keeps one record address for each id.
        // With a repeat, a group could reach just the later rule.
        if (ids.count(r.id))
            fail_at(n["id"], "rule " + std::to_string(r.id) + " is defined twice (first at line " +
                                 std::to_string(ids[r.id].line + 1) + ")");
        ids[r.id] = r.mark;
        // A rule limited to a function that is not hooked can never fire: most likely a
        // misspelt name.
        if (r.functions && !functions.empty())
            for (const std::string &f : *r.functions)
                if (!function_names.count(f))
                    fail_at(n["functions"], "rule " + std::to_string(r.id) + ": function \"" + f +
                                                "\" is not in functions:");
        // Comes last, because the move takes the contents out of r and the checks above still need
        // them.
        s.rules.push_back(std::move(r));
    };
    if (items && !items->rule_items.empty()) {
        // One item's tree at a time: the whole list as one tree would cost far more than its text.
        for (size_t i = 0; i < items->rule_items.size(); ++i) {
            // Made before rule_item is called and alive until the end of this turn, so item i is
            // both parsed and checked with its own line in force.
            LineShift shift(items->rule_items[i].line);
            take_rule(rule_item(*items, i));
        }
    } else if (YAML::Node rules = root["rules"]) {
        expect_seq(rules, "rules");
        for (const YAML::Node &n : rules)
            take_rule(n);
    }

    if (YAML::Node groups = root["groups"]) {
        expect_seq(groups, "groups");
        std::set<uint32_t> gids;
        for (const YAML::Node &n : groups) {
            expect_map(n, "a group");
            check_keys(n, "group", {"id", "name", "always", "rules"});
            GroupDef g;
            if (!n["id"])
                fail_at(n, "group: \"id\" is missing");
            // The range given to get_int is that of uint32_t, so the cast loses nothing.
            g.id = (uint32_t)get_int(n["id"], "group id", 0, UINT32_MAX);
            if (!gids.insert(g.id).second)
                fail_at(n["id"], "group " + std::to_string(g.id) + " is defined twice");
            if (n["name"])
                g.name = get_text(n["name"], "group name");
            if (n["always"])
                g.always = get_bool(n["always"], "group always");
            // A group without "rules" is kept and gets an empty item list. An id listed twice in
            // one group is not filtered out and gives two items.
            if (n["rules"]) {
                expect_seq(n["rules"], "group rules");
                for (const YAML::Node &rid : n["rules"]) {
                    uint64_t id = get_u64(rid, "group rule id");
                    // Caught here, where the position is known; build_rule_set looks the ids up
                    // with at(), whose exception would name neither the group nor the line.
                    if (!ids.count(id))
                        fail_at(rid, "group " + std::to_string(g.id) + ": no rule with id " + std::to_string(id));
                    g.rules.push_back(id);
                }
            }
            s.groups.push_back(std::move(g));
        }
    }

    // This table belongs to the whole rule set and ends up in the root record. Its form is the
    // same as that of a single rule's table.
    if (root["false_positives"])
        s.fp = parse_fp_table(root["false_positives"], "false_positives");
    return s;
}

// Tells whether a name can stand as one file name directly inside a directory. "a.b" and "..a"
// pass; an empty name, "." and ".." do not, nor does a name with a slash.
static bool safe_base_name(const std::string &b)
{
    if (b.empty() || b == "." || b == "..")
        return false;
    // A NUL is refused as well, because a path handed over as a C string would end at it.
    for (char c : b)
        if (c == '/' || c == '\0')
            return false;
    return true;
}

// Reads the sets before the index, whatever their order in the source, since each index value must
// name a known set. Without a "script_rules" section the result is empty.
ScriptRulesDef parse_script_rules(const YAML::Node &root)
{
    ScriptRulesDef s;
    YAML::Node sr = root["script_rules"];
    if (!sr)
        return s;
    expect_map(sr, "script_rules");
    check_keys(sr, "script_rules", {"index", "sets"});
    std::set<std::string> set_names;
    if (YAML::Node sets = sr["sets"]) {
        expect_map(sets, "script_rules sets");
        for (const auto &kv : sets) {
            std::string base = get_text(kv.first, "script rule set name");
            // The name becomes a file name in the script rules directory.
            if (!safe_base_name(base))
                fail_at(kv.first, "script rule set name \"" + base + "\" must be a plain file name");
            // write_script_rules makes a file name from each set name, so a second set with the
            // same name would be written to the same file.
            if (!set_names.insert(base).second)
                fail_at(kv.first, "script rule set \"" + base + "\" is defined twice");
            expect_seq(kv.second, "script rule set \"" + base + "\"");
            std::vector<RuleDef> rules;
            // Script rules need a subject even with the request_init flag; that exemption is for
            // the main list. Their ids are not compared with each other, as no group refers to
            // them.
            for (const YAML::Node &n : kv.second)
                rules.push_back(parse_rule(n, kScriptRule, "script rule"));
            s.sets.emplace_back(base, std::move(rules));
        }
    }
    if (YAML::Node index = sr["index"]) {
        expect_map(index, "script_rules index");
        std::set<std::string> keys;
        for (const auto &kv : index) {
            std::string key = get_text(kv.first, "script rules index key");
            if (!keys.insert(key).second)
                fail_at(kv.first, "script rules index: \"" + key + "\" is listed twice");
            // A key with a null value is kept as an entry without a set, which build_script_index
            // stores as a null address. It is therefore not the same as a key left out of the
            // index.
            if (kv.second.IsNull()) {
                s.index.emplace_back(key, std::nullopt);
                continue;
            }
            std::string base = get_text(kv.second, "script rules index value");
            // An unknown name would put a rule file into the index that write_script_rules does
            // not write.
            if (!set_names.count(base))
                fail_at(kv.second, "script rules index: \"" + key + "\" names the unknown set \"" + base + "\"");
            s.index.emplace_back(key, base);
        }
    }
    return s;
}

}  // namespace packer
