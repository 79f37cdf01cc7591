/* Counters of rule timings, stage totals and events. */
#ifndef ZARN_COUNTERS_H
#define ZARN_COUNTERS_H
#include "zarn/api.h"

#endif
