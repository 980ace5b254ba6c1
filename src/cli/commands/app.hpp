/*
 * Plain structs that a parse of `kelto app` fills: one per verb, each naming itself with k_name
 * and carrying that verb's options as fields with defaults. Each group's verbs form a variant, and
 * a struct holding a group keeps its chosen verb in `cmd`. command_path joins the k_name of each
 * level, such as "app.secrets.set". Every group variant lists its list verb first, so a
 * default-built one holds that verb.
 */
#pragma once
// The parsed verbs of `kelto app`, with its `runs`, `secrets` and `domains` groups; a bare group
// is its `list` verb.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/commands/defaults.hpp"
#include "cli/commands/logs.hpp"

namespace kelto {

// ---- app runs / secrets / domains ----
struct RunsList {
  // This is the only verb of runs, so RunsCmd always holds it and "app.runs.list" is the only path
  // under runs.
  static constexpr std::string_view k_name = "list";
};
using RunsCmd = std::variant<RunsList>;

struct SecretsList {
  // "list" recurs in runs, domains and app. Only the full dotted path that command_path builds
  // tells these verbs apart.
  static constexpr std::string_view k_name = "list";
};
struct SecretsSet {
  static constexpr std::string_view k_name = "set";
  std::vector<std::string> pairs;
  bool stage = false;
};
struct SecretsUnset {
  static constexpr std::string_view k_name = "unset";
  std::string key;
  bool stage = false;
};
struct SecretsImport {
  static constexpr std::string_view k_name = "import";
  bool stage = false;
};
using SecretsCmd = std::variant<SecretsList, SecretsSet, SecretsUnset, SecretsImport>;

struct DomainsList {
  static constexpr std::string_view k_name = "list";
};
struct DomainsAdd {
  static constexpr std::string_view k_name = "add";
  std::string host;
};
struct DomainsRemove {
  static constexpr std::string_view k_name = "remove";
  std::string host;
};
struct DomainsCheck {
  static constexpr std::string_view k_name = "check";
  std::string host;
};
using DomainsCmd = std::variant<DomainsList, DomainsAdd, DomainsRemove, DomainsCheck>;

// ---- app ----
struct AppList {
  static constexpr std::string_view k_name = "list";
};
struct AppInit {
  static constexpr std::string_view k_name = "init";
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  // A copy of k_default_app_kind, which the field keeps when nothing else is set.
  std::string kind = std::string(k_default_app_kind);
};
struct AppLaunch {
  static constexpr std::string_view k_name = "launch";
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::string kind = std::string(k_default_app_kind);
  bool detach = false;
  // Kept as text, with the same default as AppDeploy::timeout.
  std::string timeout = std::string(k_default_wait_timeout);
};
struct AppDeploy {
  static constexpr std::string_view k_name = "deploy";
  std::optional<std::string> image;
  bool detach = false;
  std::string timeout = std::string(k_default_wait_timeout);
};
// A bare `app logs` tails the logs, so its verb stays absent rather than meaning a list.
struct AppLogs {
  static constexpr std::string_view k_name = "logs";
  std::optional<LogsVerb> verb;
  LogsArgs args;
};
struct AppStatus {
  static constexpr std::string_view k_name = "status";
};
struct AppOpen {
  static constexpr std::string_view k_name = "open";
};
struct AppScale {
  static constexpr std::string_view k_name = "scale";
  // Both fields are optional, so a scale may set the replica count, the size, both or neither, and
  // an absent count stays distinct from 0.
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;
};
struct AppSizes {
  static constexpr std::string_view k_name = "sizes";
};
struct AppRun {
  static constexpr std::string_view k_name = "run";
  std::optional<std::string> image;
  std::vector<std::string> command;
};
struct AppDestroy {
  static constexpr std::string_view k_name = "destroy";
  bool yes = false;
};
struct AppEvents {
  static constexpr std::string_view k_name = "events";
  bool follow = false;
};
struct AppDoctor {
  static constexpr std::string_view k_name = "doctor";
};
struct AppValidate {
  static constexpr std::string_view k_name = "validate";
};
struct AppDiff {
  static constexpr std::string_view k_name = "diff";
};
struct AppReleases {
  static constexpr std::string_view k_name = "releases";
};
struct AppRollback {
  static constexpr std::string_view k_name = "rollback";
  // Empty when no target is given, which is kept apart from 0.
  std::optional<std::int64_t> to;
};
struct AppRuns {
  static constexpr std::string_view k_name = "runs";
  RunsCmd cmd;
};
struct AppSecrets {
  static constexpr std::string_view k_name = "secrets";
  SecretsCmd cmd;
};
struct AppDomains {
  static constexpr std::string_view k_name = "domains";
  DomainsCmd cmd;
};
using AppCmd =
    std::variant<AppList, AppInit, AppLaunch, AppDeploy, AppLogs, AppStatus, AppOpen, AppScale,
                 AppSizes, AppRun, AppDestroy, AppEvents, AppDoctor, AppValidate, AppDiff,
                 AppReleases, AppRollback, AppRuns, AppSecrets, AppDomains>;

struct AppCommand {
  static constexpr std::string_view k_name = "app";
  AppCmd cmd;
};

} // namespace kelto
