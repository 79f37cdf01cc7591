// Shared by the rule matching tests: pd databases made with the builder and loaded from a
// temporary root, the call's parameters and script name set the way the extension sets them,
// and the library's state restored after every test.
#pragma once

#include "pd/pd_database.h"
#include "test_support.h"

#include "core/rules/pd_format.h"
#include "zarn/detect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rmt {

using namespace packer::pd;

// A Hyperscan pattern setting bit (no confirmation unless confirm is given).
HsPattern pat(const std::string &expr, uint32_t bit, const std::string &confirm = "", unsigned hs_flags = 0);
// A record of the given name and flags with no databases and no entries.
PdRecord record(const std::string &name, uint64_t flags);
// A candidate in group index 0 unless told otherwise.
PdCandidate cand(uint32_t id, std::vector<uint32_t> mask, int32_t level = 0, std::optional<size_t> group = 0);

// What one call of match_rules gave.
struct Outcome {
    uint32_t id = 0;        // candidate id, 0 when none was returned
    uint64_t bits = 0;      // word 0 stored through bits_out (only when id is 0)
    bool bits_written = false;
};

class MatchingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the model, writes it under the root and loads it; the layout is kept.
    void load(const PdModel &model);
    // Writes bytes (a builder's file, maybe changed) under the root and loads them.
    void load_bytes(const std::string &bytes);
    // Record index i of the model's records, or the fopen / request-init record.
    const uint8_t *rec(size_t i) const;
    const uint8_t *fopen_rec() const;
    const uint8_t *rinit_rec() const;
    // The current call's parameters (captured as the extension captures them) and script.
    void params(const std::vector<std::string> &values);
    void script(const std::string &name);
    // One call of match_rules with a bits_out that starts as a sentinel.
    Outcome call(const uint8_t *record, const std::string &subject = "", int32_t level = 0, int32_t key = 0);

    // The root of the library's fixed paths; the database is given by its own path in it.
    zt::TempDir root;
    std::string db_path, absent_path;
    PdLayout layout;
    std::string db_bytes;
};

// The sentinel written to bits_out before a call, to tell whether the call wrote it.
constexpr uint64_t kUnwritten = 0xdeadbeefcafef00dull;

// A model with one record named name (flags), one always-on group, no databases.
PdModel one_record(const std::string &name, uint64_t flags);

}  // namespace rmt
