/* The stored layout of the pd database: one file of Hyperscan databases, function records and
 * rule entries that each PHP process maps read-only and uses in place.
 *
 * This is the one declaration of the layout: the loader (pd_database.cpp), the matcher and the
 * builder (packer/pd) all use these names. C-compatible. Every number is little-endian; every
 * reference is a u64 offset from the first byte of the file, valid when it is neither 0 nor
 * all ones (both mean none). Nothing is aligned except the Hyperscan databases; fields are read
 * with the load_* helpers, never through the structs below, which only pin the tables.
 *
 * Header, at offset 0:
 *   OFFSET  WIDTH  MEANING
 *   0x00    u64    magic, PD_DB_MAGIC
 *   0x08    u64    version, PD_DB_VERSION
 *   0x10    i32    db_sig: the database signature
 *   0x14    i32    bit_words: u64 words of the per-call bit set (1 .. PD_MAX_BIT_WORDS)
 *   0x18    u32    first_confirm_id: Hyperscan match ids below it are bit numbers
 *   0x1c    4      not read
 *   0x20    u64    initial_bits_off: bit_words u64 words that start each call's bit set
 *   0x28    u64    tscan_table_off: the transformed scans (version PD_DB_VERSION_TSCANS only;
 *                  in a PD_DB_VERSION file these 8 bytes are not read)
 *   0x30    u64    confirm_table_off: offsets of confirm entries, by match id - first_confirm_id
 *   0x38    u64    scratch_dbs_off: the database list (u64 offsets, ended by an invalid one)
 *   0x40    u64    exclude_db_off: database scanned over parameters and the script name
 *   0x48    u64    domain_db_off: database scanned over domain names taken from parameters
 *   0x50    u64    rinit_record_off: the request-init function record
 *   0x58    u64    fopen_record_off: the record whose read-only opens are special
 *   0x60    u64 *  record_offs: the other function records, ended by an invalid offset
 *
 * Function record (pd_func_record):
 *   0x00    u64    name_off: the function's name, NUL-terminated
 *   0x08    i8     letter: the function's one-letter code
 *   0x09    7      padding
 *   0x10    u64    flags: PD_FLAG_* below
 *   0x18    u64    data_db_off      database scanned over the subject (PD_FLAG_DATA)
 *   0x20    u64    params_db_off    ... over each parameter (PD_FLAG_PARAMS)
 *   0x28    u64    script_db_off    ... over the script name (PD_FLAG_SCRIPT)
 *   0x30    u64    param0_db_off    ... over parameter 0 (PD_FLAG_PARAM0)
 *   0x38    u64    param1_db_off    ... over parameter 1 (PD_FLAG_PARAM1)
 *   0x40    u64 *  entry_offs: suppression entries, an invalid offset, candidate entries, an
 *                  invalid offset
 *
 * Confirm entry:
 *   0x00    u32    bit set when the pattern matches
 *   0x04    4      padding
 *   0x08    u64    study_off: the raw PCRE study block (PCRE_INFO_STUDYSIZE bytes), or none
 *   0x10    var    the compiled PCRE pattern, inline (PCRE_INFO_SIZE bytes)
 *
 * Suppression entry:
 *   0x00    u32    bit cleared when every mask bit is present
 *   0x04    4      padding
 *   0x08    bit_words x u64  mask
 *
 * Candidate entry:
 *   0x00    u32    id: the rule id
 *   0x04    u32    action
 *   0x08    i32    level
 *   0x0c    4      padding
 *   0x10    u64    group_off: the entry's pd group
 *   0x18    u64    message_off: the rule's message, NUL-terminated, or none
 *   0x20    bit_words x u64  mask
 *
 * Transformed scans (files of version PD_DB_VERSION_TSCANS): a scan of one of a record's texts
 * after a chain of text transformations (core/detect/transform.h), run beside the record's
 * own scans. The table:
 *   0x00    u32    count: entries that follow
 *   0x04    u32    entry_size: PD_TSCAN_SIZE
 *   0x08    count x entry, ordered by record_off (equal offsets adjacent)
 * Entry (pd_tscan_entry):
 *   0x00    u64    record_off: the function record whose call it scans
 *   0x08    u64    db_off: the Hyperscan database
 *   0x10    u8     over: PD_TSCAN_OVER_* below
 *   0x11    u8     chain_len: 1 .. PD_TSCAN_CHAIN_MAX
 *   0x12    8 x u8 chain: transformation numbers, applied in order; bytes past chain_len are 0
 *   0x1a    6      padding
 *
 * Host conditions (a version with the PD_DB_VERSION_HOSTC bit): conditions a scan cannot
 * say because they compare a value with the request's host (HTTP_HOST in the global server
 * list). The u64 right after the ending offset of record_offs is the table's offset. The
 * table:
 *   0x00    u32    count: entries that follow (at least one)
 *   0x04    u32    entry_size: PD_HOSTC_SIZE
 *   0x08    count x entry, ordered by record_off (equal offsets adjacent)
 * Entry (pd_hostc_entry):
 *   0x00    u64    record_off: the function record whose call it judges
 *   0x08    u32    bit: set when the condition holds
 *   0x0c    i32    level: the highest level of the record's candidates that need the bit
 *                  (INT32_MAX when a suppression entry reads or clears it): a call asked at a
 *                  higher level has no use for the bit, and the condition is not judged
 *   0x10    u8     kind: PD_HOSTC_KIND_* below
 *   0x11    u8     param: the parameter judged, 0 .. 9
 *   0x12    6      padding, 0
 *
 * pd group:
 *   0x00    u32    id
 *   0x04    4      padding
 *   0x08    u32    always
 *   0x0c    4      padding
 *
 * What a file must satisfy to be loaded (checked once, at load; the per-call path then
 * follows offsets without checks). "Inside" means wholly within the file's length.
 *   - The header (0x60 bytes) and the record_offs list with its ending offset are inside.
 *   - magic and version as above; 1 <= bit_words <= PD_MAX_BIT_WORDS, which keeps the
 *     matcher's on-stack bit set at most 512 bytes.
 *   - initial_bits_off, when valid: bit_words words inside.
 *   - Every Hyperscan database reached (the database list, exclude_db_off, domain_db_off and
 *     the five database offsets of every record): its offset is a multiple of 8, its first
 *     PD_HS_HEADER_BYTES are inside, the runtime accepts the header (hs_database_size), the
 *     size it gives is inside, and the bytecode (PD_HS_BYTECODE_FIELD, PD_HS_LENGTH_FIELD)
 *     lies within that size. A database that a record or the header names but the list does
 *     not is not covered by the scratch space: it must also pass the runtime's integrity check
 *     (a scratch allocation of its own, released at once).
 *   - A database offset (exclude_db_off, domain_db_off, a record's five) may instead name a
 *     database set: u64 PD_DBSET_MAGIC, u32 count (1 to PD_DBSET_MAX), u32 zero, then count
 *     u64 offsets of Hyperscan databases. A scan of a set is a scan of each of its databases
 *     in order, ending at the first that a handler stops (or that fails); since every handler
 *     only sets or clears bits, that is the answer of one database holding all their
 *     patterns, and it lets the builder compile a very large database in parts. The set's
 *     offset is a multiple of 8 and its 0x10 + count x 8 bytes are inside; each member must
 *     be a valid offset of a Hyperscan database that passes the checks above (a member is
 *     never itself a set). Files without sets are read exactly as before.
 *   - Every function record reached (request-init, fopen, record_offs): its 0x40 bytes and
 *     both entry lists with their ending offsets are inside; its name, when valid, has its NUL
 *     inside.
 *   - Suppression entries: 8 + bit_words x 8 bytes inside. Candidate entries: 0x20 +
 *     bit_words x 8 bytes inside; the group, when valid, 16 bytes inside; the message, when
 *     valid, its NUL inside.
 *   - The confirm table (when confirm_table_off is valid) has no recorded length: it is the
 *     run of whole 8-byte slots from its offset in which each slot is either invalid (a
 *     hole: matches of that id are not confirmed) or the offset of a well-formed confirm
 *     entry: its 0x10 bytes inside and an inline pattern carrying PCRE's magic in this host's
 *     byte order. The first slot that is neither, or the end of the file, ends the table, so
 *     it may stand anywhere; a table whose first slot is neither refuses the file. A confirm
 *     entry's pattern must pass the full check of stored compiled patterns (its code walked
 *     inside the file) and a valid study offset must name PCRE_INFO_STUDYSIZE bytes inside
 *     that agree with the pattern; an entry that fails refuses the file.
 *     The loader exports the number of slots (pd_database_confirm_count): match ids at or
 *     beyond first_confirm_id + that count are not confirmed.
 *   - Bit numbers are not checked: the matcher ignores bits at or beyond bit_words x 64.
 *   - A file whose version has PD_DB_VERSION_GATES (0x710, or 0x711 with transformed scans)
 *     may name a scan gate wherever it may name a Hyperscan database: as a database offset
 *     (exclude_db_off, domain_db_off, a record's five, a transformed scan's) or as a member of
 *     a database set. The gate's offset is a multiple of 8, its PD_GATE_SIZE bytes are
 *     inside, its reserved word is 0, its set holds at least one byte (an empty one would
 *     leave its database out of every scan), and its database is a valid offset of a Hyperscan
 *     database that passes the checks above (never a set or another gate). A file without
 *     the bit may name none.
 *   - Version PD_DB_VERSION_TSCANS: tscan_table_off is valid and its table inside, with
 *     entry_size PD_TSCAN_SIZE; every entry names a record the file reaches (request-init,
 *     fopen, record_offs), entries of one record are adjacent and in record order, its
 *     database (or database set) is valid and passes the checks above, over is one of PD_TSCAN_OVER_*, chain_len is in
 *     range, every number of the chain is a transformation this library applies, and
 *     utf8toUnicode (the one that grows its text) appears at most once, so that the
 *     matcher's buffers of 3 x 4096 bytes always hold the result.
 *   - The PD_DB_VERSION_HOSTC bit: the u64 after record_offs' ending offset is inside and
 *     is the offset of a table inside, entry_size PD_HOSTC_SIZE, count at least 1 and its
 *     entries inside; every entry names a record the file reaches, entries are in record
 *     order, kind is one of PD_HOSTC_KIND_*, param is below 10 and the padding is 0.
 * A file that fails any of these is refused as a bad header is: nothing stays loaded. */
