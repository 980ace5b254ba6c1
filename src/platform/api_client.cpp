/*
 * Implements the authenticated API client by sending each request through one path, send_raw,
 * which attaches the bearer token and the client's shared session and roots. For the generic
 * verbs, send_request then turns a non-2xx status into an error kind and message and a 2xx body
 * into JSON; a blank body becomes JSON null. logs_get takes the raw reply itself, so it can read
 * the link and meta headers and tell an exhausted quota from other failures. No request is
 * retried.
 */
#include "platform/api_client.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/credentials.hpp"

namespace kelto {
namespace {

// Only 200 to 299 count as success; a 304 or any 1xx falls to the error path.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Sends one request with the client's bearer token and, when `body` is given, that JSON as the
// body.
Result<HttpResponse> send_raw(const ApiClient& client, std::string method, std::string_view path,
                              const JsonValue* body) {
  // The check runs before anything is built, so a bad token never reaches http_send.
  if (has_line_break_or_nul(client.token)) {
    // Such a token would add header lines of its own to the request; its text is not shown.
    return fail(ErrorKind::auth, "the API token holds a line break or NUL character — run `kelto "
                                 "auth login` or set KELTO_API_TOKEN to a valid token");
  }
  HttpRequest request{.method = std::move(method),
                      .url = api_url(client.base_url, path),
                      .headers = {{"Authorization", "Bearer " + client.token}},
                      .timeout = client.timeout,
                      .session = client.session,
                      .roots = client.roots};
  // Only POST and PATCH pass a body, so GET and DELETE carry no Content-Type.
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump_compact(*body);
  }
  auto reply = http_send(request);
  // Transport failures such as DNS, TLS or a timeout never reach the status checks; request_error
  // maps them.
  if (!reply) {
    return std::unexpected(request_error(reply.error()));
  }
  // A success whose answer arrived only in part must not pass for an empty answer.
  if (is_success(reply->status) && reply->body_error) {
    // A non-2xx reply with a broken body still passes through here; reply_text then gives empty
    // text, so the message falls back to the plain HTTP status.
    return fail(ErrorKind::network, "request failed: " + *reply->body_error);
  }
  return std::move(*reply);
}

// The body of `reply` as text; a body that could not be read counts as empty.
std::string reply_text(const HttpResponse& reply) {
  return reply.body_error ? std::string() : body_text(reply);
}

// Worked case: a 204 with an empty body gives JSON null; a 404 with {"detail":"gone"} fails as
// not_found with message "gone".
Result<JsonValue> send_request(const ApiClient& client, std::string method, std::string_view path,
                               const JsonValue* body) {
  KELTO_TRY_ASSIGN(reply, send_raw(client, std::move(method), path, body));
  const std::string text = reply_text(reply);
  if (!is_success(reply.status)) {
    return fail(error_kind_for_status(reply.status), error_message_for(reply.status, text));
  }
  if (trim(text).empty()) {
    return JsonValue(nullptr);
  }
  auto parsed = read_json(text);
  if (!parsed) {
    return fail(ErrorKind::failure, "bad response: " + parsed.error());
  }
  return std::move(*parsed);
}

// A reply header counts only when it is plain printable ASCII (tabs allowed).
std::optional<std::string> printable_header(const HttpResponse& reply, std::string_view name) {
  auto value = header_value(reply, name);
  if (!value) {
    return std::nullopt;
  }
  for (const char c : *value) {
    if (c != '\t' && (c < ' ' || c > '~')) {
      return std::nullopt;
    }
  }
  return value;
}

} // namespace

// resolve_credentials gives an error, or no credentials, or credentials; the first two both fail
// as auth. A refresh failure is also auth, so the caller never gets a client with a stale token.
Result<ApiClient> api_client_new(const std::optional<std::string>& api_option, const EnvReader& env,
                                 const TrustedRoots& roots, std::int64_t now) {
  auto resolved = resolve_credentials(api_option, env);
  if (!resolved) {
    return fail(ErrorKind::auth, std::move(resolved).error());
  }
  if (!*resolved) {
    return fail(ErrorKind::auth, std::string(k_not_logged_in));
  }
  Credentials& credentials = **resolved;
  // The refresh goes out in the client's session: the command's requests reuse its connection.
  auto session = http_session_new();
  // The token may be refreshed here using `now`, over the same session the client then keeps.
  auto token = fresh_session_token(credentials, now, roots, session);
  if (!token) {
    return fail(ErrorKind::auth, std::move(token).error());
  }
  return ApiClient{.base_url = std::move(credentials.api_base),
                   .token = std::move(*token),
                   .session = std::move(session),
                   .roots = roots};
}

