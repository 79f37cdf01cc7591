// Rule matching over the pd database: Hyperscan scans confirmed by PCRE, the fixed checks,
// suppression and the choice of a candidate.
//
// One call of match_rules works on a bit set of bit_words u64 words on its own stack. The
// scans set condition bits through the match handlers below, a few fixed checks set or clear
// bits of word 0, suppression entries clear bits, and the first candidate entry whose group,
// level, whitelist and mask fit is the answer. Everything the path follows inside the mapping
// was checked when the file was loaded (core/rules/pd_database.h); what stays to check here is
// the range of bit numbers and of confirm table slots. Nothing is allocated and no lock is
// taken.
#include "zarn/detect.h"

#include "core/detect/host_condition.h"
#include "core/detect/transform.h"
#include "core/detect/transform_plan.h"
#include "core/foundation/loadstore.h"
#include "core/rules/pd_candidate_index.h"
#include "core/rules/pd_database.h"
#include "core/rules/pd_format.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/foundation.h"
#include "zarn/params.h"
#include "zarn/rules.h"

#include <emmintrin.h>
#include <hs/hs.h>
#include <limits.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>

#include "core/context/param_access.h"
#include "core/detect/rule_matching.h"

#define RM_OVECTOR 30
#define RM_SCRIPT_MAX (sizeof cur_php_fname - 1)

namespace {

// ---- Bit set ----------------------------------------------------------------------------

uint32_t rm_bit_words(const uint8_t *base)
{
    // The loader keeps bit_words within 1 .. PD_MAX_BIT_WORDS; the clamp keeps the stack
    // array in bounds whatever a future loader lets through.
    int32_t w = load_i32(base + PD_HDR_BIT_WORDS);
    if (w < 1)
        return 1;
    return w > PD_MAX_BIT_WORDS ? PD_MAX_BIT_WORDS : (uint32_t)w;
}

void rm_set_bit(uint64_t *bits, uint32_t words, uint32_t bit)
{
    if (bit / 64 < words)
        bits[bit / 64] |= 1ull << (bit % 64);
}

void rm_clear_bit(uint64_t *bits, uint32_t words, uint32_t bit)
{
    if (bit / 64 < words)
        bits[bit / 64] &= ~(1ull << (bit % 64));
}

// ---- Confirmation -----------------------------------------------------------------------

enum rm_confirm { RM_NO_MATCH = 0, RM_DIRECT = 1, RM_CONFIRMED = 2 };

// Decides a Hyperscan match of id over the context's text. An id below first_confirm_id needs
// no confirmation (RM_DIRECT). Above it, the confirm entry's pattern must match anchored at
// the start of the whole text (RM_CONFIRMED, with the entry in *entry_out). A slot beyond the
// table, a hole, a PCRE error or a failed match are all RM_NO_MATCH.
rm_confirm rm_confirm_match(unsigned int id, const scan_context *ctx, const uint8_t **entry_out)
{
    const uint8_t *base = pd_database_map;
    if (!base || !ctx)
        return RM_NO_MATCH;
    uint32_t first = load_u32(base + PD_HDR_FIRST_CONFIRM_ID);
    if (id < first)
        return RM_DIRECT;
    uint64_t slot = (uint64_t)(id - first);
    uint64_t table = load_u64(base + PD_HDR_CONFIRM_TABLE_OFF);
    if (!PD_OFF_VALID(table) || slot >= pd_database_confirm_count)
        return RM_NO_MATCH;
    uint64_t entry_off = load_u64(base + table + 8 * slot);
    if (!PD_OFF_VALID(entry_off))
        return RM_NO_MATCH;
    const uint8_t *entry = base + entry_off;
    if (ctx->text_len > (uint64_t)INT_MAX)
        return RM_NO_MATCH;

    pcre_extra extra;
    const pcre_extra *extra_arg = nullptr;
    uint64_t study_off = load_u64(entry + PD_CONF_STUDY_OFF);
    if (PD_OFF_VALID(study_off)) {
        memset(&extra, 0, sizeof extra);
        extra.flags = PCRE_EXTRA_STUDY_DATA;
        extra.study_data = const_cast<uint8_t *>(base + study_off);
        extra_arg = &extra;
    }
    int ovector[RM_OVECTOR];
    const char *text = ctx->text ? ctx->text : "";
    int rc = pcre_exec(reinterpret_cast<const pcre *>(entry + PD_CONF_PATTERN), extra_arg, text, (int)ctx->text_len,
                       0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, RM_OVECTOR);
    if (rc < 0)  // 0: a match with more capturing groups than the vector holds
        return RM_NO_MATCH;
    *entry_out = entry;
    return RM_CONFIRMED;
}

// ---- Scans ------------------------------------------------------------------------------

// One hs_scan of the database at offset db_off over text: its result (0 when the scan ran to
// the end, non-zero when a handler stopped it or the scan failed).
hs_error_t rm_scan_one(uint64_t db_off, const char *text, uint32_t len, uint64_t *bits, match_event_handler handler)
{
    scan_context ctx = {bits, text, len};
    const hs_database_t *db = reinterpret_cast<const hs_database_t *>(pd_database_map + db_off);
    return hs_scan(db, text, len, 0, pd_database_scratch, handler, &ctx);
}

// Whether text holds a byte of the gate's set. A gate of up to 16 bytes compares 16 bytes of
// text with each of them at once (the text is read in place, never past its end); a larger
// one, and the bytes after the last whole 16, look each byte up in the set.
inline bool rm_gate_open(const uint8_t *set, const char *text, uint32_t len)
{
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    uint32_t i = 0;
    if (len >= 16) {
        __m128i needles[16];
        unsigned k = 0;
        bool few = true;
        for (unsigned w = 0; w < 4 && few; ++w) {
            for (uint64_t m = load_u64(set + 8 * w); m; m &= m - 1) {
                if (k == 16) {
                    few = false;
                    break;
                }
                needles[k++] = _mm_set1_epi8((char)(64 * w + (unsigned)__builtin_ctzll(m)));
            }
        }
        if (k == 0)
            return false;
        if (few) {
            for (; i + 16 <= len; i += 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i));
                __m128i hit = _mm_cmpeq_epi8(v, needles[0]);
                for (unsigned j = 1; j < k; ++j)
                    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, needles[j]));
                if (_mm_movemask_epi8(hit))
                    return true;
            }
        }
    }
    for (; i < len; ++i)
        if (set[t[i] >> 3] & (1u << (t[i] & 7)))
            return true;
    return false;
}

