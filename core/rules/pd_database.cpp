// The pd database: choosing, mapping, checking and releasing it, and the services over it.
//
// The file is used in place through offsets read from it, so it is checked once, when it is
// mapped, against every rule of pd_format.h; a file that breaks one is refused whole. After
// that the matcher follows offsets without checks.
#include "core/rules/pd_database.h"
#include "core/rules/pattern_verify.h"

#include <fcntl.h>
#include <limits.h>
#include <hs/hs.h>
#include <pcre.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/fixed_paths.h"
#include "core/foundation/loadstore.h"
#include "core/foundation/settings.h"
#include "core/rules/transform_ids.h"
#include "core/rules/pd_candidate_index.h"
#include "core/rules/rule_records.h"
#include "core/rules/rule_state.h"

namespace {
// The defaults, kept apart so that a slot still holding one is recognised by its address and
// redirected through the settings root; a path the caller set is used as given.
const char default_versioned_path[] = ZARN_PATH_PD_VERSIONED;
const char default_path[] = ZARN_PATH_PD_DEFAULT;
}  // namespace

const char *v2_database_paths[2] = {default_versioned_path, default_path};
const uint8_t *pd_database_map = nullptr;
uint64_t pd_database_len = 0;
int pd_database_fd = -1;
struct hs_scratch *pd_database_scratch = nullptr;
uint64_t pd_database_confirm_count = 0;
uint64_t pd_database_hostc_off = 0;
int32_t pd_database_hostc_level = INT32_MIN;

namespace {

// ---- Checking the file ------------------------------------------------------------------

struct pd_check {
    const uint8_t *base;
    uint64_t len;
    uint64_t bit_words;
    uint64_t list_off;    // the database list, or 0
    uint64_t list_count;  // its valid offsets
    int gates;            // the version allows scan gates
};

int inside(const pd_check *c, uint64_t off, uint64_t n)
{
    return off <= c->len && n <= c->len - off;
}

int text_inside(const pd_check *c, uint64_t off)
{
    return off < c->len && memchr(c->base + off, 0, c->len - off) != nullptr;
}

// Walks the offsets from off up to the first invalid one, which must be inside too. Stores
// the number of valid offsets and returns 1, or 0 when the list runs past the end.
int list_walk(const pd_check *c, uint64_t off, uint64_t *count)
{
    uint64_t n = 0;
    for (;; off += 8, ++n) {
        if (!inside(c, off, 8))
            return 0;
        if (!PD_OFF_VALID(load_u64(c->base + off)))
            break;
    }
    *count = n;
    return 1;
}

int db_listed(const pd_check *c, uint64_t off)
{
    for (uint64_t i = 0; i < c->list_count; ++i)
        if (load_u64(c->base + c->list_off + 8 * i) == off)
            return 1;
    return 0;
}

// A Hyperscan database at off lies wholly inside the file, as the runtime sizes it. Its header
// is bounded before the runtime reads it, since the runtime trusts the length it records.
int db_check(const pd_check *c, uint64_t off, int listed)
{
    if (off % PD_DB_MIN_ALIGN || !inside(c, off, PD_HS_HEADER_BYTES))
        return 0;
    const hs_database_t *db = reinterpret_cast<const hs_database_t *>(c->base + off);
    size_t size = 0;
    if (hs_database_size(db, &size) != HS_SUCCESS || !inside(c, off, size))
        return 0;
    // The checksum that the scratch allocation verifies is read from the bytecode offset the
    // header records, so that offset is bounded first.
    uint64_t length = load_u32(c->base + off + PD_HS_LENGTH_FIELD);
    uint64_t bytecode = load_u32(c->base + off + PD_HS_BYTECODE_FIELD);
    if (size != PD_HS_HEADER_SIZE + length || bytecode + length > size)
        return 0;
    if (listed || db_listed(c, off))
        return 1;
    // Outside the list, the scratch allocation never sees it and so never verifies its
    // checksum; hs_scan does not, so verify it here with a scratch of its own.
    hs_scratch_t *probe = nullptr;
    hs_error_t rc = hs_alloc_scratch(db, &probe);
    if (probe)
        hs_free_scratch(probe);
    return rc == HS_SUCCESS;
}

// A scan gate (files with PD_DB_VERSION_GATES only): its record inside, and a plain Hyperscan
// database behind it.
int db_gate_check(const pd_check *c, uint64_t off)
{
    if (!c->gates || off % PD_DB_MIN_ALIGN || !inside(c, off, PD_GATE_SIZE))
        return 0;
    uint64_t db = load_u64(c->base + off + PD_GATE_DB_OFF);
    if (load_u64(c->base + off + PD_GATE_RESERVED) != 0 || !PD_OFF_VALID(db))
        return 0;
    // A gate of no bytes would leave its database out of every scan: not a file the builder
    // writes, so a damaged one.
    uint64_t any = 0;
    for (uint64_t w = 0; w < 4; ++w)
        any |= load_u64(c->base + off + PD_GATE_BYTES + 8 * w);
    return any != 0 && db_check(c, db, 0);
}

int is_gate(const pd_check *c, uint64_t off)
{
    return inside(c, off, 8) && load_u64(c->base + off) == PD_GATE_MAGIC;
}

// A database set: its members, each a Hyperscan database in its own right or a gate of one.
int db_set_check(const pd_check *c, uint64_t off)
{
    if (off % PD_DB_MIN_ALIGN || !inside(c, off, PD_DBSET_OFFS))
        return 0;
    uint64_t count = load_u32(c->base + off + PD_DBSET_COUNT);
    if (count == 0 || count > PD_DBSET_MAX || !inside(c, off, PD_DBSET_OFFS + 8 * count))
        return 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t member = load_u64(c->base + off + PD_DBSET_OFFS + 8 * i);
        if (!PD_OFF_VALID(member) || !(is_gate(c, member) ? db_gate_check(c, member) : db_check(c, member, 0)))
            return 0;
    }
    return 1;
}

