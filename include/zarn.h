/* The core library of the PHP protection module: its whole C interface. */
#ifndef ZARN_H
#define ZARN_H

#include "zarn/api.h"
#include "zarn/settings.h"
#include "zarn/filter.h"
#include "zarn/brp.h"
#include "zarn/foundation.h"
#include "zarn/rules.h"
#include "zarn/exclude.h"
#include "zarn/params.h"
#include "zarn/context.h"
#include "zarn/environment.h"
#include "zarn/counters.h"
#include "zarn/debug_log.h"
#include "zarn/detect.h"
#include "zarn/events.h"

#endif
