/*
 * Each verb is a struct whose `k_name` is its word on the command line and whose fields hold its
 * options. `AuthCommand` carries exactly one of them in the `AuthCmd` variant.
 */
#pragma once
// The parsed verbs of `kelto auth`.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/defaults.hpp"

namespace kelto {

struct AuthLogin {
  static constexpr std::string_view k_name = "login";
  std::optional<std::string> email;
  bool no_browser = false;
};
struct AuthLogout {
  static constexpr std::string_view k_name = "logout";
};
struct AuthWhoami {
  static constexpr std::string_view k_name = "whoami";
};
struct AuthDocker {
  static constexpr std::string_view k_name = "docker";
  // Starts as `k_registry_host`, so `auth docker` without a registry argument targets that host.
  std::string registry = std::string(k_registry_host);
};
using AuthCmd = std::variant<AuthLogin, AuthLogout, AuthWhoami, AuthDocker>;

struct AuthCommand {
  static constexpr std::string_view k_name = "auth";
  AuthCmd cmd;
};

} // namespace kelto
