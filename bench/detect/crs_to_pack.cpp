// crs-to-pack: writes the pack source made from the Core Rule Set's PHP-injection, command
// execution and file inclusion rules (see crs_convert.h), and lists what was left out.
//
//   crs-to-pack [RULES_DIR] OUT.yaml     (RULES_DIR defaults to Debian's install folder)
//   zarn-pack OUT.yaml ROOT               then builds the pd database from it
#include <stdio.h>

#include <fstream>

#include "crs_convert.h"

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: crs-to-pack [RULES_DIR] OUT.yaml\n");
        return 2;
    }
    std::string dir = argc == 3 ? argv[1] : crs::kDefaultRulesDir;
    std::string out_path = argv[argc - 1];
    crs::Conversion c;
    std::string error;
    if (!crs::convert(dir, c, &error)) {
        fprintf(stderr, "crs-to-pack: %s\n", error.c_str());
        return 1;
    }
    YAML::Emitter e;
    e << c.source;
    std::ofstream out(out_path);
    out << "# Made by crs-to-pack from " << dir << "\n" << e.c_str() << "\n";
    if (!out) {
        fprintf(stderr, "crs-to-pack: cannot write %s\n", out_path.c_str());
        return 1;
    }
    printf("crs-to-pack: %d rules, %d patterns (%d expressions as they are, %d in prefilter mode, %d phrases)\n",
           c.rules, c.patterns, c.exact, c.prefiltered, c.phrases);
    for (const std::string &id : c.chained)
        printf("  %s: converted without its chained conditions\n", id.c_str());
    for (const std::string &s : c.skipped)
        printf("  left out %s\n", s.c_str());
    return 0;
}
