// Shared pieces of the counter tests: a fixture that starts every case from empty, active
// tables, and the two tables behind one set of function pointers so that a case runs on both.
#pragma once

#include "zarn/counters.h"

#include "core/diag/counter_slot.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ct {

struct Table {
    const char *name;
    int (*add)(uint32_t id, uint64_t start);
    counter_item *(*iterate)(int *cursor);
    counter_item *(*index)(int position);
    int (*items)();
};

inline const Table kRuleTable = {"rule", zarn_counter_saver_add_rule, zarn_counter_saver_iterate,
                                 zarn_counter_saver_index, zarn_counter_saver_get_items};
inline const Table kDebugTable = {"debug", zarn_dbgcounter_saver_add_rule, zarn_dbgcounter_saver_iterate,
                                  zarn_dbgcounter_saver_index, zarn_dbgcounter_saver_get_items};

inline uint64_t now()
{
    uint64_t t = 0;
    return zarn_counter_saver_savetimer_alltime(&t);
}

// The first n ids (from 1 upward) whose home slot is slot.
inline std::vector<uint32_t> ids_with_home(uint32_t slot, size_t n)
{
    std::vector<uint32_t> ids;
    for (uint32_t id = 1; ids.size() < n; id++)
        if (counter_slot_of(id) == slot)
            ids.push_back(id);
    return ids;
}

// The item of id in table, found by iteration; null when id is not counted.
inline counter_item *find(const Table &t, uint32_t id)
{
    int cursor = 0;
    while (counter_item *item = t.iterate(&cursor))
        if (item->id == id)
            return item;
    return nullptr;
}

// Every case starts with counting on and both tables and totals empty, and leaves counting
// off and everything empty again. The event counters are zeroed too.
class Counters : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override
    {
        clear();
        zarn_counter_saver_set_active(0, 0);
    }
    static void clear()
    {
        zarn_counter_saver_set_active(1, 1);
        zarn_counter_saver_reset();
        for (uint64_t &e : packets_stats)
            e = 0;
    }
};

class TableCounters : public Counters, public ::testing::WithParamInterface<const Table *> {};

inline void PrintTo(const Table *t, std::ostream *os)
{
    *os << t->name << " table";
}

inline std::string table_name(const ::testing::TestParamInfo<const Table *> &info)
{
    return info.param->name;
}

}  // namespace ct
