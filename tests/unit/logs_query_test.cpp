// Level filters and the rows and statistics paths of log queries.
#include "logs/query.hpp"

#include <gtest/gtest.h>

#include "platform/api_client.hpp"

namespace kelto {
namespace {

TEST(LogsQuery, LevelFilters) {
  struct Case {
    const char* text;
    std::optional<std::string> level;
    std::optional<std::int64_t> minimum;
  };
  // A trailing + asks for a minimum severity; the name before it is lowered and then looked up,
  // and an unknown or empty name gives 9. Without the +, the whole text becomes an exact level
  // lowered in ASCII only, so ÉRROR keeps its É and yields Érror.
  const Case cases[] = {
      {"WARN+", std::nullopt, 13}, {"Error", "error", std::nullopt}, {"verbose+", std::nullopt, 9},
      {"+", std::nullopt, 9},      {"Fatal+", std::nullopt, 21},     {"trace+", std::nullopt, 1},
      {"", "", std::nullopt},      {"ÉRROR", "Érror", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LevelFilter filter = parse_level_filter(c.text);
    EXPECT_EQ(filter.level, c.level);
    EXPECT_EQ(filter.severity_min, c.minimum);
  }
}

TEST(LogsQuery, SeverityNumbers) {
  // Names match only in lower case, so WARN falls back to 9, the number that info and notice
  // share. The groups run in steps of four, from trace at 1 to fatal at 21.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"trace", 1}, {"debug", 5},  {"info", 9},  {"notice", 9},    {"warn", 13},  {"warning", 13},
      {"err", 17},  {"error", 17}, {"crit", 21}, {"critical", 21}, {"fatal", 21}, {"WARN", 9},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(severity_number(name), want);
  }
}

TEST(LogsQuery, RowsPaths) {
  const LogsScope app{.kind = LogsScope::Kind::app, .project = "acme", .id = "web"};
  LogsQuery warn_timeout{.q = "timeout", .severity_min = 13, .since = 1'700'000'000'000'000'000};
  LogsQuery every_filter{.limit = -1,
                         .level = "",
                         .source = "app",
                         .stream = "stderr",
                         .process = "web",
                         .instance = "2",
                         .component = "vmm",
                         .node = "n/1",
                         .q = "a b&c",
                         .cursor = "c=1",
                         .severity_min = 5,
                         .since = -5,
                         .until = 7};
  struct Case {
    const char* name;
    LogsScope scope;
    LogsQuery query;
    const char* want;
  };
  // Parameters come in a fixed order: scope and scopeId, then the app or resource, then
  // excludeAudit=true, then limit (200 when unset), then each filter that is set. A level that is
  // set but empty is still written. Values are percent-encoded, so / becomes %2F, space %20, & %26
  // and = %3D. A resource scope is sent as scope=project.
  const Case cases[] = {
      {"app", app, warn_timeout,
       "/v1/logs?scope=app&scopeId=acme&app=web&excludeAudit=true&limit=200&q=timeout&"
       "severityMin=13&since=1700000000000000000"},
      {"resource with escaped values",
       {.kind = LogsScope::Kind::resource, .project = "a/b", .id = "pod 1"},
       {},
       "/v1/logs?scope=project&scopeId=a%2Fb&resource=pod%201&excludeAudit=true&limit=200"},
      {"project",
       {.kind = LogsScope::Kind::project, .project = "acme"},
       {},
       "/v1/logs?scope=project&scopeId=acme&excludeAudit=true&limit=200"},
      {"platform, every filter in order",
       {.kind = LogsScope::Kind::platform},
       every_filter,
       "/v1/logs?scope=platform&excludeAudit=true&limit=-1&level=&source=app&stream=stderr&"
       "process=web&instance=2&component=vmm&nodeId=n%2F1&q=a%20b%26c&cursor=c%3D1&"
       "severityMin=5&since=-5&until=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logs_query_path(c.scope, c.query), c.want);
  }
}

TEST(LogsQuery, StatsPathCarriesBucketsInPlaceOfTheLimit) {
  // The same text sits in the id and in the query, so only the limit parameter itself can be what
  // takes the bucket count 30 in place of 500.
  const LogsScope app{.kind = LogsScope::Kind::app, .project = "acme", .id = "limit=500"};
  const LogsQuery query{.limit = 500, .q = "limit=500", .cursor = "c", .since = 1};
  EXPECT_EQ(logs_stats_path(app, query, 30),
            "/v1/logs/stats?scope=app&scopeId=acme&app=limit%3D500&excludeAudit=true&limit=30&"
            "q=limit%3D500&cursor=c&since=1");
}

TEST(LogsQuery, FeedErrorKinds) {
  struct Case {
    long status;
    std::optional<std::string> code;
    ErrorKind want;
  };
  // Status 429 and the codes quota_exceeded and scan_budget mean a spent budget whatever the
  // status. The code Budget is not recognised, so 500 stays a failure. Without such a code, 403 is
  // auth, 422 usage, 404 not_found and 412 conflict.
  const Case cases[] = {
      {429, std::nullopt, ErrorKind::budget_exhausted},
      {403, "quota_exceeded", ErrorKind::budget_exhausted},
      {500, "scan_budget", ErrorKind::budget_exhausted},
      {500, "Budget", ErrorKind::failure},
      {403, std::nullopt, ErrorKind::auth},
      {422, "bad", ErrorKind::usage},
      {404, std::nullopt, ErrorKind::not_found},
      {412, std::nullopt, ErrorKind::conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(exit_kind_for_status(c.status, c.code), c.want);
  }
}

} // namespace
} // namespace kelto
