// The default recognizer's decision on one rule: the subject by match mode, the file checks,
// the parameter, script and function conditions, the target checks, marking and the
// false-positive veto, each on rules written by the builder and loaded as the global copy.
#include <string>
#include <vector>

#include "recognizer_fixture.h"

namespace {

using drt::match;
using drt::rule;
using drt::set_call;

using drt::Call;
using drt::marked;

// The rule pack of this suite. root is the temporary root with links resolved: the marks and
// targets name real places under it.
std::string pack_source(const std::string &root)
{
    // The raw string is closed and reopened wherever root is spliced in, so the path lands inside
    // a quoted YAML value. Numeric flags are sums of single bits: param_target is 2, script_target
    // 1, write_target 4 and request_init 8, so 3 combines the first two, 5 is script and write
    // target, and 12 is write target and request init. Ids serve as keys for the rows below and
    // for the whitelists, so renumbering a rule means changing those too.
    return R"(
functions:
  - {name: eval, letter: e}
  - {name: base64_decode, letter: b}
  - {name: fopen, letter: f}
  - {name: file_put_contents, letter: p}
  - {name: mail, letter: m}
  - {name: assert, letter: a}
targets: [config.php, ")" + root + R"(/site/private"]
marks:
  - ")" + root + R"(/site/evil.php"
  - ")" + root + R"(/site/evil.txt"
whitelists:
  - version: 4
    entries:
      - {script: "", rules: [500]}
      - {script: /srv/wl.php, rules: [501]}
rules:
  - {id: 100, message: regex subject, subject: 'e\|b\|'}
  - {id: 101, message: prefix subject, subject: {prefix: abc}}
  - {id: 102, message: first character, subject: {first: e}}
  - {id: 103, message: anchored pattern, subject: 'b\|'}
  - {id: 104, message: request init only, flags: [request_init]}
  - {id: 105, message: prefix emptied later, subject: {prefix: e}}
  - {id: 200, message: dangerous file, subject: {first: f}, functions: [fopen], file_check: dangerous}
  - {id: 201, message: dangerous or excluded, subject: {first: f}, functions: [fopen],
     file_check: dangerous_or_excluded}
  - {id: 202, message: dangerous php file, subject: {first: f}, file_check: dangerous, param_set: [.php]}
  - {id: 203, message: dangerous without function map, subject: {first: f}, file_check: dangerous}
  - id: 260
    message: file check with extras
    subject: {first: f}
    file_check: dangerous
    mark_mode: mark
    param_set: [.php]
    false_positives:
      /index.php: [{subject: 'f\|'}]
  - {id: 300, message: param target, subject: {first: f}, flags: [param_target]}
  - {id: 301, message: script target, subject: {first: f}, flags: [script_target]}
  - {id: 302, message: write target, subject: {first: f}, flags: [write_target]}
  - {id: 303, message: request init flag, subject: {first: f}, flags: 8}
  - {id: 304, message: param and script target, subject: {first: f}, flags: 3}
  - {id: 305, message: script and write target, subject: {first: f}, flags: 5}
  - {id: 306, message: write and request init, subject: {first: f}, flags: 12}
  - id: 400
    message: mark and skip fp
    subject: {first: e}
    mark_mode: skip_fp
    false_positives:
      /fp.php: [{subject: 'e\|'}]
  - id: 401
    message: mark then fp
    subject: {first: e}
    mark_mode: mark
    false_positives:
      /fp.php: [{subject: 'e\|'}]
      /fp-marked.php: [{subject: 'E\|'}]
  - id: 403
    message: other mark mode
    subject: {first: e}
    mark_mode: 3
    false_positives:
      /fp-marked.php: [{subject: 'E\|'}]
  - id: 402
    message: own fp only
    subject: {first: e}
    false_positives:
      /fp.php: [{subject: 'e\|'}]
  - {id: 410, message: global fp, subject: {first: e}}
  - {id: 420, message: maybe empty subject, subject: 'x?'}
  - {id: 500, message: whitelisted everywhere, subject: {first: e}}
  - {id: 501, message: whitelisted for one script, subject: {first: e}}
  - {id: 600, message: param suffix, subject: {first: e}, param_suffix: .bak}
  - {id: 700, message: args prefix anywhere, subject: {first: e}, args: {prefix: sys}}
  - {id: 701, message: args prefix first only, subject: {first: e}, args: {prefix: sys}, flags: [param_target]}
  - {id: 702, message: args regex anywhere, subject: {first: e}, args: {regex: 'ev[a]l'}}
  - {id: 703, message: args regex first only, subject: {first: e}, args: {regex: 'ev[a]l'}, flags: [param_target]}
  - {id: 710, message: arg0 and arg1, subject: {first: f}, arg0: {prefix: /tmp}, arg1: {regex: 'w'}}
  - {id: 720, message: script suffix, subject: {first: e}, script: {suffix: /up.php}}
  - {id: 721, message: script regex, subject: {first: e}, script: {regex: 'adm[i]n/'}}
  - {id: 730, message: function map, subject: {first: e}, functions: [eval, assert]}
  - {id: 740, message: param set, subject: {first: e}, param_set: [.phtml, a.sh]}
  - {id: 750, message: everything at once, subject: 'p\|', functions: [file_put_contents],
     script: {suffix: .php}, param_suffix: .php, arg1: {prefix: "<?"}, param_set: [.php], mark_mode: mark}
  - {id: 800, message: mail, subject: {first: m}, mail_check: true}
false_positives:
  /gfp.php: [{subject: 'e\|'}]
  /empty.php: [{empty_subject: true}]
  "***": [{subject: 'b\|'}]
)";
}