#ifndef ZARN_PD_FORMAT_H
#define ZARN_PD_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define PD_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define PD_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define PD_DB_MAGIC 0x3600360036003600ull
#define PD_DB_VERSION 0x700ull
/* The same layout with a table of transformed scans. A file without transformed scans is
 * written as PD_DB_VERSION, so it reads exactly as before the table existed. */
#define PD_DB_VERSION_TSCANS 0x701ull
/* A bit added to either version above: the file also has a table of host conditions. A file
 * without host conditions is written without the bit, so it reads exactly as before. */
#define PD_DB_VERSION_HOSTC 0x20ull

/* An offset field that is neither 0 nor all ones. */
#define PD_OFF_VALID(off) ((off) != 0 && (off) != ~(uint64_t)0)

/* Header fields. */
#define PD_HDR_MAGIC 0x00
#define PD_HDR_VERSION 0x08
#define PD_HDR_DB_SIG 0x10
#define PD_HDR_BIT_WORDS 0x14
#define PD_HDR_FIRST_CONFIRM_ID 0x18
#define PD_HDR_INITIAL_BITS_OFF 0x20
#define PD_HDR_TSCAN_TABLE_OFF 0x28
#define PD_HDR_CONFIRM_TABLE_OFF 0x30
#define PD_HDR_SCRATCH_DBS_OFF 0x38
#define PD_HDR_EXCLUDE_DB_OFF 0x40
#define PD_HDR_DOMAIN_DB_OFF 0x48
#define PD_HDR_RINIT_RECORD_OFF 0x50
#define PD_HDR_FOPEN_RECORD_OFF 0x58
#define PD_HDR_RECORD_OFFS 0x60
#define PD_HDR_SIZE 0x60

