// The walk index of a loaded rule set: per group, the rules a call can reach, by letter.
//
// A call's subject begins with the call's letter, and most rules can only match a subject
// that begins with one letter (a prefix, a first character, or a pattern whose first
// character PCRE knows). The index, built once when a rules file is loaded, lists for every
// group the rules that a call may test, in group order, split into the rules that can begin
// with one letter (listed under each letter they can begin with) and those that can begin
// with any; a walk merges the list of the subject's first letter with the "any" list by
// position, so it tests only rules that can match, in the order the group gives.
//
// Beside that, each entry carries what the default recognizer can take from the load rather
// than from the rule record: the rule's level, its shape (the scalar fields that say which
// tests apply, which of its patterns carry a valid start-up tag (stored_pattern.h), what
// characters its tagged argument patterns need, their JIT code when asked for), and the
// subject class: rules whose subject patterns are the same bytes share a class, so that a
// walk runs each distinct subject pattern once per subject.
//
// The index lives on the heap, outside the region, and only reads the region. Rules that
// can never fire on a call (request-init rules, a pattern subject without a pattern, a
// prefix subject without a prefix) are left out. The walk uses it only while counting is
// off, so that with counting on every rule a group lists is still tested and timed.
#pragma once

#include <stdint.h>

// The memo's size: texts up to RULE_MEMO_TEXT bytes (every parameter: the value area of a
// parameter buffer; script names beyond it are not remembered), a table of
// RULE_MEMO_SLOTS slots (RULE_MEMO_PARTS parts) filled to three quarters at most, and
// RULE_MEMO_BLOCKS blocks of RULE_MEMO_BLOCK bytes of text; classes from RULE_MEMO_CLASSES on
// are not remembered.
#define RULE_MEMO_TEXT 1027
#define RULE_MEMO_PART_SLOTS 2048
#define RULE_MEMO_PARTS 2
#define RULE_MEMO_SLOTS (RULE_MEMO_PART_SLOTS * RULE_MEMO_PARTS)
#define RULE_MEMO_BLOCK (64 * 1024)
#define RULE_MEMO_BLOCKS 4
#define RULE_MEMO_CLASSES 64

// No subject class: the rule's subject test is not a pattern.
#define RULE_INDEX_NO_CLASS 0xFFFFFFFFu

// Patterns of a rule that carry a valid start-up tag.
enum {
    RULE_FAST_MAIN = 1,
    RULE_FAST_ARGS = 2,
    RULE_FAST_ARG0 = 4,
    RULE_FAST_ARG1 = 8,
    RULE_FAST_SCRIPT = 16,
};

// The scalar fields of a rule that say which of the recognizer's tests apply, read once.
// The walk keeps them in its index, so that it does not touch the rule record's scattered
// fields (eight cache lines of a 464-byte record) for every rule: with thousands of rules
// those reads miss the cache and the walk grows faster than the number of rules.
struct rule_shape {
    uint32_t id_low;        // low 32 bits of id (the whitelist test)
    int32_t flags;
    uint8_t match_mode;     // 0, 1, or 2 for any other stored value
    uint8_t file_check;     // 1, 2, or 0 for any other stored value
    uint8_t mail_check;     // 1 when the stored value is 1, else 0
    uint8_t script_mode;    // 1, 2, or 0 for any other stored value
    uint8_t mark_mode;      // 0, 1, or 2 for any other stored value
    uint8_t use_param_set;  // 0 or 1
    uint8_t use_func_map;   // 0 or 1
    uint8_t args_kind;      // of the three arg_matchers: 1, 2, or 0 for any other value
    uint8_t arg0_kind;
    uint8_t arg1_kind;
    uint8_t main_present;   // main_regex's code_len is above 0
    uint8_t param_suffix;   // param_suffix is present and its length above 0
    uint8_t own_fp;         // the rule's own fp_table has a list_count above 0
    uint8_t fast;           // RULE_FAST_* bits
    // Of the tagged patterns of args_matcher, arg0_matcher and arg1_matcher (RULE_PRE_*):
    // a character every match holds, first and last required, as PCRE knows them (either
    // case of an ASCII letter may stand for it), so that a parameter without it is turned
    // down without running PCRE, as PCRE's own start-up search would turn it down.
    uint8_t pre_flags;      // bit 2k: pre_first[k] is set; bit 2k+1: pre_required[k] is set
    uint8_t pre_first[3];
    uint8_t pre_required[3];
    // JIT-compiled study data (a pcre_extra on the heap) of the argument and script
    // patterns, by RULE_JIT_*; null, or a null entry: the pattern runs without the JIT.
    const void *const *jit;
    // The answer class of the tagged argument and script patterns, by RULE_JIT_*: patterns of
    // the same bytes share one, so that the index's memo of answers (rule_memo_*) serves
    // them all; RULE_INDEX_NO_CLASS: not remembered.
    uint32_t memo_class[4];
};