// Loads the pack once per test and creates the site directory its marks and targets point into.
// Just index.php and private/x.php are written here; the marked names evil.php and evil.txt are
// not created by this fixture.
class RuleMatch : public drt::RecognizerTest {
protected:
    void SetUp() override
    {
        // The base has to run first: it sets the temporary root and fills real_root, which the
        // pack text embeds.
        drt::RecognizerTest::SetUp();
        load(pack_source(real_root), [](packer::RuleSetDef &def) {
            // A prefix rule whose stored prefix is empty: the source refuses to write one.
            for (packer::RuleDef &r : def.rules)
                if (r.id == 105)
                    r.prefix.clear();
        });
        // Built from the resolved root, as are the marks and targets in the pack, so a symbolic
        // link in the temporary path cannot make the two spellings differ.
        site = real_root + "/site";
        zt::make_dirs(site + "/private");
        zt::write_file(site + "/index.php", "<?php\n");
        zt::write_file(site + "/private/x.php", "<?php\n");
    }
    std::string site;
};

// One row: rule, call, answer, and the subject afterwards ("" keeps the call's subject).
struct Row {
    const char *name;
    uint64_t rule;
    Call call;
    int32_t expected;
    // A row that leaves this out also asserts that the subject was not marked, since the call's
    // own subject is then expected back.
    std::string after = "";
};

// Checks the answer and the subject left behind for each row, and goes on after a failure. The
// match helper sets script and parameters anew every time, so rows do not depend on each other's
// calls. The marks directory and the exclude list are not touched here: once a test has set them,
// they stay in force for its later run_rows calls.
void run_rows(const std::vector<Row> &rows)
{
    for (const Row &row : rows) {
        std::string after;
        EXPECT_EQ(drt::match(row.rule, row.call, &after), row.expected) << row.name;
        EXPECT_EQ(after, row.after.empty() ? row.call.subject : row.after) << row.name;
    }
}

TEST_F(RuleMatch, SubjectByMatchMode)
{
    // Patterns must match at offset 0: 'b\|' refuses "e|b|" although it occurs at offset 2, and
    // accepts "b|e|". An empty prefix trivially begins any subject, so a plain comparison would
    // let rule 105 fire on everything; the expected answer is 0. Rule 104 has no subject condition
    // at all, and that too means it never fires here, with or without a subject.
    run_rows({
        {"pattern matches from the start", 100, {"/srv/a.php", {}, "e|b|f|", "eval"}, 1},
        {"pattern does not match", 100, {"/srv/a.php", {}, "e|f|", "eval"}, 0},
        {"pattern matching only later is anchored out", 103, {"/srv/a.php", {}, "e|b|", "eval"}, 0},
        {"pattern on the first call", 103, {"/srv/a.php", {}, "b|e|", "base64_decode"}, 1},
        {"prefix begins the subject", 101, {"/srv/a.php", {}, "abcd", nullptr}, 1},
        {"prefix equal to the subject", 101, {"/srv/a.php", {}, "abc", nullptr}, 1},
        {"subject shorter than the prefix", 101, {"/srv/a.php", {}, "ab", nullptr}, 0},
        {"prefix elsewhere", 101, {"/srv/a.php", {}, "xabc", nullptr}, 0},
        {"empty prefix never fires", 105, {"/srv/a.php", {}, "e|", "eval"}, 0},
        {"first character equal", 102, {"/srv/a.php", {}, "e|", "eval"}, 1},
        {"first character differs", 102, {"/srv/a.php", {}, "b|e|", "eval"}, 0},
        {"first character is case-sensitive", 102, {"/srv/a.php", {}, "E|", "eval"}, 0},
        {"no main pattern in match mode 0", 104, {"/srv/a.php", {}, "e|", "eval"}, 0},
        {"no main pattern, empty subject", 104, {"/srv/a.php", {}, "", nullptr}, 0},
    });
}

