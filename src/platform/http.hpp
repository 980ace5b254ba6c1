#pragma once
// A small blocking HTTP(S) client: one request, one answer, no retries. TLS trusts the root
// certificates compiled into the program (or the file named by SSL_CERT_FILE); redirects and
// proxies follow the usual environment conventions.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto {

// How long one request may take, from connecting to the last byte of the body.
inline constexpr std::chrono::milliseconds k_default_request_timeout{30'000};

// The most redirects one request follows before it fails.
inline constexpr long k_max_redirects = 10;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Extra request headers as name and value; an `Accept` here replaces the default `*/*`.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout = k_default_request_timeout;
};

struct HttpResponse {
  long status = 0;
  // The headers of the final answer (after redirects), names in lower case, values as received
  // without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body bytes as received; empty when reading the body failed (see `body_error`).
  std::string body;
  // Set when the status and headers arrived but the body could not be read in full.
  std::optional<std::string> body_error;
};

// The transport failure of a request (connection, TLS, time-out, redirects, unusable URL) as the
// HTTP library words it.
struct TransportError {
  std::string text;
};

using HttpResult = std::expected<HttpResponse, TransportError>;

// Sends `request` and waits for the whole answer or the request's time-out.
HttpResult http_send(const HttpRequest& request);

// The value of the first reply header named `lower_name` (lower case) in `response`, if any.
std::optional<std::string> header_value(const HttpResponse& response, std::string_view lower_name);

// The body of `response` as text, with every invalid UTF-8 sequence replaced by U+FFFD.
std::string body_text(const HttpResponse& response);

// The status `code` with its reason phrase, "404 Not Found", or "599 <unknown status code>".
std::string status_text(long code);

// The root certificates compiled into the program, as concatenated PEM text.
std::string_view embedded_ca_bundle();

} // namespace kelto
