// The bits of word 0 with a fixed meaning: the exclude and domain databases, the mail
// heuristic, read-only opens, danger marks and the exclude list.
#include "matching_fixture.h"

#include "pd/marks.h"

#include "core/foundation/fixed_paths.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/filter.h"
#include "zarn/foundation.h"
#include "zarn/params.h"

#include <limits.h>
#include <stdlib.h>

using namespace rmt;

namespace {

// Runs single matcher calls against small rule databases built in memory and compares the whole of
// word 0 with an expected value. A test builds a PdModel, loads it, sets the parameters and script
// name where they matter, then calls with one record and reads the bits. Since the comparison is
// for equality, a stray bit fails a case just as a lost one does. The danger mark test also needs
// files on disk, a marks directory and a compiled exclude list, which reach the matcher through
// settings outside the model.
class Word0 : public MatchingTest {};

// The exclude database over parameters and the script name.
PdModel exclude_model(uint64_t flags)
{
    PdModel m = one_record("probe", flags);
    // Both "not excluded" bits are set before the scan starts. The matcher only has to take one
    // away on a hit, so a scan that is skipped leaves them standing.
    m.initial_bits = {8, 9};
    // The patterns share bit 0 because only the fact of a hit counts, not which pattern made it.
    // "cache" also needs its confirm pattern to match from the first byte: "/srv/cache/x" passes,
    // while "/tmp/cache/x" is found by the scan and then turned down.
    m.databases = {{"excl", {pat("^/var/www/vendor/", 0), pat("^abc", 0), pat("cache", 0, "/srv/")}}};
    m.exclude_db = 0;
    return m;
}

TEST_F(Word0, ExcludeDatabase)
{
    // This is the value for a call where nothing was excluded, equal to initial bits 8 and 9.
    const uint64_t start = PD_BIT_ARG_NOT_EXCLUDED | PD_BIT_SCRIPT_NOT_EXCLUDED;
    // A parameter hit swaps one bit for another, whereas a script hit merely clears its "not
    // excluded" bit and sets nothing in its place.
    const uint64_t arg_hit = PD_BIT_ARG_EXCLUDED | PD_BIT_SCRIPT_NOT_EXCLUDED;
    struct Case {
        const char *name;
        uint64_t flags;
        std::vector<std::string> params;
        std::string script;
        // The length cases use text that "^abc" would match, so "abcd" giving no hit shows the
        // limit at work: four bytes are skipped, five are scanned. The parameter and script limits
        // are the same but are checked separately.
        uint64_t want;
    } cases[] = {
        {"parameter excluded", PD_FLAG_EXCLUDE_ARGS, {"x", "/var/www/vendor/a.php"}, "/s.php", arg_hit},
        {"by the other flag", PD_FLAG_EXCLUDE_ARGS2, {"/var/www/vendor/a.php"}, "/s.php", arg_hit},
        {"parameter not excluded", PD_FLAG_EXCLUDE_ARGS, {"/var/www/site/a.php"}, "", start},
        {"parameters of four bytes are not scanned", PD_FLAG_EXCLUDE_ARGS, {"abcd"}, "", start},
        {"five bytes are", PD_FLAG_EXCLUDE_ARGS, {"abcde"}, "", arg_hit},
        {"confirmed parameter", PD_FLAG_EXCLUDE_ARGS, {"/srv/cache/x"}, "", arg_hit},
        {"unconfirmed parameter", PD_FLAG_EXCLUDE_ARGS, {"/tmp/cache/x"}, "", start},
        {"no parameters", PD_FLAG_EXCLUDE_ARGS, {}, "/var/www/vendor/a.php", start},
        {"script excluded", PD_FLAG_EXCLUDE_SCRIPT, {"/var/www/vendor/a.php"}, "/var/www/vendor/s.php",
         PD_BIT_ARG_NOT_EXCLUDED},
        {"script of four characters is not scanned", PD_FLAG_EXCLUDE_SCRIPT, {}, "abcd", start},
        {"five are", PD_FLAG_EXCLUDE_SCRIPT, {}, "abcde", PD_BIT_ARG_NOT_EXCLUDED},
        {"script confirmed", PD_FLAG_EXCLUDE_SCRIPT, {}, "/srv/cache.php", PD_BIT_ARG_NOT_EXCLUDED},
        {"script unconfirmed", PD_FLAG_EXCLUDE_SCRIPT, {}, "/var/cache.php", start},
        {"both", PD_FLAG_EXCLUDE_ARGS | PD_FLAG_EXCLUDE_SCRIPT, {"abcde"}, "abcde", PD_BIT_ARG_EXCLUDED},
        {"flags off", 0, {"/var/www/vendor/a.php"}, "/var/www/vendor/s.php", start},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load(exclude_model(c.flags));
        params(c.params);
        // Set for each case, even when empty, so that no script name from the case before can
        // decide the result.
        script(c.script);
        EXPECT_EQ(call(rec(0)).bits, c.want);
    }
}

TEST_F(Word0, DomainDatabase)
{
    struct Case {
        const char *name;
        std::vector<std::string> params;
        bool want;
    } cases[] = {
        {"url", {"http://www.pastebin.com/raw/1"}, true},
        {"bare host", {"pastebin.com"}, true},
        {"host with port", {"https://pastebin.com:443/x"}, true},
        {"other host", {"https://example.com/pastebin.com"}, false},
        {"later parameter", {"abc", "x", "http://pastebin.com/"}, true},
        {"four bytes are not looked at", {"x.yz"}, false},
        {"short form after a longer host", {"http://longer-domain.example/", "ftp://x.y"}, true},
        {"longer host after the short form", {"ftp://x.y", "http://longer-domain.example/"}, true},
        {"a short host is not the tail of a longer one", {"http://x.y.example/", "ftp://q"}, false},
        {"no parameters", {}, false},
    };
    PdModel m = one_record("probe", PD_FLAG_DOMAINS);
    // The third pattern is there to catch leftovers between parameters. If "q" were written over
    // the earlier host "x.y.example" and the old length kept, the text would read "q.y.example"
    // and match, so that case expects no hit.
    m.databases = {{"dom", {pat("^pastebin\\.com$", 0), pat("^x\\.y$", 0), pat("^q\\.y\\.example$", 0)}}};
    m.domain_db = 0;
    // One load serves all cases, since only the parameters change between them.
    load(m);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        params(c.params);
        EXPECT_EQ(call(rec(0)).bits, c.want ? PD_BIT_DOMAIN_LISTED : 0);
    }
}

