/*
 * Table tests for the API client helpers: pulling a paging cursor out of a Link header, mapping
 * HTTP statuses to error kinds for ordinary calls and for the log feed, building an error message
 * from a response body, and joining a base URL with a path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/api_client.hpp"

namespace kelto {
namespace {

// The value starts after the first "cursor=" and ends at the next '&'. Otherwise the cases show
// only the link's last character being dropped, so in "relation after the url" the text `>;
// rel="next` stays in the value. It is never percent-decoded.
TEST(CursorFromLink, TakesTheValueAfterTheFirstCursor) {
  const struct {
    const char* name;
    const char* link;
    std::optional<std::string> want;
  } cases[] = {
      {"further parameter and relation", "</v1/logs?cursor=abc&limit=5>; rel=\"next\"", "abc"},
      {"cursor ends the url", "</v1/logs?limit=5&cursor=abc>", "abc"},
      {"relation after the url", "</v1/logs?cursor=abc>; rel=\"next\"", "abc>; rel=\"next"},
      {"empty value", "</v1/logs?cursor=", ""},
      {"second cursor cuts the first", "<?cursor=one&cursor=two>", "one"},
      {"not unescaped", "<?cursor=a%2Fb>", "a%2Fb"},
      {"no cursor", "</v1/logs?limit=5>", std::nullopt},
  };
  // SCOPED_TRACE labels any failing expectation with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cursor_from_link(c.link), c.want);
  }
}

// Two tables side by side: error_kind_for_status for ordinary API calls, and exit_kind_for_status,
// which also reads the body's error code, for the log feed. Only the log feed turns 429, or a
// 402/403 whose code is "log_budget_spent" or "quota", into budget_exhausted. "Budget" with a
// capital letter stays failure, so the code match is case-sensitive. 1xx, 3xx and 5xx all map to
// failure.
TEST(StatusKinds, ApiAndLogFeedTables) {
  const struct {
    long status;
    std::optional<std::string> code;
    ErrorKind api;
    ErrorKind logs;
  } cases[] = {
      {400, std::nullopt, ErrorKind::usage, ErrorKind::usage},
      {422, std::nullopt, ErrorKind::usage, ErrorKind::usage},
      {401, std::nullopt, ErrorKind::auth, ErrorKind::auth},
      {403, std::nullopt, ErrorKind::auth, ErrorKind::auth},
      {404, std::nullopt, ErrorKind::not_found, ErrorKind::not_found},
      {409, std::nullopt, ErrorKind::conflict, ErrorKind::conflict},
      {412, std::nullopt, ErrorKind::conflict, ErrorKind::conflict},
      {429, std::nullopt, ErrorKind::failure, ErrorKind::budget_exhausted},
      {402, "log_budget_spent", ErrorKind::failure, ErrorKind::budget_exhausted},
      {403, "quota", ErrorKind::auth, ErrorKind::budget_exhausted},
      {402, "Budget", ErrorKind::failure, ErrorKind::failure},
      {500, std::nullopt, ErrorKind::failure, ErrorKind::failure},
      {302, std::nullopt, ErrorKind::failure, ErrorKind::failure},
      {101, std::nullopt, ErrorKind::failure, ErrorKind::failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(error_kind_for_status(c.status), c.api);
    EXPECT_EQ(exit_kind_for_status(c.status, c.code), c.logs);
  }
}

// The message is the body's "detail" only when the body, trimmed of surrounding whitespace, is a
// JSON object with a string detail. Otherwise it is "HTTP <status> <reason>", and 599 has no known
// reason text.
TEST(ErrorMessage, DetailStringElseStatus) {
  const struct {
    const char* name;
    long status;
    const char* body;
    const char* want;
  } cases[] = {
      {"detail string", 404, R"({"detail":"app gone"})", "app gone"},
      {"detail with spaces around body", 409, " {\"detail\":\"taken\"}\n", "taken"},
      {"numeric detail", 404, R"({"detail":5})", "HTTP 404 Not Found"},
      {"html", 404, "<html>nope</html>", "HTTP 404 Not Found"},
      {"array", 500, R"([{"detail":"x"}])", "HTTP 500 Internal Server Error"},
      {"empty", 599, "", "HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_message_for(c.status, c.body), c.want);
  }
}

// Every trailing slash of the base is removed, not just one; a base made only of slashes becomes
// empty, leaving the bare path.
TEST(ApiUrl, DropsEveryTrailingSlashOfTheBase) {
  EXPECT_EQ(api_url("http://h:1//", "/v1/orgs"), "http://h:1/v1/orgs");
  EXPECT_EQ(api_url("http://h", "/v1/orgs?x=1"), "http://h/v1/orgs?x=1");
  EXPECT_EQ(api_url("///", "/v1/orgs"), "/v1/orgs");
}

} // namespace
} // namespace kelto
