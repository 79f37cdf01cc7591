// Turns the file inclusion, remote file inclusion, command execution and PHP injection rules
// of the OWASP Core Rule Set (rule files 930 to 933, as Debian's modsecurity-crs package
// installs release 3.3 and as release 4 ships them) into a rule pack source whose pd database
// judges the parameters of the hooked PHP functions those attacks reach.
//
// What a rule becomes:
//   - its paranoia level p becomes the candidate level 1 - p, so that the library's level
//     setting chooses them: the default 0 runs paranoia level 1, -1 adds level 2, and so on;
//   - its variables decide where it applies: request values judge the value parameter of the
//     functions of the rule's kind (include's path, system's command, eval's code), the
//     request's file name judges the running script's name, and upload file names judge only
//     the name move_uploaded_file stores an upload under;
//   - each condition (the rule's own operator and every chained rule on MATCHED_VAR or
//     MATCHED_VARS) becomes one bit set by a scan of that same value after the condition's
//     transformations; the candidate needs all of them;
//   - the off-domain reference rule (a URL value whose host part, kept by a setvar, a chained
//     rule compares with the request's Host header) becomes the library's off-host URL
//     condition on the value parameter;
//   - a rule that cannot be said this way (a negated or unknown operator, a chained condition
//     on another variable, a transformation the library does not apply, an expression
//     neither Hyperscan nor PCRE takes) is left out, with a reason in `skipped`.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace crs {

// Where Debian installs the rule files.
constexpr const char *kDefaultRulesDir = "/usr/share/modsecurity-crs/rules";

struct Conversion {
    YAML::Node source;              // the pack source (functions: and pd_database:)
    std::string version;            // the rule set's version as its rules state it, or empty
    int rules = 0;                  // rules converted
    int per_level[5] = {};          // rules converted per paranoia level 1..4 (index 0 unused)
    int chained = 0;                // converted rules with chained conditions
    int patterns = 0;               // Hyperscan patterns written, phrases included
    int exact = 0;                  // regular expressions scanned as they are
    int prefiltered = 0;            // regular expressions scanned in prefilter mode, confirmed by PCRE
    int phrases = 0;                // literal phrases
    int split = 0;                  // expressions scanned exactly as several smaller ones
    int transformed = 0;            // conditions scanned over a transformed value
    int host_conditions = 0;        // rules judged by the off-host URL condition
    std::vector<std::string> skipped;  // "ID: reason", one per rule left out
};

// Expressions Hyperscan takes whole (compiled with hs_flags, HS_FLAG_*) that together match
// where expr matches: expr itself when Hyperscan takes it, else the pieces of its widest
// alternation that may be split (not repeated, not inside a repeated group or a lookaround,
// no inline flag switch beside it, no back-reference in expr), split in halves until each
// piece compiles (at most eight halvings), at most 64 pieces. False, with pieces empty, when that does not get there.
bool split_for_hyperscan(const std::string &expr, unsigned hs_flags, std::vector<std::string> &pieces);

// Converts the rule files in rules_dir. False (with a reason in *error) when the rule files
// are not there or none of them holds a rule that could be converted.
bool convert(const std::string &rules_dir, Conversion &out, std::string *error);

}  // namespace crs