// A Hyperscan database, or one behind a scan gate (checked at load): a text with none of the
// gate's bytes cannot match any of its patterns, so it is not scanned.
inline hs_error_t rm_scan_member(uint64_t db_off, const char *text, uint32_t len, uint64_t *bits,
                                 match_event_handler handler)
{
    const uint8_t *at = pd_database_map + db_off;
    if (load_u64(at) == PD_GATE_MAGIC) {
        if (!rm_gate_open(at + PD_GATE_BYTES, text, len))
            return HS_SUCCESS;
        db_off = load_u64(at + PD_GATE_DB_OFF);
    }
    return rm_scan_one(db_off, text, len, bits, handler);
}

// A database set is scanned member by member, ending where a handler stops the scan (or it
// fails), as one database holding all their patterns would answer: the handlers only set
// or clear bits, so the order of matches does not matter. The loader checked the set.
hs_error_t rm_scan_set(uint64_t db_off, const char *text, uint32_t len, uint64_t *bits, match_event_handler handler)
{
    const uint8_t *at = pd_database_map + db_off;
    if (load_u64(at) != PD_DBSET_MAGIC)
        return rm_scan_member(db_off, text, len, bits, handler);
    uint32_t count = load_u32(at + PD_DBSET_COUNT);
    for (uint32_t i = 0; i < count; ++i) {
        hs_error_t rc = rm_scan_member(load_u64(at + PD_DBSET_OFFS + 8 * (uint64_t)i), text, len, bits, handler);
        if (rc != HS_SUCCESS)
            return rc;
    }
    return HS_SUCCESS;
}

struct rm_window_scan {
    uint64_t db_off;
    uint64_t *bits;
    match_event_handler handler;
    hs_error_t rc;
};

int rm_scan_window(const char *window, uint64_t len, void *context)
{
    rm_window_scan *s = static_cast<rm_window_scan *>(context);
    s->rc = rm_scan_set(s->db_off, window, (uint32_t)len, s->bits, s->handler);
    return s->rc != HS_SUCCESS;
}

