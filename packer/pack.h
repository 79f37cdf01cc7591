// Writing a whole pack: every file kind the source describes, at the fixed paths under an
// output root (so that the root can be passed to zarn_set_root). zarn-pack is this function
// with a command line; tests of the library call it directly to build their fixtures.
#pragma once

#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <vector>

#include "pack_source.h"
#include "source_load.h"

namespace packer {

// The file kinds, as the command line names them.
constexpr int kPackKindCount = 6;
extern const char *const kPackKinds[kPackKindCount];  // rules, script-rules, pd, whitelists, marks, exclusions

struct PackOptions {
    std::string outroot;                 // "" writes into the live system paths
    std::set<std::string> only;          // kinds to write; empty: every kind the source has
    bool default_generation = true;      // rules file and pd database in /usr/share/zarn-php-opts/
    bool versioned_generation = false;   // ... and/or in its sigs/PA_RULES_VERSION/
    bool mmap = true;                    // also the mmap dumps (else stale ones are removed)
    std::string marks_dir;               // "" means outroot + "/marks"
    unsigned jobs = 0;                   // worker threads for compiling; 0: one per processor
    size_t split_above = 0;              // pd databases of more patterns are compiled in parts; 0: the default
    // A complete root, as zarn-pack writes it: the lock file is created when missing, and
    // files an earlier pack left in the root that this run does not write are removed (a left
    // pd database or rules file would be loaded instead of the new one) unless keep_old.
    // Off by default for the tests' fixtures, which layer several writes on one root.
    bool complete_root = false;
    bool keep_old = false;
};

// What a run did besides writing: warnings about the source (each "LINE:COLUMN: text"), and
// the files of an earlier pack it removed (or, with keep_old, left in place).
struct PackReport {
    std::vector<std::string> warnings;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
};

// Parses and builds every section first, then writes, then removes what an earlier pack left.
// Every file is written 0644 and every directory made 0755 whatever the umask; the lock file
// is created when missing; no symlink inside the output root is followed. Throws SourceError for a bad source
// (nothing is written then) and std::runtime_error when a file cannot be written. A kind named in only
// whose section is missing is an error, except rules (an empty rule set is valid).
void write_pack(const YAML::Node &root, const PackOptions &options, PackReport *report = nullptr);
// The top-level sections that building these kinds reads (functions: always).
std::set<std::string> sections_read(const std::set<std::string> &kinds);

// The same from a source read by load_pack_source, which it consumes: the document's memory is
// let go before the compilations and region builds.
void write_pack(PackSource &&source, const PackOptions &options, PackReport *report = nullptr);

}  // namespace packer