/* Function record fields. */
#define PD_REC_NAME_OFF 0x00
#define PD_REC_LETTER 0x08
#define PD_REC_FLAGS 0x10
#define PD_REC_DATA_DB_OFF 0x18
#define PD_REC_PARAMS_DB_OFF 0x20
#define PD_REC_SCRIPT_DB_OFF 0x28
#define PD_REC_PARAM0_DB_OFF 0x30
#define PD_REC_PARAM1_DB_OFF 0x38
#define PD_REC_ENTRY_OFFS 0x40
#define PD_REC_SIZE 0x40

/* Confirm entry fields. */
#define PD_CONF_BIT 0x00
#define PD_CONF_STUDY_OFF 0x08
#define PD_CONF_PATTERN 0x10
#define PD_CONF_SIZE 0x10

/* Suppression entry fields. */
#define PD_SUP_BIT 0x00
#define PD_SUP_MASK 0x08
#define PD_SUP_SIZE 0x08

/* Candidate entry fields. */
#define PD_CAND_ID 0x00
#define PD_CAND_ACTION 0x04
#define PD_CAND_LEVEL 0x08
#define PD_CAND_GROUP_OFF 0x10
#define PD_CAND_MESSAGE_OFF 0x18
#define PD_CAND_MASK 0x20
#define PD_CAND_SIZE 0x20

