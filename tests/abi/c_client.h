// The C client's entry points, called from the test.
#pragma once

#include <stddef.h>

extern "C" {
// Number of exported functions and variables the client takes the address of, and how many
// of those addresses are null.
size_t c_client_interface_size(void);
size_t c_client_null_addresses(void);
// Each returns 0, or the number of the first step that went wrong.
int c_client_region(void);
int c_client_containers(void);
int c_client_dump_round_trip(const char *dir);
}