// Out of line: the common short text should not pay for the window walk at every call site.
[[gnu::noinline]] hs_error_t rm_scan_windowed(uint64_t db_off, const char *text, uint64_t len, uint64_t *bits,
                                              match_event_handler handler)
{
    rm_window_scan s = {db_off, bits, handler, HS_SUCCESS};
    zarn_scan_windows(text, len, ZARN_SCAN_WINDOW, ZARN_SCAN_OVERLAP, rm_scan_window, &s);
    return s.rc;
}

// A text of any length: one scan when Hyperscan and the PCRE confirmation take it in one go,
// else its overlapping windows, ending where a scan stops or fails.
inline hs_error_t rm_scan(uint64_t db_off, const char *text, uint64_t len, uint64_t *bits,
                          match_event_handler handler)
{
    if (len <= ZARN_SCAN_WINDOW) [[likely]]
        return rm_scan_set(db_off, text, (uint32_t)len, bits, handler);
    return rm_scan_windowed(db_off, text, len, bits, handler);
}

// Each of the first ten parameters whose whole length is above min_len, scanned with
// db_off; stops at the first scan that returns non-zero (a handler stopped it, or the scan
// failed).
inline void rm_scan_params(uint64_t db_off, int32_t min_len, uint64_t *bits, match_event_handler handler)
{
    int32_t n = zarn_params_looked_at();
    for (int32_t i = 0; i < n; ++i) {
        uint64_t len;
        const char *text = zarn_param_scan(i, &len);
        if (min_len >= 0 && len <= (uint64_t)min_len)
            continue;
        if (rm_scan(db_off, text, len, bits, handler) != HS_SUCCESS)
            return;
    }
}

// The domain names of the parameters longer than four bytes, scanned with the domain
// database; stops at the first hit.
struct rm_domain_scan {
    uint64_t db_off;
    uint64_t *bits;
};

int rm_scan_one_domain(const char *domain, size_t len, void *context)
{
    const rm_domain_scan *s = static_cast<const rm_domain_scan *>(context);
    return rm_scan(s->db_off, domain, (uint32_t)len, s->bits, match_set_index_domain_blak_list_args) != HS_SUCCESS;
}

void rm_scan_domains(uint64_t db_off, uint64_t *bits)
{
    rm_domain_scan s = {db_off, bits};
    zarn_params_any_domain(rm_scan_one_domain, &s);
}

// ---- Transformed scans ------------------------------------------------------------------

// Room for one transformed text on the frame: the longest script name grown threefold, the
// most any chain the loader accepts can grow a text (one growing step at most).
#define RM_TRANSFORMED_MAX (3 * sizeof cur_php_fname)
#define RM_TRANSFORM_GROWTH 3

// Longer values are transformed in heap buffers that grow to the largest value seen and are
// kept, so only the first long value of a size allocates. They grow for at most
// RM_TSCAN_WINDOW bytes of input (three times that each): a longer value is transformed
// and scanned in overlapping windows of that size, each as a value of its own, so that one
// huge value does not pin gigabytes in a worker for its lifetime. Like the parameter buffers
// they are process-wide and unlocked: they belong to the thread that serves the request.
#define RM_TSCAN_WINDOW ((uint64_t)16 << 20)

namespace grown {
char *a = nullptr;
char *b = nullptr;
size_t cap = 0;
}  // namespace grown

// The two buffers one transformed scan writes into, and the input bytes they take at once.
struct rm_tbufs {
    char *a;
    char *b;
    size_t cap;
};

// Makes the kept buffers hold cap bytes each; false (the old ones kept) when memory is short.
bool rm_tscan_grow(size_t cap)
{
    if (grown::cap >= cap)
        return true;
    char *a = static_cast<char *>(malloc(cap));
    char *b = a ? static_cast<char *>(malloc(cap)) : nullptr;
    if (!b) {
        free(a);
        return false;
    }
    free(grown::a);
    free(grown::b);
    grown::a = a;
    grown::b = b;
    grown::cap = cap;
    return true;
}