/* Tables of entries ordered by the record they belong to (transformed scans, host
 * conditions) share a header and the first field of every entry. */
#define PD_RTAB_COUNT 0x00
#define PD_RTAB_ENTRY_SIZE 0x04
#define PD_RTAB_ENTRIES 0x08
#define PD_RTAB_RECORD_OFF 0x00

/* Transformed scan table and entry fields. */
#define PD_TSCAN_COUNT 0x00
#define PD_TSCAN_ENTRY_SIZE 0x04
#define PD_TSCAN_ENTRIES 0x08
#define PD_TSCAN_RECORD_OFF 0x00
#define PD_TSCAN_DB_OFF 0x08
#define PD_TSCAN_OVER 0x10
#define PD_TSCAN_CHAIN_LEN 0x11
#define PD_TSCAN_CHAIN 0x12
#define PD_TSCAN_SIZE 0x20
#define PD_TSCAN_CHAIN_MAX 8
/* The texts a transformed scan runs over. */
#define PD_TSCAN_OVER_PARAMS 1 /* each of the first ten parameters */
#define PD_TSCAN_OVER_SCRIPT 2 /* the running script's name */
#define PD_TSCAN_OVER_PARAM0 3
#define PD_TSCAN_OVER_PARAM1 4

/* Host condition table and entry fields. */
#define PD_HOSTC_COUNT 0x00
#define PD_HOSTC_ENTRY_SIZE 0x04
#define PD_HOSTC_ENTRIES 0x08
#define PD_HOSTC_RECORD_OFF 0x00
#define PD_HOSTC_BIT 0x08
#define PD_HOSTC_LEVEL 0x0c
#define PD_HOSTC_KIND 0x10
#define PD_HOSTC_PARAM 0x11
#define PD_HOSTC_PADDING 0x12
#define PD_HOSTC_SIZE 0x18
/* The parameter is a URL of scheme file, ftp, ftps, http or https (any case) whose host part
 * H, everything between "://" and the first '/', does not pass "." H ending with "." Host,
 * compared byte for byte: H is neither the request's host nor a name under it. */
#define PD_HOSTC_KIND_OFF_HOST_URL 1

