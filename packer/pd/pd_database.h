// The pd database: one file of Hyperscan databases, function records and rule entries that
// each PHP process maps read-only and uses in place.
//
// Every reference is a u64 offset from the first byte of the file; 0 and all ones mean none.
// Little-endian throughout. What this builder writes:
//
// Header, at 0:
//   0x00 u64  magic 0x3600360036003600        0x08 u64  version 0x700
//   0x10 i32  signature                       0x14 i32  bit_words (u64 words of the bit set)
//   0x18 u32  first_confirm_id                0x1c      zero
//   0x20 u64  initial bit words               0x28      zero
//   0x30 u64  confirm table                   0x38 u64  database list
//   0x40 u64  exclude database                0x48 u64  domain database
//   0x50 u64  request-init record             0x58 u64  fopen record
//   0x60 u64  offsets of the other function records, then 0
// Function record: 0x00 u64 name, 0x08 i8 letter, 0x09 zero, 0x10 u64 flags, 0x18/0x20/0x28/
//   0x30/0x38 u64 data, params, script, param0, param1 databases, 0x40 u64 offsets of the
//   suppression entries, 0, offsets of the candidate entries, 0.
// Confirm entry: 0x00 u32 bit, 0x04 zero, 0x08 u64 study block or 0, 0x10 compiled PCRE pattern.
// Suppression entry: 0x00 u32 bit, 0x04 zero, 0x08 bit_words x u64 mask.
// Candidate entry: 0x00 u32 id, 0x04 u32 action, 0x08 i32 level, 0x0c zero, 0x10 u64 group,
//   0x18 u64 message or 0, 0x20 bit_words x u64 mask.
// pd group: 0x00 u32 id, 0x04 zero, 0x08 u32 always, 0x0c zero.
//
// Placement: the header, the initial bit words, the groups, the confirm entries (each followed
// by its study block) and the confirm table, then each function record followed by the texts
// it names first and by its entries; then the database list and the Hyperscan databases, each
// at an offset that is a multiple of 64 in the form the runtime scans in place. Everything else
// is 8-byte aligned. Hyperscan match ids below first_confirm_id (= bit_words x 64) are bit
// numbers; id first_confirm_id + k is confirmed by confirm entry k.
#pragma once

#include "pack_source.h"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace packer::pd {

constexpr uint64_t kPdMagic = 0x3600360036003600ull;
constexpr uint64_t kPdVersion = 0x700;

// Header fields.
constexpr size_t kPdHdrMagic = 0x00;
constexpr size_t kPdHdrVersion = 0x08;
constexpr size_t kPdHdrSignature = 0x10;
constexpr size_t kPdHdrBitWords = 0x14;
constexpr size_t kPdHdrFirstConfirmId = 0x18;
constexpr size_t kPdHdrInitialBits = 0x20;
constexpr size_t kPdHdrConfirmTable = 0x30;
constexpr size_t kPdHdrScratchDbs = 0x38;
constexpr size_t kPdHdrExcludeDb = 0x40;
constexpr size_t kPdHdrDomainDb = 0x48;
constexpr size_t kPdHdrRinitRecord = 0x50;
constexpr size_t kPdHdrFopenRecord = 0x58;
constexpr size_t kPdHdrRecordOffs = 0x60;
static_assert(kPdHdrVersion == kPdHdrMagic + 8 && kPdHdrSignature == kPdHdrVersion + 8);
static_assert(kPdHdrBitWords == kPdHdrSignature + 4 && kPdHdrFirstConfirmId == kPdHdrBitWords + 4);
static_assert(kPdHdrInitialBits == kPdHdrFirstConfirmId + 8 && kPdHdrConfirmTable == kPdHdrInitialBits + 16);
static_assert(kPdHdrScratchDbs == kPdHdrConfirmTable + 8 && kPdHdrExcludeDb == kPdHdrScratchDbs + 8);
static_assert(kPdHdrDomainDb == kPdHdrExcludeDb + 8 && kPdHdrRinitRecord == kPdHdrDomainDb + 8);
static_assert(kPdHdrFopenRecord == kPdHdrRinitRecord + 8 && kPdHdrRecordOffs == kPdHdrFopenRecord + 8);

// Function record fields.
constexpr size_t kPdRecName = 0x00;
constexpr size_t kPdRecLetter = 0x08;
constexpr size_t kPdRecFlags = 0x10;
constexpr size_t kPdRecDataDb = 0x18;
constexpr size_t kPdRecParamsDb = 0x20;
constexpr size_t kPdRecScriptDb = 0x28;
constexpr size_t kPdRecParam0Db = 0x30;
constexpr size_t kPdRecParam1Db = 0x38;
constexpr size_t kPdRecEntries = 0x40;
static_assert(kPdRecLetter == kPdRecName + 8 && kPdRecFlags == kPdRecLetter + 8);
static_assert(kPdRecDataDb == kPdRecFlags + 8 && kPdRecParamsDb == kPdRecDataDb + 8);
static_assert(kPdRecScriptDb == kPdRecParamsDb + 8 && kPdRecParam0Db == kPdRecScriptDb + 8);
static_assert(kPdRecParam1Db == kPdRecParam0Db + 8 && kPdRecEntries == kPdRecParam1Db + 8);