int db_field_check(const pd_check *c, uint64_t field)
{
    uint64_t off = load_u64(c->base + field);
    if (!PD_OFF_VALID(off))
        return 1;
    if (inside(c, off, 8) && load_u64(c->base + off) == PD_DBSET_MAGIC)
        return db_set_check(c, off);
    if (is_gate(c, off))
        return db_gate_check(c, off);
    return db_check(c, off, 0);
}

int record_check(const pd_check *c, uint64_t rec)
{
    if (!inside(c, rec, PD_REC_SIZE))
        return 0;
    uint64_t name = load_u64(c->base + rec + PD_REC_NAME_OFF);
    if (PD_OFF_VALID(name) && !text_inside(c, name))
        return 0;
    static const uint64_t db_fields[] = {PD_REC_DATA_DB_OFF, PD_REC_PARAMS_DB_OFF, PD_REC_SCRIPT_DB_OFF,
                                         PD_REC_PARAM0_DB_OFF, PD_REC_PARAM1_DB_OFF};
    for (uint64_t f : db_fields)
        if (!db_field_check(c, rec + f))
            return 0;
    const uint64_t mask_bytes = 8 * c->bit_words;
    uint64_t slots = rec + PD_REC_ENTRY_OFFS;
    uint64_t nsup = 0, ncand = 0;
    if (!list_walk(c, slots, &nsup))
        return 0;
    for (uint64_t i = 0; i < nsup; ++i)
        if (!inside(c, load_u64(c->base + slots + 8 * i), PD_SUP_SIZE + mask_bytes))
            return 0;
    slots += 8 * (nsup + 1);
    if (!list_walk(c, slots, &ncand))
        return 0;
    for (uint64_t i = 0; i < ncand; ++i) {
        uint64_t e = load_u64(c->base + slots + 8 * i);
        if (!inside(c, e, PD_CAND_SIZE + mask_bytes))
            return 0;
        uint64_t group = load_u64(c->base + e + PD_CAND_GROUP_OFF);
        if (PD_OFF_VALID(group) && !inside(c, group, PD_GROUP_SIZE))
            return 0;
        uint64_t message = load_u64(c->base + e + PD_CAND_MESSAGE_OFF);
        if (PD_OFF_VALID(message) && !text_inside(c, message))
            return 0;
    }
    return 1;
}