TEST_F(RuleMatch, MatchModeAboveOneComparesTheFirstCharacter)
{
    // The builder writes mode 2 for a first-character rule; any other value above 1 behaves
    // the same.
    const uint8_t *r = rule(102);
    // These pin the starting point: if the builder stored another mode or letter, the changed copy
    // below would not test what it is meant to.
    ASSERT_EQ(rule_match_mode(r), 2);
    ASSERT_EQ(rule_first_char(r), 'e');
    // The match mode is changed in a local copy of the fixed-size record, so the loaded rule keeps
    // mode 2 and the global copy is not written to.
    uint8_t copy[sizeof(struct rule)];
    memcpy(copy, r, sizeof copy);
    rule_set_match_mode(copy, 7);
    // The recognizer is called directly here, without the match helper, so the script and
    // parameters have to be set by hand. No false-positive entry names /srv/a.php, which leaves
    // the first character to decide.
    set_call({"/srv/a.php", {}, "", nullptr});
    // The recognizer can change the subject in place, so it gets writable arrays and not literals.
    // The length 4 counts "e|b|" without its NUL.
    char yes[] = "e|b|", no[] = "b|e|";
    EXPECT_EQ(zarn_default_recognizer_rule_match(copy, yes, 4, "eval"), 1);
    EXPECT_EQ(zarn_default_recognizer_rule_match(copy, no, 4, "eval"), 0);
}

TEST_F(RuleMatch, WhitelistedRulesNeverFire)
{
    // Rules 500 and 501 ask for the same first character as rule 102, so each 0 is due to the
    // whitelist and not to the subject. The entry with the empty script name blocks rule 500 for a
    // named script and also when there is no current script. The entry for /srv/wl.php blocks just
    // the ids it lists, which is why rule 102 still fires there.
    run_rows({
        {"global whitelist entry", 500, {"/srv/a.php", {}, "e|", "eval"}, 0},
        {"global whitelist entry, no script", 500, {"", {}, "e|", "eval"}, 0},
        {"whitelisted for this script", 501, {"/srv/wl.php", {}, "e|", "eval"}, 0},
        {"another script", 501, {"/srv/other.php", {}, "e|", "eval"}, 1},
        {"not whitelisted", 102, {"/srv/wl.php", {}, "e|", "eval"}, 1},
    });
}

TEST_F(RuleMatch, DangerousFileCheck)
{
    std::string evil = site + "/evil.php", clean = site + "/index.php";
    std::string script = site + "/index.php";
    // Without a marks directory no file is dangerous.
    run_rows({
        {"marked file, no marks directory", 200, {script, {evil}, "f|", "fopen"}, 0},
    });
    // The row above needs the marks directory unset, and nothing but TearDown unsets it, so the
    // order of these blocks matters.
    use_marks_dir();
    // A relative parameter is resolved against the script's directory: "evil.php" called from
    // site/index.php becomes site/evil.php, which is marked. Without a script name the answer is 0
    // even for an absolute marked path. The function map counts too: rule 200 lists fopen, so
    // another name or none fails, while rule 203 has no map and accepts eval. In the last
    // parameter-set row evil.txt is marked, so it is the missing .php ending that refuses it.
    run_rows({
        {"marked file", 200, {script, {evil}, "f|", "fopen"}, 1},
        {"marked file as second parameter", 200, {script, {clean, evil}, "f|", "fopen"}, 1},
        {"marked file named relative to the script", 200, {script, {"evil.php"}, "f|", "fopen"}, 1},
        {"unmarked file", 200, {script, {clean}, "f|", "fopen"}, 0},
        {"no parameters", 200, {script, {}, "f|", "fopen"}, 0},
        {"no script name", 200, {"", {evil}, "f|", "fopen"}, 0},
        {"function outside the map", 200, {script, {evil}, "f|", "file_put_contents"}, 0},
        {"no function name", 200, {script, {evil}, "f|", nullptr}, 0},
        {"subject decides first", 200, {script, {evil}, "e|", "fopen"}, 0},
        {"parameter set holds", 202, {script, {evil}, "f|", "fopen"}, 1},
        {"parameter set fails", 202, {script, {site + "/evil.txt"}, "f|", "fopen"}, 0},
        {"no function map: any function", 203, {script, {evil}, "f|", "eval"}, 1},
    });
}

