// zarn-crs: writes a rule pack source from the OWASP Core Rule Set's file inclusion, command
// execution and PHP injection rules (see crs_convert.h and docs/crs.md), and says which rules
// were left out and why.
//
//   zarn-crs [-q] [RULES_DIR] OUT.yaml     RULES_DIR defaults to Debian's install folder;
//                                          OUT.yaml "-" writes to standard output
//   zarn-pack OUT.yaml ROOT                then builds the pd database from it
//
// Exit status: 0 written, 1 the rules could not be converted or the output not written (with
// a message on standard error), 2 bad usage.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crs_convert.h"

namespace {

const char kUsage[] =
    "usage: zarn-crs [-q] [RULES_DIR] OUT.yaml\n"
    "  RULES_DIR  the Core Rule Set's rules folder (default /usr/share/modsecurity-crs/rules)\n"
    "  OUT.yaml   the rule pack source to write, '-' for standard output\n"
    "  -q         print only the summary line, not the rules left out\n";

// Writes text to path through a temporary file in the same folder, renamed into place.
bool write_atomically(const std::string &path, const std::string &text, std::string *error)
{
    std::filesystem::path target(path);
    std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    std::string tmp = (dir / ("." + target.filename().string() + ".tmp." + std::to_string(getpid()))).string();
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            *error = "cannot write " + tmp;
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + tmp + " to " + path + ": " + strerror(errno);
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    bool quiet = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "-q")
            quiet = true;
        else if (a.size() > 1 && a[0] == '-')
            return fprintf(stderr, "zarn-crs: unknown option %s\n%s", a.c_str(), kUsage), 2;
        else
            args.push_back(a);
    }
    if (args.empty() || args.size() > 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    std::string dir = args.size() == 2 ? args[0] : crs::kDefaultRulesDir;
    std::string out_path = args.back();
    crs::Conversion c;
    std::string error;
    if (!crs::convert(dir, c, &error)) {
        fprintf(stderr, "zarn-crs: %s\n", error.c_str());
        return 1;
    }
    YAML::Emitter e;
    e << c.source;
    std::string text = "# Made by zarn-crs from " + dir + (c.version.empty() ? "" : " (Core Rule Set " + c.version + ")") +
                       "\n" + e.c_str() + "\n";
    // The report goes where it does not mix with the source.
    FILE *report = out_path == "-" ? stderr : stdout;
    if (out_path == "-") {
        fwrite(text.data(), 1, text.size(), stdout);
        if (fflush(stdout) != 0) {
            fprintf(stderr, "zarn-crs: cannot write to standard output\n");
            return 1;
        }
    } else if (!write_atomically(out_path, text, &error)) {
        fprintf(stderr, "zarn-crs: %s\n", error.c_str());
        return 1;
    }
    fprintf(report,
            "zarn-crs: %s%s: %d rules (paranoia level 1: %d, 2: %d, 3: %d, 4: %d; %d with chained conditions, %d of "
            "them judged by the off-host URL condition), "
            "%d patterns (%d expressions exact, %d of them split, %d prefiltered and confirmed, %d phrases), %zu rules "
            "left out\n",
            dir.c_str(), c.version.empty() ? "" : (" " + c.version).c_str(), c.rules, c.per_level[1],
            c.per_level[2], c.per_level[3], c.per_level[4], c.chained, c.host_conditions, c.patterns, c.exact, c.split, c.prefiltered,
            c.phrases, c.skipped.size());
    if (!quiet)
        for (const std::string &s : c.skipped)
            fprintf(report, "  left out %s\n", s.c_str());
    return 0;
}