/* pd group fields. */
#define PD_GROUP_ID 0x00
#define PD_GROUP_ALWAYS 0x08
#define PD_GROUP_SIZE 0x10

/* Most words of the per-call bit set a file may ask for (4096 bits). */
#define PD_MAX_BIT_WORDS 64
/* Where the builder puts each Hyperscan database: a multiple of 64 bytes into the file (the
 * mapping is page aligned), which the runtime accepts in place. */
#define PD_DB_ALIGN 64
/* The loader's placement rule: the runtime reads the database header's fields in place. */
#define PD_DB_MIN_ALIGN 8
/* Bytes of a Hyperscan database that must be inside the file before the runtime is asked
 * for its size; more than its header holds. */
#define PD_HS_HEADER_BYTES 128
/* Two fields of the Hyperscan database header that the runtime follows without bounds
 * checks and that no interface reports: the u32 length of the bytecode and the u32 offset of
 * the bytecode from the start of the database. hs_database_size is PD_HS_HEADER_SIZE + length
 * (measured on Hyperscan 5.4); the loader checks that relation first, so a runtime whose
 * header differs refuses every file instead of trusting the wrong fields. The runtime's
 * checksum and scans read length bytes from the bytecode offset. */
#define PD_HS_LENGTH_FIELD 8
#define PD_HS_BYTECODE_FIELD 36
#define PD_HS_HEADER_SIZE 104

/* A database set (see above): "ZARNDBST" as a little-endian u64, which no Hyperscan database
 * begins with (their first word is the runtime's own magic). */
#define PD_DBSET_MAGIC 0x545342444e52415aull
#define PD_DBSET_COUNT 0x08
#define PD_DBSET_OFFS 0x10
#define PD_DBSET_MAX 4096

/* A scan gate: a Hyperscan database with the set of bytes that every match of it holds
 * (a first byte, or a byte each match must contain), as the builder found them for every
 * one of its patterns. A text holding none of them cannot match, so its scan is left out:
 * the answer is the same, without the scan. "ZARNGATE" as a little-endian u64.
 *   0x00    u64    magic, PD_GATE_MAGIC
 *   0x08    u64    db_off: the Hyperscan database
 *   0x10    u64    reserved, 0
 *   0x18    32     bytes: byte value b is in the set when bit (b % 8) of byte b / 8 is set
 * Files with gates carry PD_DB_VERSION_GATES in their version; the bit combines with
 * PD_DB_VERSION and PD_DB_VERSION_TSCANS, and a file written without gates is exactly the
 * file written before gates existed. */
#define PD_GATE_MAGIC 0x455441474e52415aull
#define PD_DB_VERSION_GATES 0x10ull
#define PD_GATE_DB_OFF 0x08
#define PD_GATE_RESERVED 0x10
#define PD_GATE_BYTES 0x18
#define PD_GATE_SIZE 0x38
/* The version without the gates and host condition bits: PD_DB_VERSION or
 * PD_DB_VERSION_TSCANS in a file the library reads. */
#define PD_DB_VERSION_LAYOUT(v) ((v) & ~(PD_DB_VERSION_GATES | PD_DB_VERSION_HOSTC))

/* Function record flags: which scans and checks rule matching performs. */
#define PD_FLAG_CAPTURE_PARAMS 0x1ull
#define PD_FLAG_DATA 0x4ull
#define PD_FLAG_PARAMS 0x8ull
#define PD_FLAG_SCRIPT 0x10ull
#define PD_FLAG_PARAM0 0x20ull
#define PD_FLAG_PARAM1 0x40ull
#define PD_FLAG_EXCLUDE_ARGS 0x80ull
#define PD_FLAG_EXCLUDE_ARGS2 0x100ull
#define PD_FLAG_EXCLUDE_SCRIPT 0x200ull
#define PD_FLAG_DOMAINS 0x400ull
#define PD_FLAG_MAIL 0x800ull
#define PD_FLAG_READ_ONLY_OPEN 0x1000ull
#define PD_FLAG_DANGER_FILE 0x2000ull
#define PD_FLAG_EXCLUDE_LIST 0x4000ull
/* The flags copied into word 0 of the bit set at the start of every call. */
#define PD_FLAGS_COPIED 0x1cull
/* Flags that make the function info's third byte count one (with PD_FLAG_CAPTURE_PARAMS). */
#define PD_FLAGS_INFO_MASK 0x7de8ull