TEST_F(RuleMatch, DangerousOrExcludedCheck)
{
    std::string script = site + "/index.php";
    run_rows({
        {"no exclude list, no marks", 201, {script, {"/var/excluded/x.php"}, "f|", "fopen"}, 0},
    });
    // Loaded after the first row, which needs neither source to be present. The pattern is found
    // inside a path, as in /var/excluded/x.php, so it is not tied to the start.
    load_exclude_list("/excluded/");
    // No marks directory is set yet, so each 1 comes from the exclude list alone. Rule 203 gets
    // the same path but checks just for dangerous files, and stays at 0.
    run_rows({
        {"excluded path without marks directory", 201, {script, {"/var/excluded/x.php"}, "f|", "fopen"}, 1},
        {"excluded path in second parameter", 201, {script, {"/a/b", "/var/excluded/x"}, "f|", "fopen"}, 1},
        {"path not excluded", 201, {script, {"/var/www/x.php"}, "f|", "fopen"}, 0},
        {"function outside the map", 201, {script, {"/var/excluded/x.php"}, "f|", "eval"}, 0},
        {"dangerous-only rule ignores the exclude list", 203, {script, {"/var/excluded/x.php"}, "f|", "fopen"}, 0},
    });
    // Now the other half: evil.php is marked and does not rely on the exclude pattern, so either
    // source is enough for rule 201.
    use_marks_dir();
    run_rows({
        {"marked file", 201, {script, {site + "/evil.php"}, "f|", "fopen"}, 1},
    });
}

TEST_F(RuleMatch, FileChecksSkipMarkingAndFalsePositives)
{
    // A file-check rule with a mark mode and an own false-positive rule matching the subject:
    // it fires anyway and leaves the subject alone.
    use_marks_dir();
    std::string script = site + "/index.php";
    // The expected subject is the unchanged "f|e|". Marking would leave "F|e|", and a
    // false-positive check on the unmarked subject would find 'f\|' listed for /index.php and
    // answer 0.
    run_rows({
        {"fires unmarked without fp check", 260, {script, {site + "/evil.php"}, "f|e|", "fopen"}, 1},
    });
}

