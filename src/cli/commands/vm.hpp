/*
 * Each verb struct names its command-line word in `k_name` and holds its parsed arguments, and
 * `VmCommand` carries the chosen one in the `VmCmd` variant. The verbs that wait on a change
 * (create, start and stop) share `detach` and a `timeout` string that starts at
 * `k_default_wait_timeout`.
 */
#pragma once
// The parsed verbs of `kelto vm`; a bare `vm` is `vm list`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/commands/defaults.hpp"

namespace kelto {

// `VmList` is the first alternative of `VmCmd`, so a default-constructed `VmCmd` holds it.
struct VmList {
  static constexpr std::string_view k_name = "list";
};
struct VmTypes {
  static constexpr std::string_view k_name = "types";
};
struct VmCreate {
  static constexpr std::string_view k_name = "create";
  std::string name;
  std::string type;
  std::optional<std::string> image;
  std::optional<std::string> volume;
  std::optional<std::int64_t> disk;
  // The trailing underscore is there because `class` is a C++ keyword.
  std::optional<std::string> class_; // `class` on the command line
  std::optional<std::string> user_data;
  std::optional<std::string> network;
  // Holds every `--security-group` given, in order, and is empty when none is given.
  std::vector<std::string> security_group;
  // `stopped` and `detach` are independent flags, each false unless written.
  bool stopped = false;
  bool detach = false;
  // Kept as the text written, such as the default "5m", not as a parsed duration.
  std::string timeout = std::string(k_default_wait_timeout);
};
struct VmStatus {
  static constexpr std::string_view k_name = "status";
  std::string name;
};
struct VmStart {
  static constexpr std::string_view k_name = "start";
  std::string name;
  bool detach = false;
  std::string timeout = std::string(k_default_wait_timeout);
};
struct VmStop {
  static constexpr std::string_view k_name = "stop";
  std::string name;
  bool detach = false;
  std::string timeout = std::string(k_default_wait_timeout);
};
struct VmConsole {
  static constexpr std::string_view k_name = "console";
  std::string name;
};
struct VmArchive {
  static constexpr std::string_view k_name = "archive";
  std::string name;
};
struct VmMigrate {
  static constexpr std::string_view k_name = "migrate";
  std::string name;
  std::string to;
  std::optional<std::string> hydration;
  bool yes = false;
};
struct VmDestroy {
  static constexpr std::string_view k_name = "destroy";
  std::string name;
  bool yes = false;
};
using VmCmd = std::variant<VmList, VmTypes, VmCreate, VmStatus, VmStart, VmStop, VmConsole,
                           VmArchive, VmMigrate, VmDestroy>;

struct VmCommand {
  static constexpr std::string_view k_name = "vm";
  VmCmd cmd;
};

} // namespace kelto