// Confirm entry fields.
constexpr size_t kPdConfBit = 0x00;
constexpr size_t kPdConfStudy = 0x08;
constexpr size_t kPdConfPattern = 0x10;
static_assert(kPdConfStudy == kPdConfBit + 8 && kPdConfPattern == kPdConfStudy + 8);

// Suppression entry fields.
constexpr size_t kPdSupBit = 0x00;
constexpr size_t kPdSupMask = 0x08;

// Candidate entry fields.
constexpr size_t kPdCandId = 0x00;
constexpr size_t kPdCandAction = 0x04;
constexpr size_t kPdCandLevel = 0x08;
constexpr size_t kPdCandGroup = 0x10;
constexpr size_t kPdCandMessage = 0x18;
constexpr size_t kPdCandMask = 0x20;
static_assert(kPdCandAction == kPdCandId + 4 && kPdCandLevel == kPdCandAction + 4);
static_assert(kPdCandGroup == kPdCandLevel + 8 && kPdCandMessage == kPdCandGroup + 8);
static_assert(kPdCandMask == kPdCandMessage + 8);

// pd group fields.
constexpr size_t kPdGroupId = 0x00;
constexpr size_t kPdGroupAlways = 0x08;
constexpr size_t kPdGroupSize = 0x10;
static_assert(kPdGroupAlways == kPdGroupId + 8 && kPdGroupSize == kPdGroupAlways + 8);

// Alignment of each Hyperscan database inside the file.
constexpr size_t kPdDbAlign = 64;

// Function record flags: which scans and checks rule matching performs.
constexpr uint64_t kPdFlagCaptureParams = 0x1;
constexpr uint64_t kPdFlagData = 0x4;
constexpr uint64_t kPdFlagParams = 0x8;
constexpr uint64_t kPdFlagScript = 0x10;
constexpr uint64_t kPdFlagParam0 = 0x20;
constexpr uint64_t kPdFlagParam1 = 0x40;
constexpr uint64_t kPdFlagExcludeArgs = 0x80;
constexpr uint64_t kPdFlagExcludeArgs2 = 0x100;
constexpr uint64_t kPdFlagExcludeScript = 0x200;
constexpr uint64_t kPdFlagDomains = 0x400;
constexpr uint64_t kPdFlagMail = 0x800;
constexpr uint64_t kPdFlagReadOnlyOpen = 0x1000;
constexpr uint64_t kPdFlagDangerFile = 0x2000;
constexpr uint64_t kPdFlagExcludeList = 0x4000;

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

struct PdRecord {
    std::optional<std::string> name;
    char letter = 0;
    uint64_t flags = 0;
    // Indexes into PdModel::databases.
    std::optional<size_t> data_db, params_db, script_db, param0_db, param1_db;
    std::vector<PdSuppression> suppress;
    std::vector<PdCandidate> candidates;
};

struct PdModel {
    int32_t signature = 0;
    uint32_t bit_words = 0;                // 0: the fewest words that hold every bit used
    std::vector<uint32_t> initial_bits;    // bit numbers set at the start of every call
    std::vector<PdGroup> groups;
    std::vector<HsDatabase> databases;     // all are written and listed for the scratch space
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
    std::vector<uint64_t> db_offs, db_sizes;   // by PdModel::databases index
    std::vector<uint64_t> confirm_offs;        // confirm entry k, for match id first_confirm_id + k
    std::vector<uint64_t> group_offs;          // by PdModel::groups index
    uint64_t rinit_off = 0, fopen_off = 0;
    std::vector<uint64_t> record_offs;         // by PdModel::records index
    // Hyperscan match id of each pattern, by database then pattern index.
    std::vector<std::vector<uint32_t>> pattern_ids;
};

// The file's bytes. Compiles every pattern with the real Hyperscan (generic x86-64 target,
// block mode) and PCRE. Throws SourceError for a pattern that does not compile, an empty
// database, an index out of range, or a bit beyond bit_words.
std::string build_pd_database(const PdModel &model, PdLayout *layout = nullptr);

// The `pd_database:` section of the source, with a function record for every hooked function.
PdModel parse_pd_database(const YAML::Node &root, const std::vector<Function> &functions);

void write_pd_database_file(const PdModel &model, const std::string &path);

}  // namespace packer::pd