TEST_F(RuleMatch, TargetChecks)
{
    // The pack's targets work in two ways: config.php counts by its name in any directory, here
    // /srv/other, and site/private counts for whatever lies under it. target_script is itself
    // under that directory, which makes the script a target as well.
    std::string script = site + "/index.php", target_script = site + "/private/run.php";
    std::string in_target = site + "/private/x.php", config = "/srv/other/config.php", plain = "/tmp/plain.txt";
    // The number before each name is the rule's flags value. Read-only exemption looks at the
    // function and the mode together: "r" and "rb" count for fopen and fopen64, but "r" after
    // file_put_contents is just another parameter, and "r+" can write. For flags 3, bit 2 is tried
    // first, so a read-only open fires although bit 1 alone would refuse it. For flags 5, bit 1 is
    // tried before bit 4, so config.php opened with "w" from a plain script fires although bit 4
    // alone would refuse it.
    run_rows({
        // 2: no parameter may name a target.
        {"2: plain path", 300, {script, {plain}, "f|", "fopen"}, 1},
        {"2: target by name", 300, {script, {config}, "f|", "fopen"}, 0},
        {"2: target by directory", 300, {script, {plain, in_target}, "f|", "fopen"}, 0},
        {"2: relative to the script's directory", 300, {script, {"private/x.php"}, "f|", "fopen"}, 0},
        {"2: short parameters are not looked at", 300, {script, {"a", "conf"}, "f|", "fopen"}, 1},
        {"2: no parameters", 300, {script, {}, "f|", "fopen"}, 1},
        {"2: read-only open is not exempt", 300, {script, {config, "r"}, "f|", "fopen"}, 0},
        // 1: read-only opens never fire; a target parameter fails when the script is a target.
        {"1: read-only open", 301, {script, {plain, "r"}, "f|", "fopen"}, 0},
        {"1: read-only binary open", 301, {script, {plain, "rb"}, "f|", "fopen"}, 0},
        {"1: mode w", 301, {script, {plain, "w"}, "f|", "fopen"}, 1},
        {"1: mode r+ is not read-only", 301, {script, {plain, "r+"}, "f|", "fopen"}, 1},
        {"1: mode r for another function", 301, {script, {plain, "r"}, "f|", "file_put_contents"}, 1},
        {"1: fopen-like names count", 301, {script, {plain, "r"}, "f|", "fopen64"}, 0},
        {"1: target, script not a target", 301, {script, {config, "w"}, "f|", "fopen"}, 1},
        {"1: target, script a target", 301, {target_script, {config, "w"}, "f|", "fopen"}, 0},
        {"1: target, no script name", 301, {"", {config, "w"}, "f|", "fopen"}, 0},
        {"1: no target, script a target", 301, {target_script, {plain, "w"}, "f|", "fopen"}, 1},
        // 4: read-only opens and target parameters fail.
        {"4: read-only open", 302, {script, {plain, "r"}, "f|", "fopen"}, 0},
        {"4: mode w", 302, {script, {plain, "w"}, "f|", "fopen"}, 1},
        {"4: target", 302, {script, {config, "w"}, "f|", "fopen"}, 0},
        {"4: target whatever the script", 302, {"", {in_target}, "f|", "eval"}, 0},
        // None of them: never.
        {"8 alone", 303, {script, {plain}, "f|", "fopen"}, 0},
        {"8 alone, no parameters", 303, {script, {}, "f|", "fopen"}, 0},
        // The first of 2, 1, 4 that is set decides.
        {"3: 2 decides, read-only open passes", 304, {script, {plain, "r"}, "f|", "fopen"}, 1},
        {"3: 2 decides, target fails", 304, {script, {config, "w"}, "f|", "fopen"}, 0},
        {"5: 1 decides, target with a plain script passes", 305, {script, {config, "w"}, "f|", "fopen"}, 1},
        {"5: 1 decides, read-only open fails", 305, {script, {plain, "r"}, "f|", "fopen"}, 0},
        {"12: 4 decides", 306, {script, {plain, "w"}, "f|", "fopen"}, 1},
        {"12: 4 decides, target fails", 306, {script, {config, "w"}, "f|", "fopen"}, 0},
    });
}

TEST_F(RuleMatch, MarkingAndFalsePositives)
{
    // Marking turns "e|b|" into "E|b|" and comes before the veto, so rule 401 is stopped by the
    // entry written as 'E\|' and not by 'e\|', because case counts. A vetoed call keeps its mark.
    // A rule with its own table never falls back to the global one: rule 402 fires for
    // /srv/gfp.php, which the global table lists. Rule 420 uses 'x?' because it matches nothing as
    // well as x, which lets an empty subject get as far as the veto. Rule 740 has no mark_mode,
    // yet its parameter set marks the subject.
    run_rows({
        // mark_mode 1: marked, fires even though its false-positive rule matches.
        {"skip_fp, fp would match", 400, {"/srv/fp.php", {}, "e|b|", "eval"}, 1, "E|b|"},
        {"skip_fp, no fp entry", 400, {"/srv/a.php", {}, "e|b|", "eval"}, 1, "E|b|"},
        {"skip_fp, subject fails: no mark", 400, {"/srv/a.php", {}, "b|", "eval"}, 0},
        // mark_mode 2: marked first, then the false-positive check decides.
        // The false-positive rules see the subject as marked.
        {"mark, fp matches the marked subject", 401, {"/srv/fp-marked.php", {}, "e|b|", "eval"}, 0, "E|b|"},
        {"mark, fp written for the unmarked subject", 401, {"/srv/fp.php", {}, "e|b|", "eval"}, 1, "E|b|"},
        {"mark, no fp entry", 401, {"/srv/a.php", {}, "e|b|", "eval"}, 1, "E|b|"},
        // Any other non-zero mark mode marks like 2.
        {"mode 3, fp matches", 403, {"/srv/fp-marked.php", {}, "e|", "eval"}, 0, "E|"},
        {"mode 3, no fp entry", 403, {"/srv/a.php", {}, "e|", "eval"}, 1, "E|"},
        // mark_mode 0: no mark.
        {"own table vetoes", 402, {"/srv/fp.php", {}, "e|b|", "eval"}, 0},
        {"own table, script not listed", 402, {"/srv/a.php", {}, "e|b|", "eval"}, 1},
        {"own table replaces the global one", 402, {"/srv/gfp.php", {}, "e|b|", "eval"}, 1},
        {"global table vetoes", 410, {"/srv/gfp.php", {}, "e|b|", "eval"}, 0},
        {"global table, script not listed", 410, {"/srv/a.php", {}, "e|b|", "eval"}, 1},
        {"global table, pattern does not match", 410, {"/srv/gfp.php", {}, "e|", "eval"}, 0},
        {"any-script entry is not consulted", 410, {"/srv/a.php", {}, "e|b|", "eval"}, 1},
        {"no script name", 410, {"", {}, "e|b|", "eval"}, 1},
        // An "A" false-positive rule vetoes only an empty subject.
        {"A rule, empty subject", 420, {"/srv/empty.php", {}, "", nullptr}, 0},
        {"A rule, subject present", 420, {"/srv/empty.php", {}, "x|", nullptr}, 1},
        {"empty subject, no A rule", 420, {"/srv/a.php", {}, "", nullptr}, 1},
        // The parameter set marks too.
        {"param set marks", 740, {"/srv/a.php", {"/up/b.phtml"}, "e|b|", "eval"}, 1, "E|b|"},
    });
}

