#pragma once
// One server-side query answers every read of the log surface: its scope, its level filter, the
// query record the flags fill, and the rows and statistics paths built from them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// What a query reads: one resource, one app, a whole project, or the platform's own plane.
struct LogsScope {
  enum class Kind { resource, app, project, platform };
  Kind kind = Kind::platform;
  std::string project; // empty for the platform
  std::string id;      // the resource id or the app name; empty otherwise
};

// The value of --level: an exact level, or a minimum severity (exactly one is set).
struct LevelFilter {
  std::optional<std::string> level;
  std::optional<std::int64_t> severity_min;
};

// One query, its members in the order they enter the query string.
struct LogsQuery {
  std::int64_t limit = 200;
  std::optional<std::string> level;
  std::optional<std::string> source;
  std::optional<std::string> stream;
  std::optional<std::string> process;
  std::optional<std::string> instance;
  std::optional<std::string> component;
  std::optional<std::string> node;
  std::optional<std::string> q;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> severity_min;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
};

// `text` as a level filter: "warn+" is a minimum severity, anything else an exact level (both
// lower-cased, ASCII letters only).
LevelFilter parse_level_filter(std::string_view text);

// The severity number of the lower-case level `name`; an unknown name counts as info.
std::int64_t severity_number(std::string_view name);

// The rows path of `query` in `scope`, beginning "/v1/logs?".
std::string logs_query_path(const LogsScope& scope, const LogsQuery& query);

// The statistics path of `query` in `scope` with `buckets` histogram buckets in place of the limit,
// beginning "/v1/logs/stats?".
std::string logs_stats_path(const LogsScope& scope, const LogsQuery& query, std::uint64_t buckets);

} // namespace kelto