/* Bits of word 0 with a fixed meaning. */
#define PD_BIT_ACTIVE 0x2ull
#define PD_BIT_DATA_SCAN 0x4ull
#define PD_BIT_PARAMS_SCAN 0x8ull
#define PD_BIT_SCRIPT_SCAN 0x10ull
#define PD_BIT_ARG_EXCLUDED 0x80ull
#define PD_BIT_ARG_NOT_EXCLUDED 0x100ull
#define PD_BIT_SCRIPT_NOT_EXCLUDED 0x200ull
#define PD_BIT_DOMAIN_LISTED 0x400ull
#define PD_BIT_MAIL_PORT 0x800ull
#define PD_BIT_NOT_READ_ONLY 0x1000ull
#define PD_BIT_DANGER_FILE 0x2000ull
#define PD_BIT_DANGER_OR_EXCLUDED 0x4000ull
/* What word 0 says to the check chain: a chosen candidate whose mask needs the danger-or-
 * excluded bit is a class-2 hit (unless it only reads); one whose mask needs any of these bits
 * marks the call's letter in the queue; and after a miss the script rules are asked while the
 * active bit is still set. */
#define PD_BITS_MARK_LETTER 0x7de8ull

/* The tables above as records, only so that the build pins every offset and size. */
struct pd_db_header {
    uint64_t magic;
    uint64_t version;
    int32_t db_sig;
    int32_t bit_words;
    uint32_t first_confirm_id;
    uint32_t unused_1c;
    uint64_t initial_bits_off;
    uint64_t tscan_table_off; /* PD_DB_VERSION_TSCANS only */
    uint64_t confirm_table_off;
    uint64_t scratch_dbs_off;
    uint64_t exclude_db_off;
    uint64_t domain_db_off;
    uint64_t rinit_record_off;
    uint64_t fopen_record_off;
    /* uint64_t record_offs[] follows */
};
PD_STATIC_ASSERT(sizeof(struct pd_db_header) == PD_HDR_SIZE, "pd header size");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, magic) == PD_HDR_MAGIC, "magic");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, version) == PD_HDR_VERSION, "version");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, db_sig) == PD_HDR_DB_SIG, "db_sig");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, bit_words) == PD_HDR_BIT_WORDS, "bit_words");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, first_confirm_id) == PD_HDR_FIRST_CONFIRM_ID, "first_confirm_id");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, unused_1c) == 0x1c, "unused_1c");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, initial_bits_off) == PD_HDR_INITIAL_BITS_OFF, "initial_bits_off");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, tscan_table_off) == PD_HDR_TSCAN_TABLE_OFF, "tscan_table_off");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, confirm_table_off) == PD_HDR_CONFIRM_TABLE_OFF, "confirm_table_off");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, scratch_dbs_off) == PD_HDR_SCRATCH_DBS_OFF, "scratch_dbs_off");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, exclude_db_off) == PD_HDR_EXCLUDE_DB_OFF, "exclude_db_off");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, domain_db_off) == PD_HDR_DOMAIN_DB_OFF, "domain_db_off");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, rinit_record_off) == PD_HDR_RINIT_RECORD_OFF, "rinit_record_off");
PD_STATIC_ASSERT(offsetof(struct pd_db_header, fopen_record_off) == PD_HDR_FOPEN_RECORD_OFF, "fopen_record_off");

