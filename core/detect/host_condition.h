// Conditions that compare a call's value with the request's host: a pd database's host
// condition table (core/rules/pd_format.h), judged beside the record's scans.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The request's host: the value of the first HTTP_HOST entry of the global server list, with
// its length in *len; "" (length 0) when the list has none.
const char *zarn_request_host(size_t *len);

// Sets the bits of the host conditions of the record at rec_off (a loaded database with a host
// condition table) that hold for the current call's parameters, leaving out those whose
// level is below the level asked for (no candidate the call may choose needs them). The
// off-host URL condition:
// the parameter, or a line of it (the rule language's '^' also matches after a '\n'), starts
// with file, ftp, ftps, http or https in any case and "://", and the first such line's host
// part H (the bytes up to the next '/') fails "." H ending with "." host, compared byte for
// byte: H is neither the request's host nor a name under it. An empty host compares as ".",
// as an absent Host header expands to nothing.
void pd_hostc_judge(uint64_t rec_off, int32_t level, uint64_t *bits, uint32_t words);