std::string api_url(std::string_view base, std::string_view path) {
  std::string url = without_trailing_slashes(base);
  url.append(path);
  return url;
}

Result<JsonValue> api_get(const ApiClient& client, std::string_view path) {
  return send_request(client, "GET", path, nullptr);
}

Result<JsonValue> api_post(const ApiClient& client, std::string_view path, const JsonValue& body) {
  return send_request(client, "POST", path, &body);
}

Result<JsonValue> api_patch(const ApiClient& client, std::string_view path, const JsonValue& body) {
  return send_request(client, "PATCH", path, &body);
}

Result<JsonValue> api_delete(const ApiClient& client, std::string_view path) {
  return send_request(client, "DELETE", path, nullptr);
}

Result<LogsPage> logs_get(const ApiClient& client, std::string_view path) {
  KELTO_TRY_ASSIGN(reply, send_raw(client, "GET", path, nullptr));
  // The headers are read before the status check but are used only on success.
  const auto link = printable_header(reply, "link");
  const auto meta_header = printable_header(reply, "x-kelto-log-meta");
  const std::string text = reply_text(reply);
  if (!is_success(reply.status)) {
    // The error body's `code` is read only to spot quota or budget exhaustion; a body that is not
    // a JSON object leaves it unset.
    const auto parsed = parse_json(text);
    std::optional<std::string> code;
    if (parsed && parsed->is_object()) {
      code = str_at(*parsed, "/code");
    }
    return fail(exit_kind_for_status(reply.status, code), error_message_for(reply.status, text));
  }
  LogsPage page;
  if (!trim(text).empty()) {
    // A page that cannot be read, or is JSON but no list of rows, is not an empty page: a follow
    // would never move past it.
    auto parsed = read_json(text);
    if (!parsed) {
      return fail(ErrorKind::failure, "bad response: " + parsed.error());
    }
    if (!parsed->is_array()) {
      return fail(ErrorKind::failure,
                  fmt::format("bad response: expected an array of log rows, got a JSON {}",
                              parsed->type_name()));
    }
    // Rows are moved out of the parsed array, keeping the API's order.
    page.rows.assign(std::make_move_iterator(parsed->begin()),
                     std::make_move_iterator(parsed->end()));
  }
  if (link) {
    page.cursor = cursor_from_link(*link);
  }
  if (meta_header) {
    // A meta header that is not valid JSON leaves `meta` empty without failing the page.
    page.meta = parse_json(*meta_header);
  }
  return page;
}

// 429 is not listed, so outside the log feed it is a plain failure.
ErrorKind error_kind_for_status(long status) {
  switch (status) {
  case 400:
  case 422:
    return ErrorKind::usage;
  case 401:
  case 403:
    return ErrorKind::auth;
  case 404:
    return ErrorKind::not_found;
  case 409:
  case 412:
    return ErrorKind::conflict;
  default:
    return ErrorKind::failure;
  }
}

ErrorKind exit_kind_for_status(long status, const std::optional<std::string>& code) {
  // For example, 403 with code "quota_exceeded" gives budget_exhausted rather than auth; any 429
  // gives budget_exhausted whatever the code.
  const bool exhausted = status == 429 || (code && (code->find("quota") != std::string::npos ||
                                                    code->find("budget") != std::string::npos));
  return exhausted ? ErrorKind::budget_exhausted : error_kind_for_status(status);
}

std::string error_message_for(long status, std::string_view body) {
  // Only a string `detail` on a JSON object is used; anything else falls back to the status text.
  if (const auto parsed = parse_json(body); parsed && parsed->is_object()) {
    if (auto detail = str_at(*parsed, "/detail")) {
      return std::move(*detail);
    }
  }
  return "HTTP " + status_text(status);
}

// Trace: "</v1/logs?cursor=abc&limit=5>" gives "abc&limit=5>", the trailing ">" is dropped, and
// the cut at "&" leaves "abc".
std::optional<std::string> cursor_from_link(std::string_view link) {
  static constexpr std::string_view k_marker = "cursor=";
  const auto start = link.find(k_marker);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view cursor = link.substr(start + k_marker.size());
  // A second "cursor=" ends the first value, so only the first cursor is kept.
  cursor = cursor.substr(0, cursor.find(k_marker));
  while (!cursor.empty() && (cursor.back() == '>' || cursor.back() == '"')) {
    cursor.remove_suffix(1);
  }
  cursor = cursor.substr(0, cursor.find('&'));
  return std::string(cursor);
}

} // namespace kelto