struct pd_func_record {
    uint64_t name_off;
    int8_t letter;
    uint8_t padding[7];
    uint64_t flags;
    uint64_t data_db_off;
    uint64_t params_db_off;
    uint64_t script_db_off;
    uint64_t param0_db_off;
    uint64_t param1_db_off;
    /* uint64_t entry_offs[] follows */
};
PD_STATIC_ASSERT(sizeof(struct pd_func_record) == PD_REC_SIZE, "pd record size");
PD_STATIC_ASSERT(offsetof(struct pd_func_record, name_off) == PD_REC_NAME_OFF, "name_off");
PD_STATIC_ASSERT(offsetof(struct pd_func_record, letter) == PD_REC_LETTER, "letter");
PD_STATIC_ASSERT(offsetof(struct pd_func_record, flags) == PD_REC_FLAGS, "flags");
PD_STATIC_ASSERT(offsetof(struct pd_func_record, data_db_off) == PD_REC_DATA_DB_OFF, "data_db_off");
PD_STATIC_ASSERT(offsetof(struct pd_func_record, params_db_off) == PD_REC_PARAMS_DB_OFF, "params_db_off");
PD_STATIC_ASSERT(offsetof(struct pd_func_record, script_db_off) == PD_REC_SCRIPT_DB_OFF, "script_db_off");
PD_STATIC_ASSERT(offsetof(struct pd_func_record, param0_db_off) == PD_REC_PARAM0_DB_OFF, "param0_db_off");
PD_STATIC_ASSERT(offsetof(struct pd_func_record, param1_db_off) == PD_REC_PARAM1_DB_OFF, "param1_db_off");

struct pd_confirm_entry {
    uint32_t bit;
    uint32_t padding;
    uint64_t study_off;
    /* the compiled pattern follows */
};
PD_STATIC_ASSERT(sizeof(struct pd_confirm_entry) == PD_CONF_SIZE, "confirm entry size");
PD_STATIC_ASSERT(offsetof(struct pd_confirm_entry, bit) == PD_CONF_BIT, "confirm bit");
PD_STATIC_ASSERT(offsetof(struct pd_confirm_entry, study_off) == PD_CONF_STUDY_OFF, "confirm study_off");

struct pd_suppression_entry {
    uint32_t bit;
    uint32_t padding;
    /* uint64_t mask[bit_words] follows */
};
PD_STATIC_ASSERT(sizeof(struct pd_suppression_entry) == PD_SUP_SIZE, "suppression entry size");
PD_STATIC_ASSERT(offsetof(struct pd_suppression_entry, bit) == PD_SUP_BIT, "suppression bit");

struct pd_candidate_entry {
    uint32_t id;
    uint32_t action;
    int32_t level;
    uint32_t padding;
    uint64_t group_off;
    uint64_t message_off;
    /* uint64_t mask[bit_words] follows */
};
PD_STATIC_ASSERT(sizeof(struct pd_candidate_entry) == PD_CAND_SIZE, "candidate entry size");
PD_STATIC_ASSERT(offsetof(struct pd_candidate_entry, id) == PD_CAND_ID, "candidate id");
PD_STATIC_ASSERT(offsetof(struct pd_candidate_entry, action) == PD_CAND_ACTION, "candidate action");
PD_STATIC_ASSERT(offsetof(struct pd_candidate_entry, level) == PD_CAND_LEVEL, "candidate level");
PD_STATIC_ASSERT(offsetof(struct pd_candidate_entry, group_off) == PD_CAND_GROUP_OFF, "candidate group_off");
PD_STATIC_ASSERT(offsetof(struct pd_candidate_entry, message_off) == PD_CAND_MESSAGE_OFF, "candidate message_off");

