// Conditions that compare a call's value with the request's host: a pd database's host
// condition table (core/rules/pd_format.h), judged beside the record's scans.
#pragma once

#include <stddef.h>
#include <stdint.h>

// 1 when the n bytes at value are a URL of scheme file, ftp, ftps, http or https (the scheme
// in any case, then "://") whose host part H, the bytes up to the first '/' after "://",
// fails "." H ending with "." host (host_len bytes, compared byte for byte): a host part that
// is neither the request's host nor a name under it. An empty host compares as ".", as an
// absent Host header expands to nothing. A URL may also start a later line of the value,
// as the rule language's expressions see line starts; the first such line decides.
int zarn_url_off_host(const char *value, size_t n, const char *host, size_t host_len);

// The request's host: the value of the first HTTP_HOST entry of the global server list, with
// its length in *len; "" (length 0) when the list has none.
const char *zarn_request_host(size_t *len);

// Sets the bits of the host conditions of the record at rec_off (a loaded database with a host
// condition table) that hold for the current call's parameters.
void pd_hostc_judge(uint64_t rec_off, uint64_t *bits, uint32_t words);