int record_field_check(const pd_check *c, uint64_t field)
{
    uint64_t off = load_u64(c->base + field);
    return !PD_OFF_VALID(off) || record_check(c, off);
}

// 1 for a confirm entry whose pattern and study data verify; 0 for an offset at which no
// confirm entry starts (no room for one, or no pattern magic of this host's byte order); -1
// for a confirm entry that is damaged. The file is used in place from a read-only mapping and
// never converted, so a pattern of the other byte order is no confirm entry either.
int confirm_entry_check(const pd_check *c, uint64_t entry)
{
    if (!inside(c, entry, PD_CONF_SIZE))
        return 0;
    uint64_t pat = entry + PD_CONF_PATTERN;
    if (!inside(c, pat, PATTERN_HEADER_SIZE))
        return 0;
    const uint8_t *code = c->base + pat;
    size_t size = 0;
    if (pcre_fullinfo(reinterpret_cast<const pcre *>(code), nullptr, PCRE_INFO_SIZE, &size) != 0)
        return 0;
    uint64_t study = load_u64(c->base + entry + PD_CONF_STUDY_OFF);
    const uint8_t *study_at = nullptr;
    uint64_t study_avail = 0;
    if (PD_OFF_VALID(study)) {
        if (!inside(c, study, PATTERN_STUDY_SIZE))
            return -1;
        study_at = c->base + study;
        study_avail = c->len - study;
    }
    return pattern_verify(code, c->len - pat, study_at, study_avail) == 0 ? 1 : -1;
}

// The confirm table has no recorded length. It is the run of whole slots from its offset in
// which every slot is a hole or the offset of a well-formed confirm entry; the first slot
// that is neither, or the end of the file, ends it. So a table may stand anywhere in the
// file, and whatever follows it is never taken for a confirm entry the matcher could follow.
// A table whose first slot is neither is not a confirm table: the file is refused.
int confirm_table_check(const pd_check *c, uint64_t table, uint64_t *count)
{
    if (!inside(c, table, 8))
        return 0;
    uint64_t n = 0;
    for (uint64_t at = table; at <= c->len - 8; at += 8, ++n) {
        uint64_t entry = load_u64(c->base + at);
        if (!PD_OFF_VALID(entry))
            continue;
        int rc = confirm_entry_check(c, entry);
        if (rc < 0)
            return 0;  // a pattern that would reach pcre_exec damaged
        if (rc == 0)
            break;
    }
    if (n == 0)
        return 0;
    *count = n;
    return 1;
}

// A record offset the file reaches: the request-init record, the fopen record or one of the
// record list.
int record_reached(const pd_check *c, uint64_t rec, uint64_t nrec)
{
    if (rec == load_u64(c->base + PD_HDR_RINIT_RECORD_OFF) || rec == load_u64(c->base + PD_HDR_FOPEN_RECORD_OFF))
        return PD_OFF_VALID(rec);
    for (uint64_t i = 0; i < nrec; ++i)
        if (rec == load_u64(c->base + PD_HDR_RECORD_OFFS + 8 * i))
            return 1;
    return 0;
}

// A record-ordered table (PD_RTAB_*) at table: its header inside, entries of entry_size
// bytes, all inside and each naming a record the file reaches, in record order (so that one
// record's entries are one run the matcher finds by a binary search). Returns the entry
// count, or -1 for a table that must be refused.
int64_t record_table_check(const pd_check *c, uint64_t table, uint64_t entry_size, uint64_t nrec)
{
    if (!PD_OFF_VALID(table) || !inside(c, table, PD_RTAB_ENTRIES))
        return -1;
    uint64_t count = load_u32(c->base + table + PD_RTAB_COUNT);
    if (load_u32(c->base + table + PD_RTAB_ENTRY_SIZE) != entry_size ||
        !inside(c, table + PD_RTAB_ENTRIES, count * entry_size))
        return -1;
    uint64_t prev_rec = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t rec = load_u64(c->base + table + PD_RTAB_ENTRIES + i * entry_size + PD_RTAB_RECORD_OFF);
        if (rec < prev_rec || !record_reached(c, rec, nrec))
            return -1;
        prev_rec = rec;
    }
    return (int64_t)count;
}