TEST_F(Word0, MailBitFollowsTheRecordsName)
{
    struct Case {
        const char *name;
        // For "mail" the name alone is enough, even with no parameters. For "fsockopen" parameter
        // 1 is the port and decides: "465" sets the bit, "80" does not.
        std::optional<std::string> func;
        uint64_t flags;
        std::vector<std::string> params;
        bool want;
    } cases[] = {
        {"mail", "mail", PD_FLAG_MAIL, {}, true},
        {"mail without the flag", "mail", 0, {}, false},
        {"fsockopen to a mail port", "fsockopen", PD_FLAG_MAIL, {"mx", "465"}, true},
        {"fsockopen elsewhere", "fsockopen", PD_FLAG_MAIL, {"mx", "80"}, false},
        {"record without a name", std::nullopt, PD_FLAG_MAIL, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PdModel m = one_record("x", c.flags);
        // Replaces the name "x" given to one_record. An empty optional leaves the record with no
        // name at all, which must give no mail bit even though the flag is set.
        m.records[0].name = c.func;
        load(m);
        params(c.params);
        EXPECT_EQ(call(rec(0)).bits, c.want ? PD_BIT_MAIL_PORT : 0);
    }
}

TEST_F(Word0, ReadOnlyOpensOfTheFopenRecord)
{
    struct Case {
        const char *name;
        bool fopen_record;
        uint64_t flags;
        std::vector<std::string> params;
        // True only for the exact modes "r" and "rb". The comparison is case sensitive and takes
        // the whole mode, so "rb+", "br" and "R" keep the bit, as does a call with no second
        // parameter.
        bool cleared;
    } cases[] = {
        {"r", true, PD_FLAG_READ_ONLY_OPEN, {"/f", "r"}, true},
        {"rb", true, PD_FLAG_READ_ONLY_OPEN, {"/f", "rb"}, true},
        {"rb+", true, PD_FLAG_READ_ONLY_OPEN, {"/f", "rb+"}, false},
        {"w", true, PD_FLAG_READ_ONLY_OPEN, {"/f", "w"}, false},
        {"r+", true, PD_FLAG_READ_ONLY_OPEN, {"/f", "r+"}, false},
        {"br", true, PD_FLAG_READ_ONLY_OPEN, {"/f", "br"}, false},
        {"R", true, PD_FLAG_READ_ONLY_OPEN, {"/f", "R"}, false},
        {"empty mode", true, PD_FLAG_READ_ONLY_OPEN, {"/f", ""}, false},
        {"no mode", true, PD_FLAG_READ_ONLY_OPEN, {"r"}, false},
        {"without the flag", true, 0, {"/f", "r"}, false},
        {"another function", false, PD_FLAG_READ_ONLY_OPEN, {"/f", "r"}, false},
        {"another function, rb", false, PD_FLAG_READ_ONLY_OPEN, {"/f", "rb"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PdModel m = one_record("fopen_like", c.flags);
        // Bit 12 is PD_BIT_NOT_READ_ONLY. It has to be set beforehand because a read-only open
        // shows itself by clearing it; without this line each case would end at 0.
        m.initial_bits = {12};
        // Both records carry the same flags, so a difference between them comes from which record
        // is called and not from the flag.
        m.fopen = record("fopen", c.flags);
        load(m);
        params(c.params);
        EXPECT_EQ(call(c.fopen_record ? fopen_rec() : rec(0)).bits, c.cleared ? 0 : PD_BIT_NOT_READ_ONLY);
    }
    // The recorded length decides, not the bytes after it.
    PdModel m = one_record("x", 0);
    m.initial_bits = {12};
    m.fopen = record("fopen", PD_FLAG_READ_ONLY_OPEN);
    load(m);
    params({"/f", "rb"});
    // Changed after params(), which has filled in the real lengths. With length 1 the stored "rb"
    // counts as "r" and the bit is cleared.
    param_lens[1] = 1;
    EXPECT_EQ(call(fopen_rec()).bits, 0u);
    params({"/f", "r"});
    // Two bytes are now compared, and the one after "r" is not "b", so the mode is neither "r" nor
    // "rb" and the bit stays.
    param_lens[1] = 2;
    EXPECT_EQ(call(fopen_rec()).bits, PD_BIT_NOT_READ_ONLY);
}

// Resolves symbolic links so that the paths built on the result are the real ones. The path must
// already exist; if it cannot be resolved it comes back unchanged. The buffer has PATH_MAX bytes
// because realpath requires that much of a buffer it is given.
std::string real(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

TEST_F(Word0, DangerMarksAndTheExcludeList)
{
    const std::string base = real(root.path());
    const std::string site = base + "/site";
    const std::string marked = site + "/up/shell.php", plain = site + "/up/plain.php";
    const std::string excluded = base + "/srv/excluded/a.php";
    zt::write_file(marked, "<?php");
    zt::write_file(plain, "<?php");
    zt::write_file(excluded, "<?php");
    const std::string marks = base + "/marks";
    // Only the first file gets a mark. The plain file lies in the same directory, so its cases
    // show that a mark covers one file and not its neighbours.
    write_danger_mark_files({marked}, marks);

    const std::string compiled = root.path() + ZARN_PATH_PD_COMBINED_COMPILED;
    // The part before the last slash is the parent directory, which is created before the compiled
    // list is written into it.
    zt::make_dirs(compiled.substr(0, compiled.rfind('/')));
    zarn_compile_abs_regex("^.*/srv/excluded/", compiled.c_str(), 0);
    // Whatever list was loaded before is dropped first, so the pattern tested below comes from the
    // file just compiled.
    zarn_free_exclude_list();
    zarn_load_exclude_list(nullptr);
    // Stops here if no list was loaded, since the cases expecting E could not hold and those
    // expecting 0 would prove nothing.
    ASSERT_NE(exclude_pattern, nullptr);

    // E stands for either cause. A marked file gives D alone under the danger flag but D | E once
    // the exclude-list flag is on, and an excluded file gives E alone.
    const uint64_t D = PD_BIT_DANGER_FILE, E = PD_BIT_DANGER_OR_EXCLUDED;
    struct Case {
        const char *name;
        uint64_t flags;
        bool marks_dir;
        // The mark lookup needs a script name even when the parameter is absolute, and a relative
        // parameter is resolved against the script's directory: "up/shell.php" from site/index.php
        // is the marked file. The exclude list works with an empty script name.
        std::string script;
        std::vector<std::string> params;
        int exclude_opt;
        uint64_t want;
    } cases[] = {
        {"marked file", PD_FLAG_DANGER_FILE, true, site + "/index.php", {marked}, 1, D},
        {"relative to the script", PD_FLAG_DANGER_FILE, true, site + "/index.php", {"up/shell.php"}, 1, D},
        {"later parameter", PD_FLAG_DANGER_FILE, true, site + "/index.php", {"", plain, marked}, 1, D},
        {"unmarked file", PD_FLAG_DANGER_FILE, true, site + "/index.php", {plain}, 1, 0},
        {"no marks directory", PD_FLAG_DANGER_FILE, false, site + "/index.php", {marked}, 1, 0},
        {"no script name", PD_FLAG_DANGER_FILE, true, "", {marked}, 1, 0},
        {"no parameters", PD_FLAG_DANGER_FILE, true, site + "/index.php", {}, 1, 0},
        {"flag off", 0, true, site + "/index.php", {marked}, 1, 0},
        {"exclude-list flag checks marks too", PD_FLAG_EXCLUDE_LIST, true, site + "/index.php", {marked}, 1, D | E},
        {"both flags", PD_FLAG_DANGER_FILE | PD_FLAG_EXCLUDE_LIST, true, site + "/index.php", {marked}, 1, D | E},
        {"exclude list", PD_FLAG_EXCLUDE_LIST, true, site + "/index.php", {excluded}, 1, E},
        {"exclude list without marks", PD_FLAG_EXCLUDE_LIST, false, "", {excluded}, 1, E},
        {"exclude list switched off", PD_FLAG_EXCLUDE_LIST, true, site + "/index.php", {excluded}, 0, 0},
        {"exclude list needs its flag", PD_FLAG_DANGER_FILE, true, site + "/index.php", {excluded}, 1, 0},
        {"neither", PD_FLAG_EXCLUDE_LIST, true, site + "/index.php", {plain}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load(one_record("probe", c.flags));
        // A null directory turns the mark lookup off, while the exclude list keeps working.
        zarn_set_malware_directory_config(c.marks_dir ? marks.c_str() : nullptr);
        zarn_set_exclude_list_opt(c.exclude_opt);
        params(c.params);
        script(c.script);
        EXPECT_EQ(call(rec(0)).bits, c.want);
    }
    // The option outlives the test, so it is left switched on for whatever runs next.
    zarn_set_exclude_list_opt(1);
}

// The danger bit from the initial words also gives the exclude-list bit.
TEST_F(Word0, InitialDangerBitGivesTheExcludeListBit)
{
    PdModel m = one_record("probe", PD_FLAG_EXCLUDE_LIST);
    // Bit 13 is PD_BIT_DANGER_FILE. Here it comes from the model and not from a marks lookup,
    // which shows that the second bit is derived from the state of word 0.
    m.initial_bits = {13};
    load(m);
    EXPECT_EQ(call(rec(0)).bits, PD_BIT_DANGER_FILE | PD_BIT_DANGER_OR_EXCLUDED);
}

}  // namespace
