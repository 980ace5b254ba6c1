/*
 * Each verb struct names its command-line word in `k_name` and holds its parsed arguments.
 * `DbCommand` carries the chosen one in the `DbCmd` variant, and db_tree.cpp binds each field
 * through a member pointer.
 */
#pragma once
// The parsed verbs of `kelto db`; a bare `db` is `db list`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/commands/defaults.hpp"

namespace kelto {

struct DbList {
  static constexpr std::string_view k_name = "list";
};
struct DbCreate {
  static constexpr std::string_view k_name = "create";
  std::string name;
  // These start from defaults.hpp, so an order without `--offering` or `--plan` asks for postgres
  // on the dev plan.
  std::string offering = std::string(k_default_db_offering);
  std::string plan = std::string(k_default_db_plan);
  std::optional<std::string> network;
  // Holds every `--security-group` given, in the order written, and is empty when none is given.
  std::vector<std::string> security_group;
  std::optional<std::string> topology;
  std::optional<std::string> persistence;
  std::optional<std::string> fsync;
  bool auto_failover = false;
  // Stays empty when `--failover-after` is absent, so no number of seconds is sent.
  std::optional<std::uint64_t> failover_after;
  bool detach = false;
};
struct DbUri {
  static constexpr std::string_view k_name = "uri";
  std::string name;
};
struct DbAttach {
  static constexpr std::string_view k_name = "attach";
  std::string name;
};
struct DbFailover {
  static constexpr std::string_view k_name = "failover";
  std::string name;
  std::string state;
  std::optional<std::uint64_t> after;
};
struct DbDestroy {
  static constexpr std::string_view k_name = "destroy";
  std::string name;
  bool yes = false;
};
using DbCmd = std::variant<DbList, DbCreate, DbUri, DbAttach, DbFailover, DbDestroy>;

struct DbCommand {
  static constexpr std::string_view k_name = "db";
  DbCmd cmd;
};

} // namespace kelto