// The transformed scans of a PD_DB_VERSION_TSCANS file (the rules are in pd_format.h).
int tscan_table_check(const pd_check *c, uint64_t table, uint64_t nrec)
{
    int64_t count = record_table_check(c, table, PD_TSCAN_SIZE, nrec);
    if (count < 0)
        return 0;
    for (int64_t i = 0; i < count; ++i) {
        const uint64_t at = table + PD_TSCAN_ENTRIES + (uint64_t)i * PD_TSCAN_SIZE;
        const uint8_t *e = c->base + at;
        // A Hyperscan database or a database set, as a record's database fields may name.
        if (!PD_OFF_VALID(load_u64(e + PD_TSCAN_DB_OFF)) || !db_field_check(c, at + PD_TSCAN_DB_OFF))
            return 0;
        uint8_t over = e[PD_TSCAN_OVER];
        if (over < PD_TSCAN_OVER_PARAMS || over > PD_TSCAN_OVER_PARAM1)
            return 0;
        uint8_t n = e[PD_TSCAN_CHAIN_LEN];
        if (n < 1 || n > PD_TSCAN_CHAIN_MAX)
            return 0;
        int growing = 0;
        for (uint8_t k = 0; k < PD_TSCAN_CHAIN_MAX; ++k) {
            uint8_t id = e[PD_TSCAN_CHAIN + k];
            if (k >= n) {
                if (id != 0)
                    return 0;
                continue;
            }
            if (id == ZARN_T_NONE || id >= ZARN_T_COUNT)
                return 0;
            growing += id == ZARN_T_UTF8_TO_UNICODE;
        }
        if (growing > 1)
            return 0;
    }
    return 1;
}

// The host conditions of a file with the PD_DB_VERSION_HOSTC bit (the rules are in
// pd_format.h); slot is where the table's offset is stored.
int hostc_table_check(const pd_check *c, uint64_t slot, uint64_t nrec)
{
    if (!inside(c, slot, 8))
        return 0;
    uint64_t table = load_u64(c->base + slot);
    int64_t count = record_table_check(c, table, PD_HOSTC_SIZE, nrec);
    if (count < 1)
        return 0;
    for (int64_t i = 0; i < count; ++i) {
        const uint8_t *e = c->base + table + PD_HOSTC_ENTRIES + (uint64_t)i * PD_HOSTC_SIZE;
        if (e[PD_HOSTC_KIND] != PD_HOSTC_KIND_OFF_HOST_URL || e[PD_HOSTC_PARAM] >= 10)
            return 0;
        for (uint64_t k = PD_HOSTC_PADDING; k < PD_HOSTC_SIZE; ++k)
            if (e[k] != 0)
                return 0;
    }
    return 1;
}

}  // namespace

const uint8_t *pd_record_run(const uint8_t *table, uint64_t entry_size, uint64_t rec_off, uint64_t *n)
{
    const uint64_t count = load_u32(table + PD_RTAB_COUNT);
    const uint8_t *entries = table + PD_RTAB_ENTRIES;
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (load_u64(entries + mid * entry_size + PD_RTAB_RECORD_OFF) < rec_off)
            lo = mid + 1;
        else
            hi = mid;
    }
    uint64_t end = lo;
    while (end < count && load_u64(entries + end * entry_size + PD_RTAB_RECORD_OFF) == rec_off)
        end++;
    *n = end - lo;
    return entries + lo * entry_size;
}

