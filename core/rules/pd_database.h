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

#include "core/foundation/settings.h"
#include "core/rules/pd_format.h"
#include "zarn/rules.h"

struct hs_scratch;

// Slots of the loaded database's confirm table (0 when none is loaded or it has no table).
extern uint64_t pd_database_confirm_count;

// The offset of the loaded database's host condition table, or 0 when it has none, and the
// highest level of its entries: a call asked at a higher level judges none of them.
extern uint64_t pd_database_hostc_off;
extern int32_t pd_database_hostc_level;
// The host condition table of a validated database, or 0 when it has none, with the highest
// level of its entries in *max_level (INT32_MIN without any).
uint64_t pd_database_hostc_table(const uint8_t *base, int32_t *max_level);

// The run of entries of the record at rec_off in a record-ordered table (PD_RTAB_*: the
// loader checked the order and that every entry lies inside): its first entry, with the
// run's length in *n.
const uint8_t *pd_record_run(const uint8_t *table, uint64_t entry_size, uint64_t rec_off, uint64_t *n);

// Checks the bytes of a pd database (base, len) as the loader does, without the integrity
// check of the listed Hyperscan databases (that is the scratch allocation). Returns 1 and
// the confirm table's slot count, or 0 for a file that must be refused.
int pd_database_validate(const uint8_t *base, uint64_t len, uint64_t *confirm_count);

// Grows *scratch over every database of the (validated) database's list, in list order.
// Returns 1, or 0 when an allocation failed: *scratch is then freed and null.
int pd_database_alloc_scratch(const uint8_t *base, uint64_t len, struct hs_scratch **scratch);

// A database mapped, checked and given its scratch space, not yet the one in use.
struct pd_staged {
    char path[ZARN_PATH_MAX];  // the file it was mapped from
    const uint8_t *map;
    uint64_t len;
    int fd;  // -1 when none
    struct hs_scratch *scratch;
    uint64_t confirm_count;
};

// Maps path (at hint when the kernel agrees, else anywhere), checks it and allocates its
// scratch space into *out. Returns 1, or 0 with nothing held (*out cleared, fd -1).
int pd_database_open(const char *path, void *hint, pd_staged *out);
// Chooses the candidate file as zarn_pd_database_init does and opens it into *out while the
// database in use stays in place. Returns 1, or 0 with nothing held; out->path names the
// chosen file whenever one exists.
int pd_database_stage(pd_staged *out);
// Releases the database in use and makes the staged one current (*staged is emptied).
void pd_database_install(pd_staged *staged);
// Releases what a staged database holds.
void pd_database_staged_free(pd_staged *staged);
