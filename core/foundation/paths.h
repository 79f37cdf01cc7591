// Path normalisation and joining (declared publicly in zarn/foundation.h).
#pragma once

#include "core/foundation/settings.h"
#include "zarn/foundation.h"