// Room for the texts a call's chains share (transform_plan.h); a text beyond it is made in
// the two buffers above and not shared.
#define RM_TPLAN_ARENA 16384
// The plan's source number of the script name; parameters are their index.
#define RM_SOURCE_SCRIPT 0x100u

struct rm_tscan_job {
    const uint8_t *entry;
    const rm_tbufs *bufs;
    zarn_tplan *plan;   // the call's shared transformed texts
    uint32_t source;    // the plan's number of the text's source
    uint64_t *bits;
};

// One text (or window) after the entry's chain, scanned with the entry's database. A chain
// the buffers cannot hold is refused at load, so the null answer is not expected; the scan
// is then left out rather than run over the untransformed text, which the rule did not ask
// for. A window is another text than its source's whole value: the plan then shares nothing.
int rm_tscan_window(const char *text, uint64_t len, void *context)
{
    const rm_tscan_job *j = static_cast<const rm_tscan_job *>(context);
    const uint8_t *e = j->entry;
    size_t out_len = 0;
    const char *t = zarn_tplan_chain(j->plan, j->source, e + PD_TSCAN_CHAIN, e[PD_TSCAN_CHAIN_LEN], text, (size_t)len,
                                     j->bufs->a, j->bufs->b, j->bufs->cap, &out_len, nullptr);
    if (t)
        rm_scan(load_u64(e + PD_TSCAN_DB_OFF), t, out_len, j->bits, match_set_index);
    return 0;
}

// The whole text after the entry's chain: in the frame's buffers when it fits them, else in
// the kept buffers grown for it. When they cannot grow, the text is not cut and nothing is
// left out: it is transformed in overlapping windows as long as the buffers held can take,
// and zarn_tscan_narrowed counts it.
void rm_scan_one_transformed(const uint8_t *e, zarn_tplan *plan, uint32_t source, const char *text, uint64_t len,
                             const rm_tbufs *frame, uint64_t *bits)
{
    if (len <= frame->cap / RM_TRANSFORM_GROWTH) [[likely]] {
        rm_tscan_job job = {e, frame, plan, source, bits};
        rm_tscan_window(text, len, &job);
        return;
    }
    rm_tbufs use = *frame;
    uint64_t window = use.cap / RM_TRANSFORM_GROWTH;
    if (len > window) {
        uint64_t want = len < RM_TSCAN_WINDOW ? len : RM_TSCAN_WINDOW;
        if (!rm_tscan_grow((size_t)(want * RM_TRANSFORM_GROWTH)))
            zarn_tscan_narrowed++;
        if (grown::cap > use.cap) {
            use = {grown::a, grown::b, grown::cap};
            window = grown::cap / RM_TRANSFORM_GROWTH;
            if (window > RM_TSCAN_WINDOW)
                window = RM_TSCAN_WINDOW;
        }
    }
    uint64_t overlap = window / 2 < ZARN_SCAN_OVERLAP ? window / 2 : ZARN_SCAN_OVERLAP;
    rm_tscan_job job = {e, &use, plan, source, bits};
    zarn_scan_windows(text, len, window, overlap, rm_tscan_window, &job);
}

// The record's transformed scans (files of version PD_DB_VERSION_TSCANS). Each entry names
// a distinct text and chain; the plan makes each intermediate text once per call and skips
// the steps that cannot change it, in the arena and two buffers on this frame; only texts
// longer than those buffers hold use the kept buffers.
void rm_scan_transformed(const uint8_t *record, const char *script, size_t script_len, int32_t nparams, uint64_t *bits)
{
    const uint8_t *base = pd_database_map;
    const uint8_t *table = base + load_u64(base + PD_HDR_TSCAN_TABLE_OFF);
    uint64_t n = 0;
    const uint8_t *e = pd_record_run(table, PD_TSCAN_SIZE, (uint64_t)(record - base), &n);
    char buf[2][RM_TRANSFORMED_MAX];
    const rm_tbufs frame = {buf[0], buf[1], RM_TRANSFORMED_MAX};
    char arena[RM_TPLAN_ARENA];
    zarn_tplan plan;
    zarn_tplan_init(&plan, arena, sizeof arena);
    for (uint64_t k = 0; k < n; ++k, e += PD_TSCAN_SIZE) {
        switch (e[PD_TSCAN_OVER]) {
        case PD_TSCAN_OVER_PARAMS:
            for (int32_t i = 0; i < nparams; ++i)
                rm_scan_one_transformed(e, &plan, (uint32_t)i, zarn_param_scan_text(i), zarn_param_scan_len(i), &frame,
                                        bits);
            break;
        case PD_TSCAN_OVER_SCRIPT:
            if (script_len > 0)
                rm_scan_one_transformed(e, &plan, RM_SOURCE_SCRIPT, script, script_len, &frame, bits);
            break;
        case PD_TSCAN_OVER_PARAM0:
            if (nparams >= 1)
                rm_scan_one_transformed(e, &plan, 0, zarn_param_scan_text(0), zarn_param_scan_len(0), &frame, bits);
            break;
        case PD_TSCAN_OVER_PARAM1:
            if (nparams >= 2)
                rm_scan_one_transformed(e, &plan, 1, zarn_param_scan_text(1), zarn_param_scan_len(1), &frame, bits);
            break;
        default:
            break;
        }
    }
}

