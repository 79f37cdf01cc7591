// Writing the pack's plain files: directories made on the way, and files replaced whole.
#pragma once

#include <string>

namespace packer {

// The output root inside which no symlink is followed: a directory or file on the way that
// turns out to be a symlink is refused (std::runtime_error "refusing to follow the symlink
// <path> inside the output root"). A symlink planted in a pre-created root would otherwise
// send the pack's files, or its removals, somewhere else. "" (the default, and the live
// system paths) checks nothing. Set for the length of one write_pack.
void set_guarded_root(const std::string &root);

// Throws as above when path, or a directory on the way to it, lies inside the guarded root
// and is a symlink. Missing parts are fine.
void check_no_symlink(const std::string &path);

// Creates dir and its missing parents (mode 0755 before the umask). Throws std::runtime_error
// "cannot create <the part that failed>: <reason>", also when a part exists but is not a
// directory.
void make_dirs(const std::string &dir);

// Writes bytes to path through a temporary file in the same directory and a rename, so a
// reader sees the old file or the new one; missing parent directories are created.
// Throws std::runtime_error on failure.
void write_file_atomic(const std::string &path, const std::string &bytes, unsigned mode = 0644);

}  // namespace packer
