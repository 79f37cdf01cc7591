// JSON text for the driver's result lines: strings escaped so that every line stays valid
// whatever bytes the rule texts and traces hold.
#pragma once

#include <string>

namespace replay {

// Appends s as a JSON string (null for a null pointer).
void json_string(std::string &out, const char *s);
// Appends ,"key":
void json_key(std::string &out, const char *key);
// Appends ,"key":v
void json_int(std::string &out, const char *key, long long v);

}  // namespace replay