// The first of the first ten non-empty parameters that names a file with a danger mark.
bool rm_any_param_marked(const char *script)
{
    char value[ZARN_PARAM_VALUE_AREA + 1];
    int32_t n = zarn_params_looked_at();
    for (int32_t i = 0; i < n; ++i) {
        if (zarn_param_len(i) <= 0)
            continue;
        zarn_param_text(i, value);
        if (zarn_check_if_file_marked_as_danger(value, script, malware_directory_fd) != 0)
            return true;
    }
    return false;
}

// Parameter 1 of an open is exactly "r" or "rb".
bool rm_read_only_mode(void)
{
    int32_t len = zarn_param_len(1);
    const char *mode = zarn_param_value(1);
    return (len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b');
}

// ---- Mail heuristic ---------------------------------------------------------------------

// A decimal number as strtol reads it, taken as a 32-bit int.
int32_t rm_read_number(const char *text)
{
    return (int32_t)strtol(text, nullptr, 10);
}

int32_t rm_mail_port(int32_t port)
{
    return port == 25 || port == 465 || port == 587 ? 1 : 0;
}

// Parameter i read as a port; 0 (no mail port) when the call has no such parameter or it is
// empty.
int32_t rm_param_port(int32_t i)
{
    if (zarn_params_looked_at() <= i || zarn_param_len(i) == 0)
        return 0;
    char value[ZARN_PARAM_VALUE_AREA + 1];
    zarn_param_text(i, value);
    return rm_mail_port(rm_read_number(value));
}

}  // namespace

uint64_t zarn_tscan_narrowed = 0;

// ---- Match handlers ---------------------------------------------------------------------

ZARN_API int match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *context)
{
    scan_context *ctx = static_cast<scan_context *>(context);
    const uint8_t *entry = nullptr;
    rm_confirm c = rm_confirm_match(id, ctx, &entry);
    if (c == RM_NO_MATCH)
        return 0;
    uint32_t bit = c == RM_DIRECT ? id : load_u32(entry + PD_CONF_BIT);
    rm_set_bit(ctx->bits, rm_bit_words(pd_database_map), bit);
    return 0;
}

ZARN_API int match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                               void *context)
{
    scan_context *ctx = static_cast<scan_context *>(context);
    const uint8_t *entry = nullptr;
    if (rm_confirm_match(id, ctx, &entry) == RM_NO_MATCH)
        return 0;
    ctx->bits[0] |= PD_BIT_ARG_EXCLUDED;
    ctx->bits[0] &= ~PD_BIT_ARG_NOT_EXCLUDED;
    return 1;
}

ZARN_API int match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                                 void *context)
{
    scan_context *ctx = static_cast<scan_context *>(context);
    const uint8_t *entry = nullptr;
    if (rm_confirm_match(id, ctx, &entry) == RM_NO_MATCH)
        return 0;
    ctx->bits[0] &= ~PD_BIT_SCRIPT_NOT_EXCLUDED;
    return 0;
}

ZARN_API int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long,
                                                   unsigned int, void *context)
{
    scan_context *ctx = static_cast<scan_context *>(context);
    const uint8_t *entry = nullptr;
    if (rm_confirm_match(id, ctx, &entry) == RM_NO_MATCH)
        return 0;
    ctx->bits[0] |= PD_BIT_DOMAIN_LISTED;
    return 1;
}

