// Writing the pack's plain files: directories made on the way, and files replaced whole.
#pragma once

#include <string>

namespace packer {

// Creates dir and its missing parents (mode 0755 before the umask). Throws std::runtime_error
// "cannot create <the part that failed>: <reason>", also when a part exists but is not a
// directory.
void make_dirs(const std::string &dir);

// Writes bytes to path through a temporary file in the same directory and a rename, so a
// reader sees the old file or the new one; missing parent directories are created.
// Throws std::runtime_error on failure.
void write_file_atomic(const std::string &path, const std::string &bytes, unsigned mode = 0644);

}  // namespace packer
