#pragma once
// The static-site archive: every file below a site directory as one GNU tar stream with fixed
// metadata and a fixed order, compressed with zstd while it is written, into a temporary file
// digested on the way. Equal trees give byte-equal archives whatever their time stamps, owners or
// directory order, and memory stays flat whatever the size of the site.

#include <cstdint>
#include <dirent.h>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "core/temp_file.hpp"

namespace kelto {

// A packed site directory.
struct PackedSite {
  UniqueFd archive;        // a nameless temporary file holding the zstd-compressed tar stream
  std::string digest;      // "sha256:" and the lower-case hex SHA-256 of the archive's bytes
  std::uint64_t bytes = 0; // the archive's length, read from offset 0 of `archive`
  std::uint64_t files = 0;
};

// Packs every file below the directory `dir` (links followed) into a temporary file in
// `temp_dir()`, or gives the first failure: kind `usage` for the tree (a missing directory, an
// unreadable file, a name that would not extract as itself), kind `failure` when the temporary
// file cannot be created or written (a full disk).
Result<PackedSite> pack_static_dir(const std::string& dir);

// The paths of the entries of the open directory `reader` (not "." and ".."), each being `dir`
// joined with the entry's name; a failing read ends the list without an error.
std::vector<std::string> read_dir_paths(DIR* reader, const std::string& dir);

// `dir` joined with the entry `name` by one "/".
std::string dir_entry_path(const std::string& dir, std::string_view name);

// True when `a` sorts before `b` in path order: component by component (split at "/"), each pair
// compared as bytes, a component-wise prefix first; so "a/x.txt" comes before "a-b.txt".
bool path_order_less(std::string_view a, std::string_view b);

// The header blocks of one regular-file entry named `name` of `size` bytes: a "././@LongLink"
// entry carrying the full name first when it does not fit the 100-byte name field, then the file's
// own header.
std::string tar_file_header(std::string_view name, std::uint64_t size);

} // namespace kelto
