/* placeholder: filled by its module */
#ifndef ZARN_FOUNDATION_H
#define ZARN_FOUNDATION_H
#include "zarn/api.h"
#endif
