#pragma once
// The authenticated client of the platform API: URLs from the API base and a path, one request per
// call (never retried), answers as JSON values, and HTTP statuses turned into error kinds.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/system.hpp"
#include "platform/http.hpp"

namespace kelto {

struct ApiClient {
  // The API base as resolved; trailing slashes are dropped each time a URL is built.
  std::string base_url;
  // The bearer token sent with every request; fixed for the client's lifetime.
  std::string token;
  std::chrono::milliseconds timeout = k_default_request_timeout;
  // The connection every request of the client reuses (copies of the client share it).
  std::shared_ptr<HttpSession> session = http_session_new();
  // The roots TLS trusts: the run's choice.
  TrustedRoots roots;
};

// One page of the log feed.
struct LogsPage {
  // The body's JSON array in the API's order (newest first); empty when the body is blank.
  std::vector<JsonValue> rows;
  // The continuation cursor from the `link` reply header.
  std::optional<std::string> cursor;
  // The `x-kelto-log-meta` reply header as JSON.
  std::optional<JsonValue> meta;
};

// The client of this run: credentials resolved from the run's environment `env` (the global
// `api_option` applies only to a service-account key) and the session token refreshed when it
// expires soon after `now` (the run's wall clock, in seconds since the epoch); its requests, the
// refresh among them, trust `roots`.
Result<ApiClient> api_client_new(const std::optional<std::string>& api_option, const EnvReader& env,
                                 const TrustedRoots& roots, std::int64_t now);

// `base` without its trailing slashes followed by `path`.
std::string api_url(std::string_view base, std::string_view path);

// GET `path` (beginning with /v1/, query included) and return the answer.
Result<JsonValue> api_get(const ApiClient& client, std::string_view path);

// POST `body` as compact JSON to `path` and return the answer.
Result<JsonValue> api_post(const ApiClient& client, std::string_view path, const JsonValue& body);

// PATCH `body` as compact JSON to `path` and return the answer.
Result<JsonValue> api_patch(const ApiClient& client, std::string_view path, const JsonValue& body);

// DELETE `path` and return the answer.
Result<JsonValue> api_delete(const ApiClient& client, std::string_view path);

// GET one page of the log feed at `path`, with the cursor and meta reply headers. A success whose
// body is not a JSON array (a blank body is an empty page) is a "bad response" failure.
Result<LogsPage> logs_get(const ApiClient& client, std::string_view path);

// The error kind of a non-2xx `status` for every request but the log feed.
ErrorKind error_kind_for_status(long status);

// The error kind of a non-2xx log-feed `status` whose error body carried `code`: an exhausted
// quota or budget is told apart from other failures.
ErrorKind exit_kind_for_status(long status, const std::optional<std::string>& code);

// The message of a non-2xx answer with body `body` and `status`: the body's `detail` string, else
// "HTTP 404 Not Found".
std::string error_message_for(long status, std::string_view body);

// The cursor carried by a `link` header value `link`, or none when it holds no `cursor=`.
std::optional<std::string> cursor_from_link(std::string_view link);

} // namespace kelto
