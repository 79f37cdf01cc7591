// The PHP functions zarn-pack knows of, for its warning about names PHP may not have (a
// misspelt name packs, but the extension can never hook it).
#pragma once

#include <string>

namespace packer {

// True for an internal function of PHP 8.2 (with the extensions Debian's packages bring), one
// of the include/require/eval constructs, spelt exactly as PHP registers it (lower case), or a
// method of an internal class that can be hooked, as class::method in lower case.
bool is_known_php_function(const std::string &name);

}  // namespace packer
