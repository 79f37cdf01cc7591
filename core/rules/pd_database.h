// The loaded pd database as the matcher sees it.
//
// zarn_pd_database_init (zarn/rules.h) maps a file only after every structure the matching
// path can reach has been checked against the mapping (the rules are in pd_format.h). While
// pd_database_map is set, the matcher may follow every offset that the checks cover without
// checking it again. Two things stay for the matcher: bit numbers at or beyond
// bit_words x 64 are ignored, and a match id that needs confirmation is confirmed only when
// (id - first_confirm_id) < pd_database_confirm_count and that slot is valid.
#pragma once

#include <stdint.h>

#include "core/rules/pd_format.h"
#include "zarn/rules.h"

struct hs_scratch;

// Slots of the loaded database's confirm table (0 when none is loaded or it has no table).
extern uint64_t pd_database_confirm_count;

// Checks the bytes of a pd database (base, len) as the loader does, without the integrity
// check of the listed Hyperscan databases (that is the scratch allocation). Returns 1 and
// the confirm table's slot count, or 0 for a file that must be refused.
int pd_database_validate(const uint8_t *base, uint64_t len, uint64_t *confirm_count);

// Grows *scratch over every database of the (validated) database's list, in list order.
// Returns 1, or 0 when an allocation failed: *scratch is then freed and null.
int pd_database_alloc_scratch(const uint8_t *base, uint64_t len, struct hs_scratch **scratch);
