#include "cli/command_path.hpp"

#include <string_view>
#include <type_traits>

namespace kelto {
namespace {

// One name per variant, in variant order; a new verb that is not named here fails to compile.
template <class Variant, std::size_t N>
std::string_view name_in(const Variant& value, const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<Variant> == N);
  return names[value.index()];
}

constexpr std::string_view k_auth[] = {"login", "logout", "whoami", "docker"};
constexpr std::string_view k_projects[] = {"use", "list"};
constexpr std::string_view k_app[] = {"list",     "init",     "launch", "deploy",   "logs",
                                      "status",   "open",     "scale",  "sizes",    "run",
                                      "destroy",  "events",   "doctor", "validate", "diff",
                                      "releases", "rollback", "runs",   "secrets",  "domains"};
constexpr std::string_view k_logs[] = {"stats", "sql"};
constexpr std::string_view k_secrets[] = {"list", "set", "unset", "import"};
constexpr std::string_view k_domains[] = {"list", "add", "remove", "check"};
constexpr std::string_view k_db[] = {"list", "create", "uri", "attach", "failover", "destroy"};
constexpr std::string_view k_vm[] = {"list", "types",   "create",  "status",  "start",
                                     "stop", "console", "archive", "migrate", "destroy"};
constexpr std::string_view k_meta[] = {"skill", "completions", "upgrade"};

template <class Variant, std::size_t N>
std::string_view optional_name(const std::optional<Variant>& value,
                               const std::string_view (&names)[N]) {
  return value ? name_in(*value, names) : std::string_view("list");
}

std::string app_path(const std::optional<AppCmd>& cmd) {
  std::string path = "app." + std::string(optional_name(cmd, k_app));
  if (!cmd) {
    return path;
  }
  if (const auto* logs = std::get_if<AppLogs>(&*cmd); logs != nullptr && logs->verb) {
    path += "." + std::string(name_in(*logs->verb, k_logs));
  } else if (std::holds_alternative<AppRuns>(*cmd)) {
    path += ".list";
  } else if (const auto* secrets = std::get_if<AppSecrets>(&*cmd)) {
    path += "." + std::string(optional_name(secrets->cmd, k_secrets));
  } else if (const auto* domains = std::get_if<AppDomains>(&*cmd)) {
    path += "." + std::string(optional_name(domains->cmd, k_domains));
  }
  return path;
}

} // namespace

std::string command_path(const Commands& command) {
  return std::visit(
      [](const auto& top) -> std::string {
        using T = std::decay_t<decltype(top)>;
        if constexpr (std::is_same_v<T, AuthCommand>) {
          return "auth." + std::string(name_in(top.cmd, k_auth));
        } else if constexpr (std::is_same_v<T, ProjectsCommand>) {
          return "projects." + std::string(optional_name(top.cmd, k_projects));
        } else if constexpr (std::is_same_v<T, AppCommand>) {
          return app_path(top.cmd);
        } else if constexpr (std::is_same_v<T, DbCommand>) {
          return "db." + std::string(optional_name(top.cmd, k_db));
        } else if constexpr (std::is_same_v<T, VmCommand>) {
          return "vm." + std::string(optional_name(top.cmd, k_vm));
        } else if constexpr (std::is_same_v<T, MetaCommand>) {
          return "cli." + std::string(name_in(top.cmd, k_meta));
        } else {
          static_assert(std::is_same_v<T, CredentialHelperCommand>);
          return "credential-helper";
        }
      },
      command);
}

} // namespace kelto
