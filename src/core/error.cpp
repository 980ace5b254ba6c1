/*
 * Turns an error kind's number into its enumerator name, falling back to "failure" for any number
 * past the ten-name table, such as 12.
 */
#include "core/error.hpp"

#include <array>

namespace kelto {

std::string_view error_kind_name(ErrorKind kind) {
  static constexpr std::array<std::string_view, 10> k_names = {
      "ok",       "failure",       "usage",   "auth",    "not_found",
      "conflict", "deploy_failed", "timeout", "network", "budget_exhausted"};
  const auto index = static_cast<std::uint32_t>(kind);
  return index < k_names.size() ? k_names[index] : "failure";
}

} // namespace kelto
