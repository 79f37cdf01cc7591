// The builder's model of the pd database, the file that each PHP process maps read-only and
// uses in place. The stored layout (offsets, sizes, flags, the rules a file must satisfy to be
// loaded) is declared once, with the library's loader, in core/rules/pd_format.h; the builder
// writes through those names.
//
// Placement: the header, the initial bit words, the groups, the confirm entries (each followed
// by its study block), then each function record followed by the texts it names first and by
// its entries; then the database list and the Hyperscan databases, each at an offset that is a
// multiple of PD_DB_ALIGN in the form the runtime scans in place; last the confirm table, which
// has no recorded length and so runs to the end of the file. Everything else is 8-byte
// aligned. Hyperscan match ids below first_confirm_id (= bit_words x 64) are bit numbers; id
// first_confirm_id + k is confirmed by confirm entry k.
#pragma once

#include "pack_source.h"

#include "core/rules/pd_format.h"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace packer::pd {

// One Hyperscan expression of a database.
struct HsPattern {
    std::string expression;
    unsigned hs_flags = 0;   // HS_FLAG_* compile flags
    uint32_t bit = 0;        // bit a confirmed match sets (ignored by the exclude and domain scans)
    std::optional<std::string> confirm;  // PCRE pattern run anchored over the whole scanned text
    int confirm_options = 0; // PCRE_* compile options of the confirm pattern
    bool study = true;       // store pcre_study data with the confirm pattern when PCRE has any
    std::string where;       // names the pattern in error messages
};

struct HsDatabase {
    std::string name;
    std::vector<HsPattern> patterns;  // at least one
};

struct PdGroup {
    uint32_t id = 0;
    uint32_t always = 0;
};

struct PdSuppression {
    uint32_t bit = 0;             // cleared, with bit 1 of word 0, when every mask bit is set
    std::vector<uint32_t> mask;   // bit numbers
};

struct PdCandidate {
    uint32_t id = 0;
    uint32_t action = 0;
    int32_t level = 0;
    std::optional<size_t> group;          // index into PdModel::groups; none writes an invalid offset
    std::optional<std::string> message;
    std::vector<uint32_t> mask;           // bit numbers that must all be set
};

// A scan of one of the call's texts after a chain of transformations.
struct PdTransformedScan {
    uint8_t over = 0;            // PD_TSCAN_OVER_*
    std::vector<uint8_t> chain;  // transformation numbers (core/detect/transform.h), 1 .. 8 of them
    size_t db = 0;               // index into PdModel::databases
};

// A condition that compares one parameter with the request's host (PD_HOSTC_KIND_*).
struct PdHostCondition {
    uint8_t kind = PD_HOSTC_KIND_OFF_HOST_URL;
    uint8_t param = 0;  // 0 .. 9
    uint32_t bit = 0;   // set when the condition holds
};

struct PdRecord {
    std::optional<std::string> name;
    char letter = 0;
    uint64_t flags = 0;
    // Indexes into PdModel::databases.
    std::optional<size_t> data_db, params_db, script_db, param0_db, param1_db;
    // Written in a table of the file's own, which makes it a PD_DB_VERSION_TSCANS file; a
    // model without any is written as PD_DB_VERSION, byte for byte as before.
    std::vector<PdTransformedScan> scans;
    // Written in a host condition table, which adds PD_DB_VERSION_HOSTC to the version; a
    // model without any is written without it.
    std::vector<PdHostCondition> host_conditions;
    std::vector<PdSuppression> suppress;
    std::vector<PdCandidate> candidates;
};

struct PdModel {
    int32_t signature = 0;
    uint32_t bit_words = 0;                // 0: the fewest words that hold every bit used
    std::string bit_words_where;           // names bit_words in error messages
    std::vector<uint32_t> initial_bits;    // bit numbers set at the start of every call
    std::vector<PdGroup> groups;
    std::vector<HsDatabase> databases;     // all are written and listed for the scratch space
    // Store scan gates (pd_format.h): each database's patterns that every match of holds a
    // byte ordinary text lacks go into a part of their own, not scanned over a text without
    // any of those bytes. The answers are the same; the file is a PD_DB_VERSION_GATES one
    // when any database has such patterns. Off: the file is written as before gates existed.
    bool scan_gates = false;
    std::optional<size_t> exclude_db, domain_db;
    std::optional<PdRecord> rinit;
    std::optional<PdRecord> fopen;
    std::vector<PdRecord> records;         // the other function records, in this order
};

// Where build_pd_database put things; tests use it to damage a file on purpose.
struct PdLayout {
    uint32_t bit_words = 0;
    uint32_t first_confirm_id = 0;
    uint64_t initial_bits_off = 0;
    uint64_t confirm_table_off = 0;
    uint64_t scratch_dbs_off = 0;
    std::vector<uint64_t> db_offs, db_sizes;   // by PdModel::databases index (a set's own bytes when split)
    std::vector<std::vector<uint64_t>> db_part_offs;  // by PdModel::databases index: the parts of a split one
    // By PdModel::databases index, one per part (one for a database not split): the part's
    // scan gate, or 0.
    std::vector<std::vector<uint64_t>> db_gate_offs;
    std::vector<uint64_t> confirm_offs;        // confirm entry k, for match id first_confirm_id + k
    std::vector<uint64_t> group_offs;          // by PdModel::groups index
    uint64_t rinit_off = 0, fopen_off = 0;
    std::vector<uint64_t> record_offs;         // by PdModel::records index
    uint64_t tscan_table_off = 0;              // the transformed scans, or 0
    uint64_t hostc_table_off = 0;              // the host conditions, or 0
    // Hyperscan match id of each pattern, by database then pattern index.
    std::vector<std::vector<uint32_t>> pattern_ids;
};

// A database of more patterns than this is stored as a database set of parts of at most this
// many: the parts compile side by side, each in less than its share of the whole's time.
// Every part is one more scan per call, so the bound is high: smaller databases, and so all
// but very large packs, are stored as one, as always.
constexpr size_t kDefaultSplitAbove = 10000;
constexpr size_t kNeverSplit = SIZE_MAX;

// The file's bytes. Compiles every pattern with the real Hyperscan (generic x86-64 target,
// block mode) and PCRE. Throws SourceError for a pattern that does not compile, an empty
// database, an index out of range, or a bit beyond bit_words. The compilations run on jobs
// worker threads (0: one per processor); the bytes do not depend on how many. split_above
// 0 means kDefaultSplitAbove.
std::string build_pd_database(const PdModel &model, PdLayout *layout = nullptr, unsigned jobs = 0,
                              size_t split_above = 0);

// The `pd_database:` section of the source, with a function record for every hooked function.
PdModel parse_pd_database(const YAML::Node &root, const std::vector<Function> &functions);

void write_pd_database_file(const PdModel &model, const std::string &path, unsigned jobs = 0, size_t split_above = 0);

}  // namespace packer::pd
