/* The rule store: the rule set a process holds and the files it is loaded from. */
#ifndef ZARN_RULES_H
#define ZARN_RULES_H
#include "zarn/api.h"

/* The records of a loaded rule set lie in a brp region at unaligned addresses; callers
 * receive them as opaque pointers (their layouts are stored formats, documented with the
 * rules file). */
struct global_copy_root;
struct rule;
struct rule_group;
struct fp_table;

#endif