int pd_database_validate(const uint8_t *base, uint64_t len, uint64_t *confirm_count)
{
    pd_check c = {base, len, 0, 0, 0, 0};
    // Header first, in a fixed order: enough bytes, magic, version, then the body.
    if (!inside(&c, 0, PD_HDR_SIZE))
        return 0;
    const uint64_t version = load_u64(base + PD_HDR_VERSION);
    const uint64_t layout = PD_DB_VERSION_LAYOUT(version);
    if (load_u64(base + PD_HDR_MAGIC) != PD_DB_MAGIC || (layout != PD_DB_VERSION && layout != PD_DB_VERSION_TSCANS))
        return 0;
    c.gates = (load_u64(base + PD_HDR_VERSION) & PD_DB_VERSION_GATES) != 0;
    int32_t bit_words = load_i32(base + PD_HDR_BIT_WORDS);
    if (bit_words <= 0 || bit_words > PD_MAX_BIT_WORDS)
        return 0;
    c.bit_words = (uint64_t)bit_words;
    uint64_t nrec = 0;
    if (!list_walk(&c, PD_HDR_RECORD_OFFS, &nrec))
        return 0;

    uint64_t initial = load_u64(base + PD_HDR_INITIAL_BITS_OFF);
    if (PD_OFF_VALID(initial) && !inside(&c, initial, 8 * c.bit_words))
        return 0;

    // The list first, so that references to listed databases need no second integrity check.
    uint64_t list = load_u64(base + PD_HDR_SCRATCH_DBS_OFF);
    if (PD_OFF_VALID(list)) {
        if (!list_walk(&c, list, &c.list_count))
            return 0;
        c.list_off = list;
        for (uint64_t i = 0; i < c.list_count; ++i)
            if (!db_check(&c, load_u64(base + list + 8 * i), 1))
                return 0;
    }
    if (!db_field_check(&c, PD_HDR_EXCLUDE_DB_OFF) || !db_field_check(&c, PD_HDR_DOMAIN_DB_OFF))
        return 0;

    if (!record_field_check(&c, PD_HDR_RINIT_RECORD_OFF) || !record_field_check(&c, PD_HDR_FOPEN_RECORD_OFF))
        return 0;
    for (uint64_t i = 0; i < nrec; ++i)
        if (!record_check(&c, load_u64(base + PD_HDR_RECORD_OFFS + 8 * i)))
            return 0;

    if (layout == PD_DB_VERSION_TSCANS && !tscan_table_check(&c, load_u64(base + PD_HDR_TSCAN_TABLE_OFF), nrec))
        return 0;

    if ((version & PD_DB_VERSION_HOSTC) && !hostc_table_check(&c, PD_HDR_RECORD_OFFS + 8 * (nrec + 1), nrec))
        return 0;

    uint64_t count = 0;
    uint64_t table = load_u64(base + PD_HDR_CONFIRM_TABLE_OFF);
    if (PD_OFF_VALID(table) && !confirm_table_check(&c, table, &count))
        return 0;
    *confirm_count = count;
    return 1;
}

uint64_t pd_database_hostc_table(const uint8_t *base, int32_t *max_level)
{
    *max_level = INT32_MIN;
    if (!(load_u64(base + PD_HDR_VERSION) & PD_DB_VERSION_HOSTC))
        return 0;
    uint64_t at = PD_HDR_RECORD_OFFS;
    while (PD_OFF_VALID(load_u64(base + at)))
        at += 8;
    const uint64_t table = load_u64(base + at + 8);
    const uint8_t *e = base + table + PD_HOSTC_ENTRIES;
    for (uint32_t i = 0, n = load_u32(base + table + PD_HOSTC_COUNT); i < n; ++i) {
        int32_t level = load_i32(e + (uint64_t)i * PD_HOSTC_SIZE + PD_HOSTC_LEVEL);
        if (level > *max_level)
            *max_level = level;
    }
    return table;
}