TEST_F(RuleMatch, EmptyGlobalTable)
{
    // A rule set without global false-positive rules: a rule without its own fires.
    load(R"(
functions:
  - {name: eval, letter: e}
rules:
  - {id: 1, message: plain, subject: {first: e}}
)");
    // With the fixture's pack this script and subject are vetoed for a rule without its own table.
    // After the second load no such entry is left, so the answer turns to 1.
    run_rows({{"empty global table", 1, {"/srv/gfp.php", {}, "e|", "eval"}, 1}});
}

TEST_F(RuleMatch, ParameterConditions)
{
    // The flag on rules 701 and 703 does two things: it limits the args condition to parameter 0,
    // and it brings in the target check, which "system" and "do eval" pass because they name no
    // target. A suffix may be the whole parameter for param_suffix, but the parameter set wants
    // more than four characters: "xa.sh" has five and fires, while "a.sh" equals an entry and
    // still fails. For rule 710 the index is fixed: parameter 0 must begin with /tmp and parameter
    // 1 must exist and contain w.
    run_rows({
        // param_suffix: some parameter ends with it.
        {"suffix in parameter 0", 600, {"/srv/a.php", {"a.bak"}, "e|", "eval"}, 1},
        {"suffix in a later parameter", 600, {"/srv/a.php", {"x", "y", "z", "w.bak"}, "e|", "eval"}, 1},
        {"suffix is the whole parameter", 600, {"/srv/a.php", {".bak"}, "e|", "eval"}, 1},
        {"suffix not at the end", 600, {"/srv/a.php", {"a.bak.txt"}, "e|", "eval"}, 0},
        {"parameter shorter than the suffix", 600, {"/srv/a.php", {"bak"}, "e|", "eval"}, 0},
        {"suffix without parameters", 600, {"/srv/a.php", {}, "e|", "eval"}, 0},
        // args prefix: any parameter with flags 0, parameter 0 only with flags above 0.
        {"args prefix in parameter 1", 700, {"/srv/a.php", {"x", "system"}, "e|", "eval"}, 1},
        {"args prefix missing", 700, {"/srv/a.php", {"x", "echo"}, "e|", "eval"}, 0},
        {"args prefix not at the start", 700, {"/srv/a.php", {"ossys"}, "e|", "eval"}, 0},
        {"args prefix without parameters", 700, {"/srv/a.php", {}, "e|", "eval"}, 0},
        {"args prefix, parameter too short", 700, {"/srv/a.php", {"sy"}, "e|", "eval"}, 0},
        {"flags: parameter 1 does not count", 701, {"/srv/a.php", {"x", "system"}, "e|", "eval"}, 0},
        {"flags: parameter 0", 701, {"/srv/a.php", {"system", "x"}, "e|", "eval"}, 1},
        // args regex: not anchored.
        {"args regex in parameter 1", 702, {"/srv/a.php", {"x", "my eval"}, "e|", "eval"}, 1},
        {"args regex missing", 702, {"/srv/a.php", {"x", "evil"}, "e|", "eval"}, 0},
        {"args regex without parameters", 702, {"/srv/a.php", {}, "e|", "eval"}, 0},
        {"flags: regex parameter 1 does not count", 703, {"/srv/a.php", {"x", "eval"}, "e|", "eval"}, 0},
        {"flags: regex parameter 0", 703, {"/srv/a.php", {"do eval", "x"}, "e|", "eval"}, 1},
        // arg0 prefix and arg1 pattern, both required.
        {"arg0 and arg1 hold", 710, {"/srv/a.php", {"/tmp/x", "w+"}, "f|", "fopen"}, 1},
        {"arg1 pattern not anchored", 710, {"/srv/a.php", {"/tmp/x", "rw"}, "f|", "fopen"}, 1},
        {"arg1 missing", 710, {"/srv/a.php", {"/tmp/x"}, "f|", "fopen"}, 0},
        {"arg0 fails", 710, {"/srv/a.php", {"/var/x", "w"}, "f|", "fopen"}, 0},
        {"arg1 fails", 710, {"/srv/a.php", {"/tmp/x", "r"}, "f|", "fopen"}, 0},
        {"no parameters", 710, {"/srv/a.php", {}, "f|", "fopen"}, 0},
        // param_set: a parameter longer than four characters ends with an entry.
        {"param set entry", 740, {"/srv/a.php", {"x", "/up/b.phtml"}, "e|", "eval"}, 1, "E|"},
        {"param set, five characters", 740, {"/srv/a.php", {"xa.sh"}, "e|", "eval"}, 1, "E|"},
        {"param set, four characters are too short", 740, {"/srv/a.php", {"a.sh"}, "e|", "eval"}, 0},
        {"param set, no entry", 740, {"/srv/a.php", {"/up/b.php"}, "e|", "eval"}, 0},
        {"param set, no parameters", 740, {"/srv/a.php", {}, "e|", "eval"}, 0},
    });
}