// ---- Mail heuristic ---------------------------------------------------------------------

ZARN_API int32_t zarn_check_mail_heuristic(const char *func_name)
{
    if (!func_name)
        return 0;
    if (strcmp(func_name, "mail") == 0)
        return 1;
    if (strcmp(func_name, "fsockopen") == 0 || strcmp(func_name, "pfsockopen") == 0)
        return rm_param_port(1);
    if (strcmp(func_name, "socket_connect") == 0)
        return rm_param_port(2);
    if (strcmp(func_name, "stream_socket_client") == 0) {
        if (zarn_params_looked_at() < 1 || zarn_param_len(0) == 0)
            return 0;
        // host:port; the first colon counts, so a scheme's colon hides the port.
        char address[256];
        memset(address, 0, sizeof address);
        const char *value = zarn_param_value(0);
        size_t n = strnlen(value, (size_t)zarn_param_len(0));
        memcpy(address, value, n < 255 ? n : 255);
        const char *colon = strchr(address, ':');
        if (!colon)
            return 0;
        return rm_mail_port(rm_read_number(colon + 1));
    }
    return 0;
}

// ---- match_rules ------------------------------------------------------------------------

void pd_match_scan(const uint8_t *record, const char *subject, uint64_t subject_len, int32_t level,
                   pd_match_bits *out)
{
    const uint8_t *base = pd_database_map;
    const uint32_t words = rm_bit_words(base);
    uint64_t *bits = out->bits;
    out->words = words;

    // 1. The initial words, the record's scan flags, the script name.
    uint64_t initial_off = load_u64(base + PD_HDR_INITIAL_BITS_OFF);
    for (uint32_t w = 0; w < words; ++w)
        bits[w] = PD_OFF_VALID(initial_off) ? load_u64(base + initial_off + 8 * w) : 0;
    const uint64_t flags = load_u64(record + PD_REC_FLAGS);
    bits[0] |= flags & PD_FLAGS_COPIED;
    const char *script = cur_php_fname;
    const size_t script_len = strnlen(script, RM_SCRIPT_MAX);
    const int32_t nparams = zarn_params_looked_at();
    if (!subject)
        subject = "", subject_len = 0;

    // 2 - 6. The record's own databases.
    uint64_t off;
    if ((flags & PD_FLAG_DATA) && PD_OFF_VALID(off = load_u64(record + PD_REC_DATA_DB_OFF)))
        rm_scan(off, subject, (uint32_t)subject_len, bits, match_set_index);
    if ((flags & PD_FLAG_PARAMS) && nparams >= 1 && PD_OFF_VALID(off = load_u64(record + PD_REC_PARAMS_DB_OFF)))
        rm_scan_params(off, -1, bits, match_set_index);
    if ((flags & PD_FLAG_SCRIPT) && script_len > 0 && PD_OFF_VALID(off = load_u64(record + PD_REC_SCRIPT_DB_OFF)))
        rm_scan(off, script, (uint32_t)script_len, bits, match_set_index);
    if ((flags & PD_FLAG_PARAM0) && nparams >= 1 && PD_OFF_VALID(off = load_u64(record + PD_REC_PARAM0_DB_OFF)))
        rm_scan(off, zarn_param_scan_text(0), zarn_param_scan_len(0), bits, match_set_index);
    if ((flags & PD_FLAG_PARAM1) && nparams >= 2 && PD_OFF_VALID(off = load_u64(record + PD_REC_PARAM1_DB_OFF)))
        rm_scan(off, zarn_param_scan_text(1), zarn_param_scan_len(1), bits, match_set_index);
    if (PD_DB_VERSION_LAYOUT(load_u64(base + PD_HDR_VERSION)) == PD_DB_VERSION_TSCANS)
        rm_scan_transformed(record, script, script_len, nparams, bits);
    if (pd_database_hostc_off && level <= pd_database_hostc_level)
        pd_hostc_judge((uint64_t)(record - base), level, bits, words);

    // 7 - 9. The header's exclude and domain databases.
    const uint64_t exclude_off = load_u64(base + PD_HDR_EXCLUDE_DB_OFF);
    if ((flags & (PD_FLAG_EXCLUDE_ARGS | PD_FLAG_EXCLUDE_ARGS2)) && nparams >= 1 && PD_OFF_VALID(exclude_off))
        rm_scan_params(exclude_off, 4, bits, match_set_index_exclude_list_args);
    if ((flags & PD_FLAG_EXCLUDE_SCRIPT) && script_len > 4 && PD_OFF_VALID(exclude_off))
        rm_scan(exclude_off, script, (uint32_t)script_len, bits, match_set_index_exclude_list_script);
    if ((flags & PD_FLAG_DOMAINS) && nparams >= 1 && PD_OFF_VALID(off = load_u64(base + PD_HDR_DOMAIN_DB_OFF)))
        rm_scan_domains(off, bits);

    // 10 - 13. The fixed checks of word 0.
    if (flags & PD_FLAG_MAIL) {
        uint64_t name_off = load_u64(record + PD_REC_NAME_OFF);
        if (PD_OFF_VALID(name_off) && zarn_check_mail_heuristic(reinterpret_cast<const char *>(base + name_off)))
            bits[0] |= PD_BIT_MAIL_PORT;
    }
    if (flags & PD_FLAG_READ_ONLY_OPEN) {
        uint64_t fopen_off = load_u64(base + PD_HDR_FOPEN_RECORD_OFF);
        if (PD_OFF_VALID(fopen_off) && record == base + fopen_off && nparams >= 2 && rm_read_only_mode())
            bits[0] &= ~PD_BIT_NOT_READ_ONLY;
    }
    if ((flags & (PD_FLAG_DANGER_FILE | PD_FLAG_EXCLUDE_LIST)) && malware_directory && script_len > 0 &&
        nparams >= 1 && rm_any_param_marked(script))
        bits[0] |= PD_BIT_DANGER_FILE;
    if (flags & PD_FLAG_EXCLUDE_LIST) {
        if ((bits[0] & PD_BIT_DANGER_FILE) || zarn_check_exclude_list() == 1)
            bits[0] |= PD_BIT_DANGER_OR_EXCLUDED;
    }

    // 14. Suppression entries, in order; each sees the clears before it.
    const uint8_t *list = record + PD_REC_ENTRY_OFFS;
    for (; PD_OFF_VALID(off = load_u64(list)); list += 8) {
        const uint8_t *entry = base + off;
        if (pd_mask_present(bits, words, entry + PD_SUP_MASK)) {
            bits[0] &= ~PD_BIT_ACTIVE;
            rm_clear_bit(bits, words, load_u32(entry + PD_SUP_BIT));
        }
    }
    out->candidates = list + 8;
    out->index = pd_database_cand_index.words == words ? pd_cand_index_find(&pd_database_cand_index, base, record)
                                                       : nullptr;
}

