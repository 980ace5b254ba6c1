/*
 * `LogsArgs` holds the query flags: each option left out stays empty, and `limit` starts at
 * `k_default_log_limit`. `LogsVerb` holds whichever of `stats` or `sql` was chosen, each naming
 * its word in `k_name`.
 */
#pragma once
// The parsed `kelto app logs`: the query flags, and its `stats` and `sql` verbs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/commands/defaults.hpp"

namespace kelto {

struct LogsArgs {
  // `follow` and `no_follow` are separate flags, so both false means neither was written.
  bool follow = false;
  bool no_follow = false;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> context;
  std::optional<std::string> level;
  std::optional<std::string> source;
  std::optional<std::string> stream;
  std::optional<std::string> q;
  std::optional<std::string> process;
  std::optional<std::string> instance;
  bool all = false;
  std::optional<std::string> resource;
  bool platform = false;
  std::optional<std::string> node;
  std::optional<std::string> component;
  std::int64_t limit = k_default_log_limit;
  std::optional<std::string> cursor;
  bool schema = false;
  bool no_color = false;
  bool utc = false;
};
struct LogsStats {
  static constexpr std::string_view k_name = "stats";
  // Starts at `k_default_log_buckets` (60) when `--buckets` is left out.
  std::uint64_t buckets = k_default_log_buckets;
};
struct LogsSql {
  static constexpr std::string_view k_name = "sql";
  std::string statement;
};
using LogsVerb = std::variant<LogsStats, LogsSql>;

} // namespace kelto