int pd_database_alloc_scratch(const uint8_t *base, uint64_t len, struct hs_scratch **scratch)
{
    *scratch = nullptr;
    uint64_t list = load_u64(base + PD_HDR_SCRATCH_DBS_OFF);
    if (!PD_OFF_VALID(list))
        return 1;
    for (uint64_t off = list; off + 8 <= len; off += 8) {
        uint64_t db = load_u64(base + off);
        if (!PD_OFF_VALID(db))
            break;
        if (hs_alloc_scratch(reinterpret_cast<const hs_database_t *>(base + db), scratch) != HS_SUCCESS) {
            if (*scratch)
                hs_free_scratch(*scratch);
            *scratch = nullptr;
            return 0;
        }
    }
    return 1;
}

// The path a slot names: its default under the settings root, or the caller's path as given.
// Returns 0 when a default does not fit a path buffer.
int pd_slot_path(int i, char out[ZARN_PATH_MAX])
{
    if (!v2_database_paths[i])
        return 0;
    const char *p = v2_database_paths[i];
    if (p == default_versioned_path || p == default_path)
        return zarn_settings_path(p, out) >= 0;
    size_t n = strnlen(p, ZARN_PATH_MAX - 1);
    memcpy(out, p, n);
    out[n] = '\0';
    return 1;
}

namespace {

void visit_record(const uint8_t *base, uint64_t rec, zarn_func_callback callback)
{
    const uint8_t *r = base + rec;
    uint64_t name = load_u64(r + PD_REC_NAME_OFF);
    uint64_t flags = load_u64(r + PD_REC_FLAGS);
    callback(PD_OFF_VALID(name) ? reinterpret_cast<const char *>(base + name) : nullptr, nullptr,
             r[PD_REC_LETTER] != 0, (int)(flags & 1), r);
}

void release(void)
{
    if (pd_database_scratch)
        hs_free_scratch(pd_database_scratch);
    if (pd_database_map)
        munmap(const_cast<uint8_t *>(pd_database_map), pd_database_len);
    if (pd_database_fd != -1)
        close(pd_database_fd);
    pd_cand_index_free(&pd_database_cand_index);
    pd_database_scratch = nullptr;
    pd_database_map = nullptr;
    pd_database_len = 0;
    pd_database_fd = -1;
    pd_database_confirm_count = 0;
    pd_database_hostc_off = 0;
    pd_database_hostc_level = INT32_MIN;
}

}  // namespace

ZARN_API void zarn_pd_set_v2_database_paths(const char *first, const char *second)
{
    if (first)
        v2_database_paths[0] = first;
    if (second)
        v2_database_paths[1] = second;
}

// Chooses between the two candidate files by their status: the path of the one to load in
// out, or 0 when neither exists.
static int pd_choose(char out[ZARN_PATH_MAX])
{
    char paths[2][ZARN_PATH_MAX];
    struct stat st[2];
    int exists[2];
    for (int i = 0; i < 2; ++i)
        exists[i] = v2_database_paths[i] && pd_slot_path(i, paths[i]) && stat(paths[i], &st[i]) == 0;
    if (!exists[0] && !exists[1])
        return 0;
    int pick = !exists[0] ? 1 : (exists[1] && st[1].st_mtim.tv_sec > st[0].st_mtim.tv_sec) ? 1 : 0;
    memcpy(out, paths[pick], strlen(paths[pick]) + 1);
    return 1;
}

int pd_database_open(const char *path, void *hint, pd_staged *out)
{
    memset(out, 0, sizeof *out);
    out->fd = -1;
    if (hs_valid_platform() != HS_SUCCESS)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat fst;
    if (fstat(fd, &fst) != 0 || fst.st_size <= 0) {
        close(fd);
        return 0;
    }
    uint64_t len = (uint64_t)fst.st_size;
    void *mapped = mmap(hint, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        close(fd);
        return 0;
    }
    uint64_t confirm_count = 0;
    if (!pd_database_validate(static_cast<const uint8_t *>(mapped), len, &confirm_count)) {
        munmap(mapped, len);
        close(fd);
        return 0;
    }
    // Without its scratch space no database can be scanned and every check would find
    // nothing: a database that cannot get one is not loaded.
    struct hs_scratch *scratch = nullptr;
    if (!pd_database_alloc_scratch(static_cast<const uint8_t *>(mapped), len, &scratch)) {
        munmap(mapped, len);
        close(fd);
        return 0;
    }
    out->map = static_cast<const uint8_t *>(mapped);
    out->len = len;
    out->fd = fd;
    out->scratch = scratch;
    out->confirm_count = confirm_count;
    return 1;
}

