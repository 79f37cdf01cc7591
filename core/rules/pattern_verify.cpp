// The walk over a stored compiled PCRE pattern (contract in pattern_verify.h).
//
// The opcode values and operand lengths below are those of the PCRE 8.39 8-bit library with
// UTF-8 and Unicode property support (Debian 12's libpcre3), with 2-byte links and 2-byte
// group numbers. They were established by compiling patterns with that build and reading the
// bytes; a test compiles a large set of patterns and checks that every one of them verifies,
// so a PCRE build that lays its code out differently fails the suite rather than the loads.
//
// Compiled pattern header (8-bit library; each field in the pattern's byte order, which the
// magic tells):
//   OFFSET WIDTH MEANING
//   0      4     magic 0x50435245 ("PCRE")
//   4      4     size of the whole pattern: header, name table, code
//   8      4     compile options
//   12     4     private flags (mode, first/required character, limits set, ...)
//   16     4     match limit from (*LIMIT_MATCH=)
//   20     4     recursion limit from (*LIMIT_RECURSION=)
//   24     2     first character (with the first-character flag)
//   26     2     required character (with the required-character flag)
//   28     2     longest lookbehind
//   30     2     highest capturing group number
//   32     2     highest back-referenced group number
//   34     2     name table offset (the header size)
//   36     2     name table entry size
//   38     2     name table entry count
//   40     2     reference count (unused by matching)
//   42     6     unused
//   48     8     character tables address, null for the built-in tables
//   56     8     unused
// Code: a byte stream of opcodes with operands; links and numbers are 2-byte big-endian
// whatever the host, so only the header changes with the byte order.
//
// Study block (PCRE_INFO_STUDYSIZE, header byte order):
//   0      4     size (44)
//   4      4     flags: 1 start-byte map valid, 2 minimum length valid
//   8      32    start-byte map
//   40     4     minimum subject length
#include "core/rules/pattern_verify.h"

#include <pcre.h>
#include <stdlib.h>
#include <string.h>

#include "core/foundation/loadstore.h"