const uint8_t *pd_match_choose(const pd_match_bits *scanned, int32_t level, int32_t key)
{
    // 15. The first candidate that fits, through the record's candidate index when the load
    // built one, else by walking them all.
    const uint8_t *base = pd_database_map;
    return scanned->index
               ? pd_cand_choose_indexed(base, scanned->index, scanned->bits, scanned->words, level, key)
               : pd_cand_choose_linear(base, scanned->candidates, scanned->bits, scanned->words, level, key);
}

int32_t pd_match_choose_keys(const pd_match_bits *scanned, int32_t level, const int32_t *keys, int32_t count,
                             const uint8_t **chosen)
{
    return pd_cand_choose_keys(pd_database_map, scanned->index, scanned->candidates, scanned->bits, scanned->words,
                               level, keys, count, chosen);
}

ZARN_API const uint8_t *match_rules(const uint8_t *record, const char *subject, uint64_t subject_len, int32_t level,
                                    int32_t key, uint64_t *bits_out)
{
    if (!pd_database_map || !record) {
        if (bits_out)
            *bits_out = 0;
        return nullptr;
    }
    pd_match_bits scanned;
    pd_match_scan(record, subject, subject_len, level, &scanned);
    const uint8_t *chosen = pd_match_choose(&scanned, level, key);
    if (chosen)
        return chosen;

    // 16. Nothing fits.
    if (bits_out)
        *bits_out = scanned.bits[0];
    return nullptr;
}
