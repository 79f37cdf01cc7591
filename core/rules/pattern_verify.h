// The load-time check of a stored compiled PCRE pattern.
//
// pcre_exec trusts the compiled code it is given: it follows the bracket links, recursion
// offsets and name-table indexes without bounds checks, so a damaged pattern crashes or hangs
// the worker that runs it. Every loader of a stored pattern (rules regions and mmap dumps,
// script rule files, pd confirm entries, the compiled exclude pattern) calls this once, before
// the pattern can reach pcre_exec, and treats a refusal as a damaged file.
//
// Contract. pattern_verify returns 0 when the bytes at pattern are a compiled pattern of the
// PCRE build this library runs with (8-bit library, either byte order in the header) that
// lies wholly inside avail bytes, and -1 otherwise. What a pass vouches for:
//   - the 64-byte header: magic, a recorded size within avail, the 8-bit mode flag and only
//     private flags this build sets, only compile options this build stores (one valid newline
//     convention, at most one \R convention), no character tables address, first and
//     required characters that are bytes, top_backref <= top_bracket;
//   - the name table right after the header, inside the pattern, each entry naming a group
//     1..top_bracket with a non-empty NUL-terminated name inside the entry;
//   - the code, walked opcode by opcode inside the recorded size: every opcode known to this
//     build, every operand inside (characters well-formed UTF-8 up to U+10FFFF in a UTF
//     pattern, class lengths, verb names), the code starting with a bracket whose KET is
//     followed by OP_END; every bracket's and alternative's link leading to the next
//     alternative or KET of the same bracket and every KET linking back to its bracket, with
//     the KET kind the bracket needs (KETRPOS for possessive groups only, KETRMAX/KETRMIN not
//     for assertions), at most two branches in a conditional group and one after DEFINE;
//     conditions only where a conditional group expects one, a bracket after BRAZERO,
//     BRAMINZERO and SKIPZERO, a possessive one after BRAPOSZERO; a top_bracket equal to the
//     highest capturing group of the code;
//     group numbers, back references and name-table indexes in range; property operands
//     PCRE can look up; every recursion targets an opcode start that is the outermost bracket
//     or a capturing bracket;
//   - when study is not null: study_avail covers the 44-byte study block, whose recorded size
//     is 44, whose flags are known, and whose start-byte map and minimum length, where
//     flagged, are those pcre_study computes for the pattern (study data that disagrees
//     could make a match be skipped).
// It never writes to the pattern or the study block, so read-only mappings are fine. Its
// bookkeeping is on the stack for code up to 1 KiB and otherwise allocated (proportional to
// the code size) and freed before it returns; an allocation failure refuses the pattern.
// Checking study data runs pcre_study on the verified pattern (a copy with its header turned
// round for the other byte order).
// Not vouched for: callout data (callouts run only when a callout function is set, and the
// library sets none), the match limits recorded in the header (pcre_exec takes the lower).
#pragma once

#include <stdint.h>

int pattern_verify(const uint8_t *pattern, uint64_t avail, const uint8_t *study, uint64_t study_avail);

// The size of the study block this build writes (PCRE_INFO_STUDYSIZE).
#define PATTERN_STUDY_SIZE 44u
// The size of the compiled pattern header.
#define PATTERN_HEADER_SIZE 64u