namespace {

enum {
    PV_MAGIC = 0x50435245u,
    PV_OFF_SIZE = 4,
    PV_OFF_OPTIONS = 8,
    PV_OFF_FLAGS = 12,
    PV_OFF_FIRST_CHAR = 24,
    PV_OFF_REQ_CHAR = 26,
    PV_OFF_TOP_BRACKET = 30,
    PV_OFF_TOP_BACKREF = 32,
    PV_OFF_NAME_TABLE = 34,
    PV_OFF_NAME_ENTRY_SIZE = 36,
    PV_OFF_NAME_COUNT = 38,
    PV_OFF_TABLES = 48,
};

// Private flags.
enum : uint32_t {
    PV_FLAG_MODE8 = 0x0001,
    PV_FLAG_MODE_OTHER = 0x0006,  // 16- and 32-bit modes
    PV_FLAG_FIRSTSET = 0x0010,
    PV_FLAG_REQCHSET = 0x0040,
    PV_FLAGS_KNOWN = 0xfff1,
};

// Compile options the header can hold.
#define PV_OPT_NEWLINE_BITS 0x00700000u
#define PV_OPT_BSR_BITS 0x01800000u
#define PV_OPTIONS_KNOWN                                                                                  \
    ((uint32_t)(PCRE_CASELESS | PCRE_MULTILINE | PCRE_DOTALL | PCRE_EXTENDED | PCRE_ANCHORED |           \
                PCRE_DOLLAR_ENDONLY | PCRE_EXTRA | PCRE_UNGREEDY | PCRE_UTF8 | PCRE_NO_AUTO_CAPTURE |     \
                PCRE_NO_UTF8_CHECK | PCRE_AUTO_CALLOUT | PCRE_NEVER_UTF | PCRE_NO_AUTO_POSSESS |          \
                PCRE_FIRSTLINE | PCRE_DUPNAMES | PV_OPT_NEWLINE_BITS | PV_OPT_BSR_BITS |                  \
                PCRE_JAVASCRIPT_COMPAT | PCRE_NO_START_OPTIMIZE | PCRE_UCP))

// Study flags.
enum : uint32_t {
    PV_STUDY_MAPPED = 1,
    PV_STUDY_MINLEN = 2,
};
#define PV_STUDY_OFF_FLAGS 4u
#define PV_STUDY_OFF_MAP 8u
#define PV_STUDY_OFF_MINLEN 40u

// Opcodes of this build.
enum pv_op : uint8_t {
    OP_END = 0,
    OP_NOT_DIGIT = 6,   // first of the character types a type repeat may name
    OP_NOTPROP = 15,
    OP_PROP = 16,
    OP_EXTUNI = 22,     // last character type
    OP_CHAR = 29,
    OP_CHARI = 30,
    OP_NOT = 31,
    OP_NOTI = 32,
    OP_STAR = 33,       // first single-character repeat (4 blocks of 13: plain, caseless, not, not caseless)
    OP_NOTPOSUPTOI = 84,
    OP_TYPESTAR = 85,   // first character-type repeat (13)
    OP_TYPEPOSUPTO = 97,
    OP_CLASS = 110,
    OP_NCLASS = 111,
    OP_XCLASS = 112,
    OP_REF = 113,
    OP_REFI = 114,
    OP_DNREF = 115,
    OP_DNREFI = 116,
    OP_RECURSE = 117,
    OP_CALLOUT = 118,
    OP_ALT = 119,
    OP_KET = 120,
    OP_KETRMAX = 121,
    OP_KETRMIN = 122,
    OP_KETRPOS = 123,
    OP_REVERSE = 124,
    OP_ASSERT = 125,    // first bracket
    OP_ASSERT_NOT = 126,
    OP_ASSERTBACK = 127,
    OP_ASSERTBACK_NOT = 128,
    OP_ONCE = 129,
    OP_ONCE_NC = 130,
    OP_BRA = 131,
    OP_BRAPOS = 132,
    OP_CBRA = 133,
    OP_CBRAPOS = 134,
    OP_COND = 135,
    OP_SBRA = 136,
    OP_SBRAPOS = 137,
    OP_SCBRA = 138,
    OP_SCBRAPOS = 139,
    OP_SCOND = 140,     // last bracket
    OP_CREF = 141,
    OP_DNCREF = 142,
    OP_RREF = 143,
    OP_DNRREF = 144,
    OP_DEF = 145,
    OP_BRAZERO = 146,
    OP_BRAMINZERO = 147,
    OP_BRAPOSZERO = 148,
    OP_MARK = 149,
    OP_PRUNE_ARG = 151,
    OP_SKIP_ARG = 153,
    OP_THEN_ARG = 155,
    OP_CLOSE = 160,
    OP_SKIPZERO = 161,
    PV_OP_COUNT = 162,
};

// Bytes of each opcode with its fixed operands; 0 for XCLASS, whose length is in its link.
// Verb names (MARK and the *_ARG verbs) add their length byte's value; a UTF character
// operand adds its continuation bytes; a type repeat of a property adds 2.
const uint8_t pv_length[] = {
    1,                                   // END
    1, 1, 1, 1, 1,                       // \A \G \K \B \b
    1, 1, 1, 1, 1, 1,                    // \D \d \S \s \W \w
    1, 1, 1,                             // any, all-any, \C
    3, 3,                                // \P \p: type, value
    1, 1, 1, 1, 1,                       // \R \H \h \V \v
    1, 1, 1, 1, 1,                       // \X \Z \z $ $ multiline
    1, 1,                                // ^ ^ multiline
    2, 2, 2, 2,                          // char, char caseless, not, not caseless
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,  // single-character repeats: * *? + +? ? ?? upto minupto exact *+ ++ ?+ upto+
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,  // caseless
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,  // negated
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,  // negated caseless
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,  // character-type repeats
    1, 1, 1, 1, 1, 1, 5, 5,              // class repeats: * *? + +? ? ?? {n,m} {n,m}?
    1, 1, 1, 5,                          // possessive class repeats
    33, 33, 0,                           // class, negated class, extended class
    3, 3, 5, 5,                          // back reference, caseless, by duplicate name (index, count)
    3,                                   // recursion: offset from the code start
    6,                                   // callout: number, pattern position, length
    3,                                   // alternative
    3, 3, 3, 3,                          // KET, KETRMAX, KETRMIN, KETRPOS
    3,                                   // lookbehind length
    3, 3, 3, 3,                          // assertions
    3, 3, 3, 3,                          // once, once (no capture), bracket, possessive bracket
    5, 5,                                // capturing bracket, possessive capturing bracket
    3,                                   // conditional
    3, 3, 5, 5, 3,                       // the same that may match empty (S prefix)
    3, 5, 3, 5,                          // group/recursion conditions, by number or by duplicate name
    1,                                   // DEFINE
    1, 1, 1,                             // brazero, braminzero, braposzero
    3, 1, 3, 1, 3, 1, 3,                 // MARK PRUNE PRUNE:n SKIP SKIP:n THEN THEN:n
    1, 1, 1, 1,                          // COMMIT FAIL ACCEPT assert-accept
    3,                                   // close a capture before ACCEPT
    1,                                   // skipzero
};
static_assert(sizeof pv_length == PV_OP_COUNT, "a length for every opcode");

// Property types a \p or \P can name (PT_ANY .. PT_UCNC); PT_CLIST's value indexes a table
// of caseless sets whose last set starts at PV_CLIST_LAST.
#define PV_PT_LAST 10u
#define PV_PT_CLIST 9u
#define PV_CLIST_LAST 75u

// Extended class items and flags.
enum {
    PV_XCL_END = 0,
    PV_XCL_SINGLE = 1,
    PV_XCL_RANGE = 2,
    PV_XCL_PROP = 3,
    PV_XCL_NOTPROP = 4,
    PV_XCL_FLAG_MAP = 0x02,
    PV_XCL_FLAGS_KNOWN = 0x07,
};

#define PV_RREF_ANY 0xffffu

struct pv_frame {
    uint32_t start;  // offset of the bracket opcode
    uint32_t last;   // offset of the bracket or of its latest alternative
    uint8_t op;
    uint8_t alts;    // alternatives seen
    uint8_t define;  // a conditional whose condition is DEFINE
};

struct pv_walk {
    const uint8_t *code;  // first opcode
    uint32_t len;         // bytes from code to the end of the recorded size
    int utf;
    uint32_t top_bracket, top_backref, name_count;
    uint8_t *starts;      // a bit per code byte: an opcode starts there
    pv_frame *stack;
    uint32_t depth, max_depth;
    uint32_t end;         // offset of the final OP_END
    uint32_t max_group;   // highest capturing group number in the code
    int has_recurse;
};

uint16_t pv_get2(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

bool pv_is_bracket(uint8_t op) { return op >= OP_ASSERT && op <= OP_SCOND; }
bool pv_is_pos_bracket(uint8_t op)
{
    return op == OP_BRAPOS || op == OP_CBRAPOS || op == OP_SBRAPOS || op == OP_SCBRAPOS;
}
bool pv_is_capture(uint8_t op)
{
    return op == OP_CBRA || op == OP_CBRAPOS || op == OP_SCBRA || op == OP_SCBRAPOS;
}
bool pv_is_assert(uint8_t op) { return op >= OP_ASSERT && op <= OP_ASSERTBACK_NOT; }
bool pv_may_repeat(uint8_t op) { return !pv_is_assert(op) && !pv_is_pos_bracket(op); }

// Bytes of the character at code[at] (at < len), 0 when it is not one: a byte outside UTF
// mode, else a well-formed UTF-8 sequence of a code point up to U+10FFFF.
uint32_t pv_char(const pv_walk *w, uint32_t at)
{
    if (at >= w->len)
        return 0;
    uint8_t c = w->code[at];
    if (!w->utf || c < 0x80)
        return 1;
    uint32_t n;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n > w->len - at)
        return 0;
    for (uint32_t i = 1; i < n; i++) {
        uint8_t b = w->code[at + i];
        if ((b & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (b & 0x3f);
    }
    // Overlong forms and code points past U+10FFFF: PCRE would look them up past its tables.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
        return 0;
    return n;
}

bool pv_prop(uint8_t type, uint8_t value)
{
    if (type > PV_PT_LAST)
        return false;
    return type != PV_PT_CLIST || value <= PV_CLIST_LAST;
}

bool pv_group(const pv_walk *w, uint32_t n) { return n >= 1 && n <= w->top_bracket; }

// An index into the name table and a count of entries from it.
bool pv_names(const pv_walk *w, const uint8_t *p)
{
    uint32_t index = pv_get2(p), count = pv_get2(p + 2);
    return count >= 1 && index <= w->name_count && count <= w->name_count - index;
}

// The length of the extended class at pos with its items checked, 0 when it is damaged.
uint32_t pv_xclass(const pv_walk *w, uint32_t pos)
{
    if (w->len - pos < 4)
        return 0;
    uint32_t n = pv_get2(w->code + pos + 1);
    if (n < 5 || n > w->len - pos)
        return 0;
    const uint32_t end = pos + n;  // the class ends with XCL_END at end - 1
    uint8_t flags = w->code[pos + 3];
    if (flags & ~PV_XCL_FLAGS_KNOWN)
        return 0;
    uint32_t at = pos + 4;
    if (flags & PV_XCL_FLAG_MAP)
        at += 32;
    while (at < end) {
        uint8_t item = w->code[at++];
        if (item == PV_XCL_END)
            return at == end ? n : 0;
        uint32_t k;
        switch (item) {
        case PV_XCL_SINGLE:
            k = pv_char(w, at);
            if (!k || k > end - at)
                return 0;
            at += k;
            break;
        case PV_XCL_RANGE:
            for (int i = 0; i < 2; i++) {
                k = pv_char(w, at);
                if (!k || k > end - at)
                    return 0;
                at += k;
            }
            break;
        case PV_XCL_PROP:
        case PV_XCL_NOTPROP:
            if (end - at < 2 || !pv_prop(w->code[at], w->code[at + 1]))
                return 0;
            at += 2;
            break;
        default:
            return 0;
        }
    }
    return 0;
}

// The length of the opcode at pos with its operands inside and in range; 0 when damaged.
uint32_t pv_opcode_length(const pv_walk *w, uint32_t pos)
{
    const uint8_t *c = w->code + pos;
    const uint32_t room = w->len - pos;
    uint8_t op = c[0];
    if (op >= PV_OP_COUNT)
        return 0;
    if (op == OP_XCLASS)
        return pv_xclass(w, pos);
    uint32_t n = pv_length[op];
    if (n > room)
        return 0;
    if ((op >= OP_CHAR && op <= OP_NOTI) || (op >= OP_STAR && op <= OP_NOTPOSUPTOI)) {
        uint32_t k = pv_char(w, pos + n - 1);
        if (!k)
            return 0;
        n += k - 1;
        return n <= room ? n : 0;
    }
    if (op >= OP_TYPESTAR && op <= OP_TYPEPOSUPTO) {
        uint8_t type = c[n - 1];
        if (type < OP_NOT_DIGIT || type > OP_EXTUNI)
            return 0;
        if (type == OP_PROP || type == OP_NOTPROP) {
            if (room - n < 2 || !pv_prop(c[n], c[n + 1]))
                return 0;
            n += 2;
        }
        return n;
    }
    switch (op) {
    case OP_PROP:
    case OP_NOTPROP:
        return pv_prop(c[1], c[2]) ? n : 0;
    case OP_REF:
    case OP_REFI: {
        uint32_t g = pv_get2(c + 1);
        return pv_group(w, g) && g <= w->top_backref ? n : 0;
    }
    case OP_CREF:
    case OP_CLOSE:
        return pv_group(w, pv_get2(c + 1)) ? n : 0;
    case OP_RREF: {
        uint32_t g = pv_get2(c + 1);
        return g == PV_RREF_ANY || g <= w->top_bracket ? n : 0;
    }
    case OP_DNREF:
    case OP_DNREFI:
    case OP_DNCREF:
    case OP_DNRREF:
        return pv_names(w, c + 1) ? n : 0;
    case OP_CBRA:
    case OP_CBRAPOS:
    case OP_SCBRA:
    case OP_SCBRAPOS:
        return pv_group(w, pv_get2(c + 3)) ? n : 0;
    case OP_MARK:
    case OP_PRUNE_ARG:
    case OP_SKIP_ARG:
    case OP_THEN_ARG:
        n += c[1];
        return n <= room && c[n - 1] == 0 ? n : 0;
    default:
        return n;
    }
}

// Records the capturing group number of the opcode at pos (its operands are known to be in range).
void pv_note_groups(pv_walk *w, uint32_t pos)
{
    const uint8_t *c = w->code + pos;
    if (pv_is_capture(c[0])) {
        uint32_t g = pv_get2(c + 3);
        if (g > w->max_group)
            w->max_group = g;
    }
}

// What the opcode just walked asks of the next one.
enum pv_expect {
    PV_ANY = 0,
    PV_CONDITION,        // first opcode of a conditional group
    PV_ASSERT_AFTER_CALLOUT,
    PV_BRACKET,          // after BRAZERO, BRAMINZERO, SKIPZERO
    PV_POS_BRACKET,      // after BRAPOSZERO
};

// A branch ends at pos (an ALT or a KET): the link of the bracket or of its last
// alternative must lead exactly here.
bool pv_branch_ends(const pv_walk *w, const pv_frame *f, uint32_t pos)
{
    return (uint32_t)f->last + pv_get2(w->code + f->last + 1) == pos;
}

// The first pass: lengths, operands, nesting and links; marks the opcode starts.
int pv_walk_structure(pv_walk *w)
{
    if (w->len < 7 || w->code[0] != OP_BRA)
        return -1;
    uint32_t pos = 0;
    pv_expect expect = PV_ANY;
    for (;;) {
        if (pos >= w->len)
            return -1;
        uint8_t op = w->code[pos];
        if (w->depth == 0 && pos > 0) {
            // The outermost bracket has closed; what follows the END is never read.
            w->end = pos;
            return op == OP_END ? 0 : -1;
        }
        uint32_t n = pv_opcode_length(w, pos);
        if (n == 0)
            return -1;
        w->starts[pos >> 3] |= (uint8_t)(1u << (pos & 7));

        bool is_condition = op >= OP_CREF && op <= OP_DEF;
        switch (expect) {
        case PV_ANY:
            if (is_condition)
                return -1;
            break;
        case PV_CONDITION:
            if (op == OP_CALLOUT) {
                expect = PV_ASSERT_AFTER_CALLOUT;
                pos += n;
                continue;
            }
            if (!is_condition && !pv_is_assert(op))
                return -1;
            if (op == OP_DEF)
                w->stack[w->depth - 1].define = 1;
            break;
        case PV_ASSERT_AFTER_CALLOUT:
            if (!pv_is_assert(op))
                return -1;
            break;
        case PV_BRACKET:
            if (!pv_is_bracket(op))
                return -1;
            break;
        case PV_POS_BRACKET:
            if (!pv_is_pos_bracket(op))
                return -1;
            break;
        }
        expect = PV_ANY;

        if (pv_is_bracket(op)) {
            if (w->depth == w->max_depth)
                return -1;
            pv_frame *f = &w->stack[w->depth++];
            f->start = f->last = pos;
            f->op = op;
            f->alts = 0;
            f->define = 0;
            if (op == OP_COND || op == OP_SCOND)
                expect = PV_CONDITION;
        } else if (op == OP_ALT) {
            if (w->depth == 0)
                return -1;
            pv_frame *f = &w->stack[w->depth - 1];
            if (!pv_branch_ends(w, f, pos))
                return -1;
            f->last = pos;
            if (f->alts < 255)
                f->alts++;
        } else if (op >= OP_KET && op <= OP_KETRPOS) {
            if (w->depth == 0)
                return -1;
            pv_frame *f = &w->stack[w->depth - 1];
            if (!pv_branch_ends(w, f, pos) || pv_get2(w->code + pos + 1) != pos - f->start)
                return -1;
            if ((op == OP_KETRPOS) != pv_is_pos_bracket(f->op))
                return -1;
            // Only a repeated group ends in KETRMAX or KETRMIN: an assertion always closes with
            // a plain KET, and pcre_exec reads past the code when it finds another there.
            if ((op == OP_KETRMAX || op == OP_KETRMIN) && !pv_may_repeat(f->op))
                return -1;
            // A conditional group has at most two branches, a DEFINE group one.
            if ((f->op == OP_COND || f->op == OP_SCOND) && f->alts > (f->define ? 0 : 1))
                return -1;
            w->depth--;
        } else if (op == OP_END) {
            return -1;  // inside a bracket
        } else if (op == OP_BRAZERO || op == OP_BRAMINZERO || op == OP_SKIPZERO) {
            expect = PV_BRACKET;
        } else if (op == OP_BRAPOSZERO) {
            expect = PV_POS_BRACKET;
        } else if (op == OP_RECURSE) {
            w->has_recurse = 1;
        }
        pv_note_groups(w, pos);
        pos += n;
    }
}

// The second pass, over opcodes known to be sound: recursion targets.
int pv_walk_recursions(const pv_walk *w)
{
    for (uint32_t pos = 0; pos < w->end;) {
        if (w->code[pos] == OP_RECURSE) {
            uint32_t t = pv_get2(w->code + pos + 1);
            if (t >= w->len || !(w->starts[t >> 3] >> (t & 7) & 1))
                return -1;
            if (!(t == 0 || pv_is_capture(w->code[t])))
                return -1;
        }
        pos += pv_opcode_length(w, pos);
    }
    return 0;
}

// The pattern's header fields in host order.
struct pv_header {
    int swapped;
    uint32_t size, options, flags;
    uint32_t first_char, req_char, top_bracket, top_backref;
    uint32_t name_table, name_entry_size, name_count;
};

uint32_t pv_u32(const pv_header *h, const uint8_t *p)
{
    uint32_t v = load_u32(p);
    return h->swapped ? __builtin_bswap32(v) : v;
}
uint32_t pv_u16(const pv_header *h, const uint8_t *p)
{
    uint16_t v = load_u16(p);
    return h->swapped ? __builtin_bswap16(v) : v;
}

int pv_read_header(const uint8_t *p, uint64_t avail, pv_header *h)
{
    if (avail < PATTERN_HEADER_SIZE)
        return -1;
    uint32_t magic = load_u32(p);
    if (magic == PV_MAGIC)
        h->swapped = 0;
    else if (magic == __builtin_bswap32(PV_MAGIC))
        h->swapped = 1;
    else
        return -1;
    h->size = pv_u32(h, p + PV_OFF_SIZE);
    h->options = pv_u32(h, p + PV_OFF_OPTIONS);
    h->flags = pv_u32(h, p + PV_OFF_FLAGS);
    h->first_char = pv_u16(h, p + PV_OFF_FIRST_CHAR);
    h->req_char = pv_u16(h, p + PV_OFF_REQ_CHAR);
    h->top_bracket = pv_u16(h, p + PV_OFF_TOP_BRACKET);
    h->top_backref = pv_u16(h, p + PV_OFF_TOP_BACKREF);
    h->name_table = pv_u16(h, p + PV_OFF_NAME_TABLE);
    h->name_entry_size = pv_u16(h, p + PV_OFF_NAME_ENTRY_SIZE);
    h->name_count = pv_u16(h, p + PV_OFF_NAME_COUNT);
    if (h->size < PATTERN_HEADER_SIZE || h->size > avail)
        return -1;
    if (!(h->flags & PV_FLAG_MODE8) || (h->flags & PV_FLAG_MODE_OTHER) || (h->flags & ~PV_FLAGS_KNOWN))
        return -1;
    if (h->options & ~PV_OPTIONS_KNOWN)
        return -1;
    uint32_t nl = (h->options & PV_OPT_NEWLINE_BITS) >> 20;
    if (nl > 5 || (h->options & PV_OPT_BSR_BITS) == PV_OPT_BSR_BITS)
        return -1;
    if (load_u64(p + PV_OFF_TABLES) != 0)
        return -1;
    if (((h->flags & PV_FLAG_FIRSTSET) && h->first_char > 0xff) ||
        ((h->flags & PV_FLAG_REQCHSET) && h->req_char > 0xff))
        return -1;
    if (h->top_backref > h->top_bracket)
        return -1;
    if (h->name_table != PATTERN_HEADER_SIZE)
        return -1;
    return 0;
}

int pv_name_table(const uint8_t *p, const pv_header *h)
{
    uint64_t bytes = (uint64_t)h->name_count * h->name_entry_size;
    if (bytes > h->size - PATTERN_HEADER_SIZE)
        return -1;
    if (h->name_count == 0)
        return 0;
    if (h->name_entry_size < 4)
        return -1;
    for (uint32_t i = 0; i < h->name_count; i++) {
        const uint8_t *e = p + PATTERN_HEADER_SIZE + (uint64_t)i * h->name_entry_size;
        uint32_t group = pv_get2(e);
        if (group < 1 || group > h->top_bracket)
            return -1;
        if (e[2] == 0 || !memchr(e + 2, 0, h->name_entry_size - 2))
            return -1;
    }
    return 0;
}

int pv_code(const uint8_t *p, const pv_header *h)
{
    uint32_t code_at = PATTERN_HEADER_SIZE + h->name_count * h->name_entry_size;
    pv_walk w;
    memset(&w, 0, sizeof w);
    w.code = p + code_at;
    w.len = h->size - code_at;
    w.utf = (h->options & PCRE_UTF8) != 0;
    w.top_bracket = h->top_bracket;
    w.top_backref = h->top_backref;
    w.name_count = h->name_count;
    // Every bracket opcode takes at least 3 bytes, so no nesting is deeper than this.
    w.max_depth = w.len / 3 + 1;
    // Most stored patterns are small: their bookkeeping lives on the stack.
    enum { PV_SMALL = 1024 };
    uint8_t small_starts[PV_SMALL / 8 + 1];
    pv_frame small_stack[PV_SMALL / 3 + 1];
    bool small = w.len <= PV_SMALL;
    if (small) {
        memset(small_starts, 0, sizeof small_starts);
        w.starts = small_starts;
        w.stack = small_stack;
    } else {
        w.starts = (uint8_t *)calloc(w.len / 8 + 1, 1);
        w.stack = (pv_frame *)malloc(sizeof(pv_frame) * w.max_depth);
    }
    int rc = -1;
    // The header's group count is that of the code. pcre_exec sizes a working vector by
    // top_backref (at most top_bracket) on every call, so an inflated count would make each
    // call allocate up to 768 KiB; held to the groups present, the cost is one the pattern's
    // own size pays for.
    if (w.starts && w.stack && pv_walk_structure(&w) == 0 && w.max_group == w.top_bracket)
        rc = w.has_recurse ? pv_walk_recursions(&w) : 0;
    if (!small) {
        free(w.starts);
        free(w.stack);
    }
    return rc;
}

// Study data flagged as valid must be what pcre_study finds for the pattern: a start-byte
// map that leaves out a byte a match can start with, or a minimum length above the real one,
// would make pcre_exec skip matches.
int pv_study(const uint8_t *p, const pv_header *h, const uint8_t *study, uint64_t study_avail)
{
    if (study_avail < PATTERN_STUDY_SIZE)
        return -1;
    if (pv_u32(h, study) != PATTERN_STUDY_SIZE)
        return -1;
    uint32_t flags = pv_u32(h, study + PV_STUDY_OFF_FLAGS);
    if (flags & ~(uint32_t)(PV_STUDY_MAPPED | PV_STUDY_MINLEN))
        return -1;
    if (flags == 0)
        return 0;

    // pcre_study reads the header in host order: a pattern of the other order is studied
    // from a copy with its header turned round.
    uint8_t *copy = nullptr;
    const uint8_t *host = p;
    if (h->swapped) {
        copy = (uint8_t *)malloc(h->size);
        if (!copy)
            return -1;
        memcpy(copy, p, h->size);
        for (uint32_t off = 0; off < 24; off += 4)
            store_u32(copy + off, __builtin_bswap32(load_u32(copy + off)));
        for (uint32_t off = 24; off < 48; off += 2)
            store_u16(copy + off, __builtin_bswap16(load_u16(copy + off)));
        host = copy;
    }
    const char *err = nullptr;
    pcre_extra *extra = pcre_study((const pcre *)host, PCRE_STUDY_EXTRA_NEEDED, &err);
    int rc = -1;
    if (extra && (extra->flags & PCRE_EXTRA_STUDY_DATA) && extra->study_data) {
        const uint8_t *mine = (const uint8_t *)extra->study_data;
        uint32_t mine_flags = load_u32(mine + PV_STUDY_OFF_FLAGS);
        rc = 0;
        if ((flags & PV_STUDY_MAPPED) &&
            (!(mine_flags & PV_STUDY_MAPPED) || memcmp(mine + PV_STUDY_OFF_MAP, study + PV_STUDY_OFF_MAP, 32) != 0))
            rc = -1;
        if ((flags & PV_STUDY_MINLEN) &&
            (!(mine_flags & PV_STUDY_MINLEN) ||
             load_u32(mine + PV_STUDY_OFF_MINLEN) != pv_u32(h, study + PV_STUDY_OFF_MINLEN)))
            rc = -1;
    }
    if (extra)
        pcre_free_study(extra);
    free(copy);
    return rc;
}

}  // namespace

int pattern_verify(const uint8_t *pattern, uint64_t avail, const uint8_t *study, uint64_t study_avail)
{
    if (!pattern)
        return -1;
    pv_header h;
    if (pv_read_header(pattern, avail, &h) != 0)
        return -1;
    if (pv_name_table(pattern, &h) != 0 || pv_code(pattern, &h) != 0)
        return -1;
    if (study && pv_study(pattern, &h, study, study_avail) != 0)
        return -1;
    return 0;
}
