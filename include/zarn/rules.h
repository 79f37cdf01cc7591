/* placeholder: filled by its module */
#ifndef ZARN_RULES_H
#define ZARN_RULES_H
#include "zarn/api.h"
#endif