void pd_database_staged_free(pd_staged *staged)
{
    if (staged->scratch)
        hs_free_scratch(staged->scratch);
    if (staged->map)
        munmap(const_cast<uint8_t *>(staged->map), staged->len);
    if (staged->fd != -1)
        close(staged->fd);
    memset(staged, 0, sizeof *staged);
    staged->fd = -1;
}

void pd_database_install(pd_staged *staged)
{
    release();
    pd_database_map = staged->map;
    pd_database_len = staged->len;
    pd_database_fd = staged->fd;
    pd_database_scratch = staged->scratch;
    pd_database_confirm_count = staged->confirm_count;
    pd_database_hostc_off = pd_database_hostc_table(pd_database_map, &pd_database_hostc_level);
    memset(staged, 0, sizeof *staged);
    staged->fd = -1;
    // Without the index (an allocation failed) the matcher walks every candidate instead.
    pd_cand_index_build(pd_database_map, &pd_database_cand_index);
}

int pd_database_stage(pd_staged *out)
{
    char path[ZARN_PATH_MAX];
    memset(out, 0, sizeof *out);
    out->fd = -1;
    if (!pd_choose(path))
        return 0;
    // Mapped wherever the kernel likes: the database in use keeps its place until the new
    // one is installed.
    int ok = pd_database_open(path, nullptr, out);
    memcpy(out->path, path, strlen(path) + 1);
    return ok;
}

ZARN_API int zarn_pd_database_init(void)
{
    if (!pd_choose(current_db_path))
        return 0;
    if (hs_valid_platform() != HS_SUCCESS)
        return 0;
    void *hint = const_cast<uint8_t *>(pd_database_map);
    release();
    pd_staged staged;
    if (!pd_database_open(current_db_path, hint, &staged))
        return 0;
    pd_database_install(&staged);
    return 1;
}

ZARN_API void zarn_pd_database_deinit(void)
{
    release();
}

ZARN_API int64_t zarn_get_current_db_sig(void)
{
    if (pd_database_map)
        return (int64_t)load_i32(pd_database_map + PD_HDR_DB_SIG);
    if (global_copy)
        return (int64_t)global_copy_root_db_sig(global_copy);
    return 0;
}

ZARN_API void zarn_set_database_version(int version)
{
    database_version = version;
}

ZARN_API int zarn_get_database_version(void)
{
    return database_version;
}

ZARN_API void zarn_pd_database_make_info(const void *record, char *out)
{
    const uint8_t *r = static_cast<const uint8_t *>(record);
    uint64_t flags = load_u64(r + PD_REC_FLAGS);
    out[0] = (char)r[PD_REC_LETTER];
    out[1] = flags ? 'd' : '0';
    out[2] = (char)(0x30 + 16 * (((flags & PD_FLAGS_INFO_MASK) != 0 ? 1 : 0) + (int)(flags & 1)));
}

ZARN_API int zarn_pd_database_func_foreach(zarn_func_callback callback)
{
    if (!pd_database_map)
        return 0;
    const uint8_t *base = pd_database_map;
    uint64_t fopen_rec = load_u64(base + PD_HDR_FOPEN_RECORD_OFF);
    if (PD_OFF_VALID(fopen_rec))
        visit_record(base, fopen_rec, callback);
    for (uint64_t slot = PD_HDR_RECORD_OFFS;; slot += 8) {
        uint64_t rec = load_u64(base + slot);
        if (!PD_OFF_VALID(rec))
            break;
        visit_record(base, rec, callback);
    }
    return 1;
}
