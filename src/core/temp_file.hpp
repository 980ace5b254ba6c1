#pragma once
// Scratch files for data too large to hold in memory: created without a name, so no other user can
// open them and nothing is left behind however the program ends.

#include <string>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace kelto {

// The directory for temporary files: TMPDIR when it is set and not empty, else /tmp.
std::string temp_dir();

// A new, empty file in the directory `dir`, open for reading and writing, that no name leads to;
// its space is freed when the descriptor closes. The error is the system's text.
TextResult<UniqueFd> anonymous_temp_file(const std::string& dir);

} // namespace kelto
