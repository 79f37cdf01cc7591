// Placement of ids in the counter tables, for tests and tools that check where an id lands.
#pragma once

#include <stdint.h>

// Number of slots of each counter table, and the most ids it holds.
constexpr int counter_table_slots = 1024;

// The home slot (0 to 1023) of id: where probing for it starts. Pure arithmetic on unsigned
// 32-bit values; the same for both tables.
uint32_t counter_slot_of(uint32_t id);
