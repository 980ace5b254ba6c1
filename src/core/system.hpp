#pragma once
// What the program asks of the system it runs on: the user's home directory and the wall clock.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelto {

// The user's home directory from HOME, USERPROFILE, or HOMEDRIVE followed by HOMEPATH.
std::optional<std::filesystem::path> home_dir();

// Whole seconds since the Unix epoch (0 before it).
std::uint64_t unix_now();

} // namespace kelto
