// Bounds checks of a restored rule region, run once when it is loaded.
//
// A dump's checksum does not cover its relocation table, so a damaged table can leave the
// builder's own addresses in a restored region. Before anything follows a pointer of a rule
// region, the loader walks the records reachable from the root once and checks every pointer
// that loading, matching and the listings will follow; the per-call path then trusts them.
#pragma once

#include <stdint.h>

// Each returns 0 when every pointer reachable from the given record lies inside the region
// [region, region + brp_get_region_size(region)) with the extent its use needs (records
// whole, texts terminated, lists finite), and -1 otherwise.
//
// The rule set of a rules file, from its root record.
int rules_check_global_copy(const void *region, const uint8_t *root);
// A script rule file: the list of rules from its first rule.
int rules_check_rule_list(const void *region, const uint8_t *first_rule);
// The script index: a map whose values point at base names.
int rules_check_script_index(const void *region, const uint8_t *index);