struct pd_tscan_entry {
    uint64_t record_off;
    uint64_t db_off;
    uint8_t over;
    uint8_t chain_len;
    uint8_t chain[PD_TSCAN_CHAIN_MAX];
    uint8_t padding[6];
};
PD_STATIC_ASSERT(sizeof(struct pd_tscan_entry) == PD_TSCAN_SIZE, "transformed scan entry size");
PD_STATIC_ASSERT(offsetof(struct pd_tscan_entry, record_off) == PD_TSCAN_RECORD_OFF, "tscan record_off");
PD_STATIC_ASSERT(offsetof(struct pd_tscan_entry, db_off) == PD_TSCAN_DB_OFF, "tscan db_off");
PD_STATIC_ASSERT(offsetof(struct pd_tscan_entry, over) == PD_TSCAN_OVER, "tscan over");
PD_STATIC_ASSERT(offsetof(struct pd_tscan_entry, chain_len) == PD_TSCAN_CHAIN_LEN, "tscan chain_len");
PD_STATIC_ASSERT(offsetof(struct pd_tscan_entry, chain) == PD_TSCAN_CHAIN, "tscan chain");

struct pd_hostc_entry {
    uint64_t record_off;
    uint32_t bit;
    int32_t level;
    uint8_t kind;
    uint8_t param;
    uint8_t padding[6];
};
PD_STATIC_ASSERT(sizeof(struct pd_hostc_entry) == PD_HOSTC_SIZE, "host condition entry size");
PD_STATIC_ASSERT(offsetof(struct pd_hostc_entry, record_off) == PD_HOSTC_RECORD_OFF, "hostc record_off");
PD_STATIC_ASSERT(offsetof(struct pd_hostc_entry, bit) == PD_HOSTC_BIT, "hostc bit");
PD_STATIC_ASSERT(offsetof(struct pd_hostc_entry, level) == PD_HOSTC_LEVEL, "hostc level");
PD_STATIC_ASSERT(offsetof(struct pd_hostc_entry, kind) == PD_HOSTC_KIND, "hostc kind");
PD_STATIC_ASSERT(offsetof(struct pd_hostc_entry, param) == PD_HOSTC_PARAM, "hostc param");
PD_STATIC_ASSERT(offsetof(struct pd_hostc_entry, padding) == PD_HOSTC_PADDING, "hostc padding");
/* Both tables are record-ordered tables. */
PD_STATIC_ASSERT(PD_TSCAN_COUNT == PD_RTAB_COUNT && PD_HOSTC_COUNT == PD_RTAB_COUNT, "table count");
PD_STATIC_ASSERT(PD_TSCAN_ENTRY_SIZE == PD_RTAB_ENTRY_SIZE && PD_HOSTC_ENTRY_SIZE == PD_RTAB_ENTRY_SIZE, "entry size");
PD_STATIC_ASSERT(PD_TSCAN_ENTRIES == PD_RTAB_ENTRIES && PD_HOSTC_ENTRIES == PD_RTAB_ENTRIES, "table entries");
PD_STATIC_ASSERT(PD_TSCAN_RECORD_OFF == PD_RTAB_RECORD_OFF && PD_HOSTC_RECORD_OFF == PD_RTAB_RECORD_OFF, "record_off");

struct pd_db_gate {
    uint64_t magic;
    uint64_t db_off;
    uint64_t reserved;
    uint8_t bytes[32];
};
PD_STATIC_ASSERT(sizeof(struct pd_db_gate) == PD_GATE_SIZE, "scan gate size");
PD_STATIC_ASSERT(offsetof(struct pd_db_gate, db_off) == PD_GATE_DB_OFF, "gate db_off");
PD_STATIC_ASSERT(offsetof(struct pd_db_gate, reserved) == PD_GATE_RESERVED, "gate reserved");
PD_STATIC_ASSERT(offsetof(struct pd_db_gate, bytes) == PD_GATE_BYTES, "gate bytes");

struct pd_group {
    uint32_t id;
    uint32_t padding0;
    uint32_t always;
    uint32_t padding1;
};
PD_STATIC_ASSERT(sizeof(struct pd_group) == PD_GROUP_SIZE, "pd group size");
PD_STATIC_ASSERT(offsetof(struct pd_group, id) == PD_GROUP_ID, "group id");
PD_STATIC_ASSERT(offsetof(struct pd_group, always) == PD_GROUP_ALWAYS, "group always");

#undef PD_STATIC_ASSERT

#endif
