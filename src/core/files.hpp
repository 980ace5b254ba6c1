#pragma once
// Reading the small state files under the home directory.

#include <filesystem>
#include <optional>
#include <string>

namespace kelto {

// The whole content of `path` when it can be read and is valid UTF-8; none for any problem.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

} // namespace kelto