TEST_F(RuleMatch, ScriptAndFunctionConditions)
{
    // The suffix /up.php has seven characters, so "/up.php" just fits and "up.php" is one short.
    // The regex may match anywhere in the script name, as adm[i]n/ does in /srv/admin/x.php. The
    // function name is tested apart from the subject: rule 730 fires for assert although the
    // subject's letter belongs to eval. A null name fails once a rule has a function map, but rule
    // 102 has none and fires.
    run_rows({
        {"script suffix", 720, {"/srv/up.php", {}, "e|", "eval"}, 1},
        {"script suffix is the whole name", 720, {"/up.php", {}, "e|", "eval"}, 1},
        {"script suffix differs", 720, {"/srv/upload.php", {}, "e|", "eval"}, 0},
        {"script name shorter than the suffix", 720, {"up.php", {}, "e|", "eval"}, 0},
        {"script suffix, no script", 720, {"", {}, "e|", "eval"}, 0},
        {"script regex not anchored", 721, {"/srv/admin/x.php", {}, "e|", "eval"}, 1},
        {"script regex fails", 721, {"/srv/x.php", {}, "e|", "eval"}, 0},
        {"script regex, no script", 721, {"", {}, "e|", "eval"}, 0},
        {"function in the map", 730, {"/srv/a.php", {}, "e|", "assert"}, 1},
        {"function outside the map", 730, {"/srv/a.php", {}, "e|", "system"}, 0},
        {"function map is case-sensitive", 730, {"/srv/a.php", {}, "e|", "EVAL"}, 0},
        {"no function name", 730, {"/srv/a.php", {}, "e|", nullptr}, 0},
        {"no function map: any name", 102, {"/srv/a.php", {}, "e|", nullptr}, 1},
    });
}

TEST_F(RuleMatch, AllConditionsTogether)
{
    // This call meets every condition of rule 750, and each later row changes one part of it, so a
    // 0 can be traced to that part. The wrong file is the exception in one respect: b.txt fails
    // both param_suffix and param_set. Rows that fail also expect "p|e|" back, so no mark may be
    // left when a condition does not hold.
    Call ok{"/srv/site/a.php", {"/srv/site/b.php", "<?php"}, "p|e|", "file_put_contents"};
    run_rows({
        {"all hold", 750, ok, 1, "P|e|"},
        {"wrong function", 750, {ok.script, ok.params, ok.subject, "eval"}, 0},
        {"wrong script", 750, {"/srv/site/a.inc", ok.params, ok.subject, ok.func}, 0},
        {"wrong content", 750, {ok.script, {"/srv/site/b.php", "text"}, ok.subject, ok.func}, 0},
        {"wrong file", 750, {ok.script, {"/srv/site/b.txt", "<?php"}, ok.subject, ok.func}, 0},
    });
}

