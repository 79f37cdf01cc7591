/* The server environment snapshot of a request. */
#ifndef ZARN_ENVIRONMENT_H
#define ZARN_ENVIRONMENT_H
#include "zarn/api.h"
#include "zarn/params.h"

#endif
