/*
 * Builds the query strings of the logs API from a scope and a query record. It also turns the
 * --level text into either an exact level or a minimum severity number.
 */
#include "logs/query.hpp"

#include <vector>

#include "platform/api_path.hpp"

namespace kelto {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // Only A–Z change; bytes of non-ASCII characters pass through unchanged.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

// The query parameters shared by the rows and the statistics path; `count` fills the `limit`
// parameter.
std::string logs_path(std::string path, const LogsScope& scope, const LogsQuery& query,
                      std::string count) {
  const auto number = [](const std::optional<std::int64_t>& value) -> std::optional<std::string> {
    return value ? std::optional(std::to_string(*value)) : std::nullopt;
  };
  std::vector<QueryParam> params;
  // Scope comes first. A resource is sent as a project scope narrowed by `resource`, not as a
  // scope of its own.
  switch (scope.kind) {
  case LogsScope::Kind::resource:
    params = {{"scope", "project"}, {"scopeId", scope.project}, {"resource", scope.id}};
    break;
  case LogsScope::Kind::app:
    params = {{"scope", "app"}, {"scopeId", scope.project}, {"app", scope.id}};
    break;
  case LogsScope::Kind::project:
    params = {{"scope", "project"}, {"scopeId", scope.project}};
    break;
  case LogsScope::Kind::platform:
    params = {{"scope", "platform"}};
    break;
  }
  // The shared parameters follow in a fixed order on both paths, with excludeAudit always true and
  // `count` in the limit slot.
  params.insert(params.end(), {{"excludeAudit", "true"},
                               {"limit", std::move(count)},
                               {"level", query.level},
                               {"source", query.source},
                               {"stream", query.stream},
                               {"process", query.process},
                               {"instance", query.instance},
                               {"component", query.component},
                               {"nodeId", query.node},
                               {"q", query.q},
                               {"cursor", query.cursor},
                               {"severityMin", number(query.severity_min)},
                               {"since", number(query.since)},
                               {"until", number(query.until)}});
  return with_query(std::move(path), params);
}

} // namespace

LevelFilter parse_level_filter(std::string_view text) {
  // A trailing + asks for a minimum severity: "Warn+" gives severity_min 13 and no level, while
  // "Warn" gives the exact level "warn", and "foo+" gives 9.
  if (text.ends_with('+')) {
    text.remove_suffix(1);
    return {.level = std::nullopt, .severity_min = severity_number(ascii_lower(text))};
  }
  return {.level = ascii_lower(text), .severity_min = std::nullopt};
}

std::int64_t severity_number(std::string_view name) {
  if (name == "trace") {
    return 1;
  }
  if (name == "debug") {
    return 5;
  }
  if (name == "warn" || name == "warning") {
    return 13;
  }
  if (name == "err" || name == "error") {
    return 17;
  }
  if (name == "crit" || name == "critical" || name == "fatal") {
    return 21;
  }
  // Every other name, "info" included, lands here.
  return 9;
}

std::string logs_query_path(const LogsScope& scope, const LogsQuery& query) {
  // The rows path sends the query's own limit; the statistics path below puts the bucket count in
  // its place.
  return logs_path("/v1/logs", scope, query, std::to_string(query.limit));
}

std::string logs_stats_path(const LogsScope& scope, const LogsQuery& query, std::uint64_t buckets) {
  return logs_path("/v1/logs/stats", scope, query, std::to_string(buckets));
}

} // namespace kelto