TEST_F(RuleMatch, MailCheckDefersToTheMailHeuristic)
{
    // Once the subject fits, the heuristic alone decides: no mark, no false-positive check.
    for (const char *name : {"mail", "fsockopen", "eval"}) {
        // The expected answer is taken from the heuristic itself, so the test pins the hand-over
        // and not what the heuristic decides for each name. Rule 800 has no function map, so all
        // three names get as far as the mail check.
        std::string after;
        EXPECT_EQ(match(800, {"/srv/a.php", {"x"}, "m|", name}, &after), zarn_check_mail_heuristic(name)) << name;
        EXPECT_EQ(after, "m|") << name;
    }
    // The subject is tested before the heuristic: "e|" does not begin with m, so the answer is 0
    // whatever the heuristic would say about mail.
    EXPECT_EQ(match(800, {"/srv/a.php", {}, "e|", "mail"}), 0);
}

TEST_F(RuleMatch, ParamFopPrecheck)
{
    const uint8_t *r = rule(710);  // arg0 prefix, arg1 pattern
    // Rule 100 sets no arg0, so its matcher is the empty kind 0. The kinds are asserted before the
    // rows run, so that each row tests the sort of matcher its name says.
    const uint8_t *none = rule_arg0_matcher(rule(100));
    const uint8_t *prefix = rule_arg0_matcher(r), *regex = rule_arg1_matcher(r);
    ASSERT_EQ(arg_matcher_kind(none), 0);
    ASSERT_EQ(arg_matcher_kind(prefix), 1);
    ASSERT_EQ(arg_matcher_kind(regex), 2);
    // The matcher looks at the parameter with the given index and at no other: "/tmp/x" at index 0
    // does not help when index 1 is asked for. Kind 0 holds even where there is no parameter,
    // while a prefix or pattern needs one to be there. In the last two rows parameter 0 would
    // satisfy the prefix, so the 0 comes from the index: the slots run from 0 to 9, so 10 and -1
    // name none.
    struct Case {
        const char *name;
        const uint8_t *matcher;
        std::vector<std::string> params;
        int32_t index;
        int32_t expected;
    } cases[] = {
        {"no condition, index past the parameters", none, {"x"}, 1, 1},
        {"no condition, no parameters", none, {}, 0, 1},
        {"prefix, index past the parameters", prefix, {"/tmp/x"}, 1, 0},
        {"pattern, index past the parameters", regex, {"w"}, 1, 0},
        {"prefix on its index", prefix, {"x", "/tmp/y"}, 1, 1},
        {"prefix on another index", prefix, {"/tmp/x", "y"}, 1, 0},
        {"pattern on its index", regex, {"x", "w"}, 1, 1},
        {"pattern fails", regex, {"w", "r"}, 1, 0},
        {"index 10 is beyond the loop", prefix, {"/tmp"}, 10, 0},
        {"negative index", prefix, {"/tmp"}, -1, 0},
    };
    for (const Case &c : cases) {
        // The matcher reads the captured parameters of the current call, so they are set anew for
        // each case before it runs.
        set_call({"/srv/a.php", c.params, "", nullptr});
        EXPECT_EQ(zarn_precheck_param_fop(c.matcher, c.index), c.expected) << c.name;
    }
}

TEST_F(RuleMatch, ScriptRulesDecideTheSameWay)
{
    // A script rule record is decided like a rule of the global copy.
    load(R"(
functions:
  - {name: eval, letter: e}
script_rules:
  index:
    "*": all
  sets:
    all:
      - {id: 9001, message: script rule, subject: {first: e}, mark_mode: mark, param_suffix: .bak}
)");
    static const char kAll[] = "*";
    // The index maps "*" to the set all, whose one rule is 9001, so first_rule is that record.
    // Both pointers are asserted before use, since a failed lookup would otherwise be
    // dereferenced.
    script_rule_set *set = zarn_get_script_rules(kAll, kAll);
    ASSERT_NE(set, nullptr);
    ASSERT_NE(set->first_rule, nullptr);
    set_call({"/srv/a.php", {"x.bak"}, "", nullptr});
    char yes[] = "e|";
    EXPECT_EQ(zarn_default_recognizer_rule_match(set->first_rule, yes, 2, "eval"), 1);
    EXPECT_STREQ(yes, "E|");
    set_call({"/srv/a.php", {"x.txt"}, "", nullptr});
    // A fresh array is needed because the first call left "E|" in yes, and that would already fail
    // on the first character. Here the subject fits and x.txt lacks the .bak suffix, so an
    // unchanged "e|" shows that the parameter condition is tested before the mark is written.
    char no[] = "e|";
    EXPECT_EQ(zarn_default_recognizer_rule_match(set->first_rule, no, 2, "eval"), 0);
    EXPECT_STREQ(no, "e|");
}

}  // namespace
