/* Prints what the counters of a fresh process hold, through the shared library, then what a
 * first round of counting does with the switches still off and then on. */
#include "zarn/counters.h"

#include <stdio.h>

static void print_state(const char *when)
{
    int cursor = 0;
    printf("%s: active=%d items=%d dbg=%d pd=%llu script=%llu stats=%llu,%llu,%llu,%llu first=%s\n", when,
           zarn_counter_saver_is_active(), zarn_counter_saver_get_items(), zarn_dbgcounter_saver_get_items(),
           (unsigned long long)zarn_counter_saver_global_counter_in_pd_get(),
           (unsigned long long)zarn_counter_saver_global_counter_get(), (unsigned long long)packets_stats[0],
           (unsigned long long)packets_stats[1], (unsigned long long)packets_stats[2],
           (unsigned long long)packets_stats[3], zarn_counter_saver_iterate(&cursor) ? "item" : "null");
}

int main(void)
{
    uint64_t ts = 7;
    print_state("start");
    zarn_counter_saver_savetimer(&ts);
    printf("add while off=%d ts=%llu\n", zarn_counter_saver_add_rule(1, ts), (unsigned long long)ts);
    print_state("off");
    zarn_counter_saver_set_active(1, 1);
    zarn_counter_saver_savetimer(&ts);
    printf("add while on=%d moved=%d\n", zarn_counter_saver_add_rule(1, ts), ts != 7);
    print_state("on");
    return 0;
}
