#pragma once
// A small blocking HTTP(S) client: one request, one answer, no retries of its own. TLS trusts the
// root certificates compiled into the program (or exactly the file named by SSL_CERT_FILE); proxies
// follow the usual environment conventions. The requests of one process share their connections
// and TLS sessions, so a command's second request to the same host costs no new handshake. A
// request with a body, or with a method other than GET and HEAD, goes out at most once: when its
// connection dies before an answer, it fails rather than reach the server a second time, and once
// any of it was written every failure (a lost, cut or unreadable answer) says that it may have
// reached the server. A GET or HEAD may go out again on a fresh connection when the one it reused
// turns out to be closed. No request goes out on a kept connection that the server has closed or
// on which bytes nobody asked for are waiting (on the socket, or already decrypted by TLS): those
// would be read as its answer. Bytes that arrive only after a request went out cannot be told from
// its answer, so a server once seen sending them gets a connection of its own for each later
// request of the session. A request whose answer is complete while its body is still going out,
// on a connection the server has closed, ends at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/http_status.hpp"
#include "platform/transport_rules.hpp"

namespace kelto {

// How long one request may take, from connecting to the last byte of the body.
inline constexpr std::chrono::milliseconds k_default_request_timeout{30'000};

// The most redirects one request follows before it fails.
inline constexpr long k_max_redirects = 10;

// The largest answer body read by default: far above any real API answer, far below what would
// exhaust a user's memory.
inline constexpr std::size_t k_max_answer_bytes = std::size_t{64} << 20;

// The open connections, TLS sessions and resolved names that the requests given it reuse; closed
// when the last holder lets go. Safe to use from several threads.
class HttpSession;

// A new, empty session.
std::shared_ptr<HttpSession> http_session_new();

// A request body read from an open file while it is sent, for bodies too large to hold in memory:
// the first `size` bytes of `fd`, read at their offsets (the descriptor's own offset is left
// alone).
struct FileBody {
  int fd = -1;
  std::uint64_t size = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Extra request headers as name and value; an `Accept` here replaces the default `*/*`.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Sent instead of `body` when set.
  std::optional<FileBody> body_file;
  std::chrono::milliseconds timeout = k_default_request_timeout;
  // A body longer than this ends the request with a `failure` and is not read further.
  std::size_t max_body = k_max_answer_bytes;
  // Where the connection comes from and goes back to; without one the request opens its own and
  // closes it afterwards.
  std::shared_ptr<HttpSession> session;
  // What TLS trusts: the run's choice (`RunContext::roots`); a request without it does not
  // compile.
  TrustedRoots roots;
};

struct HttpResponse {
  long status = 0;
  // The headers of the final answer (after redirects), names in lower case, values as received
  // without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body bytes as received; empty when reading the body failed (see `body_error`).
  std::string body;
  // Set when the status and headers arrived but the body could not be read in full; for a request
  // sent once, it says that the request may have reached the server.
  std::optional<std::string> body_error;
};

// Why a request produced no answer. A `network` failure (connection, TLS, time-out, redirects, an
// unusable URL) says what failed, where and why in the words of `platform/failure_text.hpp`; any
// other kind (a refused option, an oversized
// answer, a header that cannot be sent) carries the whole message. User information in URLs is
// already replaced by "***".
struct TransportError {
  std::string text;
  ErrorKind kind = ErrorKind::network;
};

// The error of a failed request: "request failed: {}" of kind `network` for a transport failure,
// `error`'s own text and kind otherwise.
CliError request_error(const TransportError& error);

using HttpResult = std::expected<HttpResponse, TransportError>;

// Sends `request` and waits for the whole answer or the request's time-out.
HttpResult http_send(const HttpRequest& request);

// The value of the first reply header named `lower_name` (lower case) in `response`, if any.
std::optional<std::string> header_value(const HttpResponse& response, std::string_view lower_name);

// The body of `response` as text, with every invalid UTF-8 sequence replaced by U+FFFD.
std::string body_text(const HttpResponse& response);

} // namespace kelto