enum { RULE_JIT_ARGS = 0, RULE_JIT_ARG0 = 1, RULE_JIT_ARG1 = 2, RULE_JIT_SCRIPT = 3 };
// The matchers of pre_first and pre_required.
enum { RULE_PRE_ARGS = 0, RULE_PRE_ARG0 = 1, RULE_PRE_ARG1 = 2 };

// Reads the shape of a rule; fast is stored as given.
void rule_shape_of(const uint8_t *rule, uint32_t fast, struct rule_shape *shape);

struct rule_index_entry {
    const uint8_t *rule;
    uint32_t subject_class;  // RULE_INDEX_NO_CLASS, or below rule_index.class_count
    int32_t level;           // the rule's level
    struct rule_shape shape;
};

struct rule_index_group {
    const uint8_t *group;               // the rule_group record this describes
    const struct rule_index_entry *entries;
    uint32_t entry_count;
    // Entry numbers (into entries, ascending) of the rules that can begin with any letter.
    const uint32_t *any;
    uint32_t any_count;
    // Entry numbers (ascending) of the rules that can begin with letter c:
    // letter_entries[letter_start[c] .. letter_start[c + 1]).
    const uint32_t *letter_start;  // 257 offsets
    const uint32_t *letter_entries;
};

struct rule_index {
    const uint8_t *root;  // the root it was built for
    struct rule_index_group *groups;  // in the order of the root's group list
    uint32_t group_count;
    // Groups not marked always: every key takes a group marked always, so after the first
    // key of a list only these can be taken anew.
    uint32_t keyed_group_count;
    uint32_t class_count;
    // Per subject class, the walk's memo of its subject test: valid while the stamp equals
    // the walk's stamp. One walk at a time, like the parameter buffers the walk reads.
    uint32_t *class_stamp;
    uint8_t *class_result;
    uint32_t stamp;
    // The single allocations behind the arrays above; jit_block holds four pointers per
    // entry when the rule set was loaded with the JIT, else it is null.
    void *entry_block;
    void *number_block;
    const void **jit_block;
    uint64_t entry_total;
    // The memo of answers of the tagged argument and script patterns (memo_class of a
    // shape) over the texts they were run on: per distinct text, one bit per class whose
    // answer is known and one for the answer. A PCRE run over the same bytes with the same
    // compiled pattern and options gives the same answer (the JIT's answer falls back to the
    // interpreter on its own errors), so a remembered answer is the answer; a slot keeps the
    // whole text and is used only for the same bytes. When the table or its text store is
    // full the memo starts again empty. memo_on is 0 (and every pattern runs each time) when
    // no pattern has a class or memory ran out. The table and the store are allocated in
    // parts below the size from which malloc maps memory of its own, so that the memo takes
    // none of the addresses at which rule files are mapped.
    int memo_on;
    struct rule_memo_slot *memo_part[RULE_MEMO_PARTS];
    char *memo_block[RULE_MEMO_BLOCKS];
    uint32_t memo_slots_used;
    uint32_t memo_text_used;
    uint32_t memo_class_count;
};


struct rule_memo_slot {
    uint64_t hash;
    uint64_t known;   // bit c: the answer of class c is known
    uint64_t answer;  // bit c: that answer is a match
    uint32_t text;    // offset of the text in memo_text
    uint32_t len;     // the text's length + 1; 0: an empty slot
};

// Builds the index for root (a checked global copy whose patterns are in this host's byte
// order), replacing any earlier one. Returns 0, or -1 when memory runs out (then no index
// exists and walks go rule by rule).
int rule_index_build(const uint8_t *root);

// Releases the index.
void rule_index_free(void);

// The index built for root, or null.
struct rule_index *rule_index_for(const uint8_t *root);

// The RULE_FAST_* bits of a rule's patterns: each bit set where the pattern carries a valid
// start-up tag. Reads the patterns' bytes; the walk takes the bits from its index instead.
uint32_t rule_index_fast_bits(const uint8_t *rule);

// The hash of a text that rule_memo_get and rule_memo_put take (it does not depend on the
// class, so a walk hashes each parameter and the script name at most once).
uint64_t rule_memo_hash(const char *text, uint32_t len);

// The remembered answer of class memo_class over the len bytes at text: 0 or 1, or -1 when
// it is not remembered (no memo, no class, a text longer than RULE_MEMO_TEXT, or not seen).
int rule_memo_get(struct rule_index *index, uint32_t memo_class, uint64_t hash, const char *text, uint32_t len);

// Remembers the answer (0 or 1) of class memo_class over the text (first emptying the memo
// when it has no room for a new text); does nothing where rule_memo_get could not answer.
void rule_memo_put(struct rule_index *index, uint32_t memo_class, uint64_t hash, const char *text, uint32_t len,
                   int result);

// A new stamp for the next walk (never 0; the memos are cleared when the stamps wrap).
uint32_t rule_index_next_stamp(struct rule_index *index);
