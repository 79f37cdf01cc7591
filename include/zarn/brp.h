/* placeholder: filled by its module */
#ifndef ZARN_BRP_H
#define ZARN_BRP_H
#include "zarn/api.h"
#endif
