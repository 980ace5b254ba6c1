/*
 * Reads the user's home directory and environment variables from the process environment, and the
 * wall clock as whole Unix seconds.
 */
#include "core/system.hpp"

#include <chrono>
#include <cstdlib>

namespace kelto {

std::optional<std::filesystem::path> home_dir() {
  // HOME wins over USERPROFILE; an empty value counts as unset and falls through.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return std::filesystem::path(value);
    }
  }
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  // Both halves are needed and are joined as plain text, so "C:" and "\Users\x" give "C:\Users\x".
  if (drive != nullptr && path != nullptr) {
    return std::filesystem::path(std::string(drive) + path);
  }
  return std::nullopt;
}

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before 1970 counts negative; clamping to 0 keeps the unsigned cast from wrapping.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

} // namespace kelto
