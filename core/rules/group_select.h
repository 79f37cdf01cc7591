// Which groups a group key selects. One rule for both rule sources, so that the rules file and
// the pd database cannot disagree about the groups a call is judged by.
#pragma once

#include <stdint.h>

// A group is taken when it is marked "always", or when the key names its id. Group ids are
// unsigned and a key of 0 means "no key": a zero or negative key selects no group by id (key -1
// must not reach a group whose id happens to be 0xFFFFFFFF).
static inline int zarn_group_taken_by_key(uint32_t group_id, uint32_t always, int32_t key)
{
    if (always != 0)
        return 1;
    return key > 0 && (uint32_t)key == group_id;
}
