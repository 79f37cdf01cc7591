// zarn-pack: builds the data files of the protection library from a rule pack source.
//
//   zarn-pack [options] SOURCE.yaml OUTROOT
//
// Every file is written at its fixed path under OUTROOT (OUTROOT + "/usr/share/zarn-php-opts/
// ..."), so that OUTROOT can be handed to zarn_set_root. Errors in the source are reported as
// "zarn-pack: SOURCE:LINE:COLUMN: message" and end the run with status 1; bad usage ends it
// with status 2.

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/fixed_paths.h"
#include "pack.h"
#include "pd/pd_database.h"

namespace {

// Command line front end of the packer: it turns the arguments into Options, loads the source,
// hands it to write_pack and prints the report. parse_args signals misuse with UsageError, which
// main answers with the usage text and status 2. Failures while loading or writing end in one of
// the later handlers and status 1. Removed files are listed on standard output, while warnings,
// kept files and errors go to standard error.
const char kUsage[] =
    "usage: zarn-pack [options] SOURCE.yaml OUTROOT\n"
    "Writes the files described by SOURCE.yaml at their fixed paths under OUTROOT.\n"
    "  --only KINDS        write only these kinds (comma-separated): rules, script-rules,\n"
    "                      pd, whitelists, marks, exclusions; default: every kind the source has\n"
    "  --generation G      where the rules file and the pd database go: default\n"
    "                      (" ZARN_DIR_OPTS "), versioned (" ZARN_DIR_SIGS "PA_RULES_VERSION/) or both\n"
    "  --no-mmap           write only the plain dumps, not the mmap dumps beside them\n"
    "  --marks-dir DIR     the danger marks directory (default OUTROOT/marks)\n"
    "  -j N, --jobs N      compile on N threads (default: one per processor); the files\n"
    "                      are the same for every N\n"
    "  --split-above N     compile a pd database of more than N patterns in parts of at most\n"
    "                      N, stored as a database set (default 10000; none: never)\n"
    "  --keep-old          keep the files an earlier pack left in OUTROOT that this run does\n"
    "                      not write (by default they are removed, and listed)\n"
    "Options taking a value also accept the form --option=VALUE.\n"
    "Every file is written 0644 and every directory made 0755, whatever the umask; the lock\n"
    "file is created when missing; a symlink inside OUTROOT is refused, never followed.\n";

struct Options {
    packer::PackOptions pack;
    std::string source;
};

// Derives from std::runtime_error, so main must catch it before std::exception, or bad usage would
// end with status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options and the two positional arguments may come in any order. A repeated option replaces the
// earlier value, except --only, whose kinds add up.
Options parse_args(int argc, char **argv)
{
    Options o;
    // Makes write_pack create the lock file and, at the end, deal with what an earlier pack left;
    // keep_old then decides between listing and removing those files.
    o.pack.complete_root = true;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // --option=VALUE is the same as --option VALUE.
        std::string inline_value;
        bool has_inline = false;
        // The cut is at the first "=", so a value may itself contain one. Only the "--" forms are
        // split: "-j=4" reaches the jobs branch whole and is refused there because "=4" does not
        // start with a digit.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_inline = true;
        }
        // Gives the current option's value, from after the "=" or else from the next argument,
        // advancing i past it. Clearing has_inline marks the inline value as used, which the check
        // at the end of the loop depends on. An empty inline value is returned as it is and does
        // not fall back to the next argument.
        auto value = [&]() -> std::string {
            if (has_inline) {
                has_inline = false;
                return inline_value;
            }
            if (i + 1 >= argc)
                throw UsageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--only") {
            std::stringstream ss(value());
            std::string k;
            // "rules,,pd" yields an empty piece, which is refused as an unknown kind, while
            // "rules," yields just "rules".
            while (std::getline(ss, k, ',')) {
                bool known = false;
                for (const char *kind : packer::kPackKinds)
                    known |= k == kind;
                if (!known)
                    throw UsageError("unknown kind \"" + k + "\"");
                o.pack.only.insert(k);
            }
            // An empty set means every kind to write_pack, so "--only=" must not get through as if
            // it had restricted the run.
            if (o.pack.only.empty())
                throw UsageError("--only needs at least one kind");
        } else if (a == "--generation") {
            // Each choice sets both flags, so the last --generation decides alone.
            std::string g = value();
            if (g == "default")
                o.pack.default_generation = true, o.pack.versioned_generation = false;
            else if (g == "versioned")
                o.pack.default_generation = false, o.pack.versioned_generation = true;
            else if (g == "both")
                o.pack.default_generation = true, o.pack.versioned_generation = true;
            else
                throw UsageError("--generation must be default, versioned or both");
        } else if (a == "--no-mmap") {
            o.pack.mmap = false;
        } else if (a == "--keep-old") {
            o.pack.keep_old = true;
        } else if (a == "--marks-dir") {
            o.pack.marks_dir = value();
        } else if (a == "-j" || a == "--jobs" || (a.size() > 2 && a.compare(0, 2, "-j") == 0)) {
            // "-j8" carries its number attached; for "--jobs" the second character is "-", so the
            // number comes from value().
            std::string n = a.size() > 2 && a[1] == 'j' ? a.substr(2) : value();
            char *end = nullptr;
            errno = 0;
            // strtoul would skip blanks and accept a sign, so the first character must be a digit.
            // When it is not, v is 0 and end stays null; the test below checks v first and so
            // never reads through end.
            unsigned long v = n.empty() || !isdigit((unsigned char)n[0]) ? 0 : strtoul(n.c_str(), &end, 10);
            if (v == 0 || v > 1024 || errno != 0 || *end != '\0')
                throw UsageError(a + " needs a number of jobs from 1 to 1024");
            o.pack.jobs = (unsigned)v;
        } else if (a == "--split-above") {
            std::string n = value();
            char *end = nullptr;
            errno = 0;
            // Both "none" and malformed text give 0 here with end still null. "none" is therefore
            // tested first below, and any 0 after that is refused before end is read. "12x" gives
            // 12 but leaves end at "x", which is refused too.
            unsigned long long v = n == "none" ? 0 : !n.empty() && isdigit((unsigned char)n[0]) ? strtoull(n.c_str(), &end, 10) : 0;
            if (n == "none")
                o.pack.split_above = packer::pd::kNeverSplit;
            else if (v == 0 || errno != 0 || *end != '\0')
                throw UsageError("--split-above needs a number of patterns from 1, or none");
            else
                o.pack.split_above = (size_t)v;
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else {
            // A lone "-" lands here as a positional argument, since the option test wants more
            // than one character.
            pos.push_back(a);
        }
        // Still set only when no branch called value(), as with "--no-mmap=1".
        if (has_inline)
            throw UsageError(a + " takes no value");
    }
    if (pos.size() != 2)
        throw UsageError("expected SOURCE.yaml and OUTROOT");
    o.source = pos[0];
    o.pack.outroot = pos[1];
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    // Declared outside the try blocks because the handlers below print o.source.
    Options o;
    try {
        o = parse_args(argc, argv);
    } catch (const UsageError &e) {
        fprintf(stderr, "zarn-pack: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception &e) {
        // Out of memory while taking the arguments apart.
        fprintf(stderr, "zarn-pack: %s\n", e.what());
        return 1;
    }
    try {
        // Sections that the kinds asked for do not read are left out of the tree.
        std::set<std::string> keep = packer::sections_read(o.pack.only);
        packer::PackReport report;
        // With no --only, sections_read would return just "functions", so a null pointer is passed
        // instead of that set. If write_pack throws, the report is not printed, even for files
        // already removed.
        packer::write_pack(packer::load_pack_source(o.source, o.pack.only.empty() ? nullptr : &keep), o.pack, &report);
        // "warning: " goes in after the first ": ", behind the place: "12:5: rule 7 ..." is
        // printed as "SOURCE:12:5: warning: rule 7 ...".
        for (const std::string &w : report.warnings)
            fprintf(stderr, "zarn-pack: %s:%s%s\n", o.source.c_str(), isdigit((unsigned char)w[0]) ? "" : " ",
                    (w.substr(0, w.find(": ") + 2) + "warning: " + w.substr(w.find(": ") + 2)).c_str());
        for (const std::string &path : report.removed)
            printf("removed %s (left from an earlier pack)\n", path.c_str());
        for (const std::string &path : report.kept)
            fprintf(stderr, "zarn-pack: kept %s from an earlier pack (--keep-old): it is not part of this pack\n",
                    path.c_str());
        return 0;
    } catch (const packer::SourceError &e) {
        // Messages with a place begin "LINE:COLUMN: ".
        bool placed = isdigit((unsigned char)e.what()[0]);
        // A message with a place joins the file name directly, as "SOURCE:12:5: ..."; one without
        // gets a space after the colon.
        fprintf(stderr, "zarn-pack: %s:%s%s\n", o.source.c_str(), placed ? "" : " ", e.what());
    } catch (const YAML::BadFile &) {
        // BadFile derives from YAML::Exception, so this handler has to stand before the general
        // one.
        fprintf(stderr, "zarn-pack: %s: cannot read the source\n", o.source.c_str());
    } catch (const YAML::Exception &e) {
        // Syntax errors and conversions yaml-cpp refuses carry their own place.
        if (e.mark.is_null())
            fprintf(stderr, "zarn-pack: %s: %s\n", o.source.c_str(), e.msg.c_str());
        else
            fprintf(stderr, "zarn-pack: %s:%d:%d: %s\n", o.source.c_str(), e.mark.line + 1, e.mark.column + 1,
                    e.msg.c_str());
    } catch (const std::exception &e) {
        // Errors not tied to the source text, such as a stale file that cannot be removed, are
        // printed without the source's name.
        fprintf(stderr, "zarn-pack: %s\n", e.what());
    }
    // Every handler of the second try falls through to here; success has already returned 0.
    return 1;
}
