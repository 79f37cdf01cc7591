// A benign set of request values: the words, names, file names, paths, URLs, dates,
// addresses and sentences that ordinary forms and links carry. Made from fixed lists with a
// fixed seed, so every run (and every machine) gets the same values in the same order.
#pragma once

#include <string>
#include <vector>

namespace crsbench {

// At least count distinct values (count >= 1,500 gives every kind many times over).
std::vector<std::string> benign_values(size_t count);

}  // namespace crsbench
