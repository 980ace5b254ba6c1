#pragma once
// The words for why a connection failed, shared by every outgoing connection (the HTTP client's
// and the console websocket's), so that one cause reads the same whichever library met it. Each
// text says what failed, where (host and port, or the proxy when the failure is the proxy's) and
// why, once, in the user's terms: no library, option or error-code names. Callers put their own
// prefix ("request failed: ") in front. Host names and paths from outside are shown with their
// control characters made visible.

#include <chrono>
#include <string>
#include <string_view>

namespace kelto {

// Which end of the way a failing connection was trying to reach.
enum class PeerRole {
  server, // the host the URL names
  proxy,  // the proxy the connection goes through
};

// Where a connection goes: the host (a name or an address) and port as the URL or proxy setting
// gives them.
struct Endpoint {
  std::string host;
  std::string port;
  PeerRole role = PeerRole::server;
};

// "localhost port 8443", or "the proxy 127.0.0.1 port 3128" for a proxy.
std::string endpoint_text(const Endpoint& endpoint);

// The URL `url` (user information already hidden) could not be read as an http or https URL,
// `why` (when not empty) says what must change: "unusable URL "ht!tp://x"".
std::string unusable_url_text(std::string_view url, std::string_view why = {});

// The proxy setting `value` (user information already hidden) of the environment variable
// `variable` cannot be read as a URL: "unusable proxy URL "http://:3128" in HTTPS_PROXY".
std::string unusable_proxy_text(std::string_view value, std::string_view variable);

// The proxy setting of `variable` names a scheme no proxy is spoken to with: "unsupported proxy
// scheme "foo" in HTTPS_PROXY".
std::string unsupported_proxy_text(std::string_view scheme, std::string_view variable);

// The name of `endpoint` did not resolve: "cannot resolve host name nosuch.example", or "cannot
// resolve the proxy's host name proxy.example".
std::string resolve_failure_text(const Endpoint& endpoint);

// No connection to `endpoint` could be opened; `os_error` is the system's error number (0 when
// unknown): "cannot connect to 127.0.0.1 port 1: connection refused".
std::string connect_failure_text(const Endpoint& endpoint, int os_error);

// What a request was waiting for when its time ran out.
enum class Waiting {
  connection,    // the connection was not yet open
  tls_handshake, // the connection was open, and the TLS handshake on it got no answer
  answer,        // the request went out and the answer did not arrive in full
};

// The time `limit` ran out while waiting for `waiting` from `endpoint`: "no connection to
// localhost port 9 within 30 s", "no answer to the TLS handshake with localhost port 9 within
// 30 s", "no complete answer from localhost port 9 within 30 s".
std::string timeout_text(const Endpoint& endpoint, Waiting waiting,
                         std::chrono::milliseconds limit);

// The trusted certificates file `path` could not be used; `os_error` is why it could not be read
// (0 when it was read but holds no usable certificate): "cannot use the trusted certificates file
// /tmp/ca.pem: no such file or directory".
std::string roots_file_text(std::string_view path, int os_error);

// `roots_file_text` for the file `path` that the TLS library refused, with the reason looked up:
// why it cannot be opened, or that it holds no usable certificate when it can.
std::string unusable_roots_file_text(const std::string& path);

// The certificate of `endpoint` was refused; `verify_result` is the result code of the
// certificate check (the X509 verify result; 0 when the chain checked out and the certificate
// does not name the host): "the certificate of localhost port 8443 is not trusted: it has
// expired".
std::string certificate_text(const Endpoint& endpoint, long verify_result);

// The TLS handshake with `endpoint` failed for a reason other than its certificate (no protocol
// version or cipher in common, an alert from the server, the connection closed mid-way): "the
// TLS handshake with localhost port 8443 failed".
std::string tls_failure_text(const Endpoint& endpoint);

// `endpoint` answered, but not in the protocol the URL asked for; `server_kind` names what was
// expected, with its article ("an HTTPS server", "a websocket server"): "127.0.0.1 port 80 did not
// answer as an HTTPS server".
std::string not_protocol_text(const Endpoint& endpoint, std::string_view server_kind);

// `endpoint` answered a websocket's opening handshake with the HTTP status `status` instead of
// opening it: "localhost port 8443 answered HTTP 404 instead of a websocket".
std::string declined_upgrade_text(const Endpoint& endpoint, long status);

// The open connection to `endpoint` broke; `os_error` as above: "the connection to localhost port
// 8443 was cut: connection reset by peer".
std::string connection_cut_text(const Endpoint& endpoint, int os_error);

// `endpoint` closed the connection without a word of an answer: "localhost port 8443 closed the
// connection without answering".
std::string no_answer_text(const Endpoint& endpoint);

// The answer from `endpoint` ended before the length it announced: "the answer from localhost port
// 8443 was cut short".
std::string answer_cut_text(const Endpoint& endpoint);

// What `endpoint` sent as its answer is not HTTP's framing (a chunk size that is no number): "the
// answer from localhost port 8443 was malformed (not valid HTTP)".
std::string malformed_answer_text(const Endpoint& endpoint);

// The answer from `endpoint` comes in a transfer or content coding that cannot be decoded: "the
// answer from localhost port 8443 is in an encoding that cannot be decoded".
std::string undecodable_answer_text(const Endpoint& endpoint);

// `endpoint` answered and closed the connection while the request was still being sent:
// "localhost port 8443 answered and closed the connection before the request was sent in full".
std::string closed_while_sending_text(const Endpoint& endpoint);

// A failure with no entry of its own, known only by the library's number `code`: "the exchange
// with localhost port 8443 failed (error 56)".
std::string exchange_failure_text(const Endpoint& endpoint, long code);

// More than `limit` redirects: "more than 10 redirects".
std::string redirect_limit_text(long limit);

// The proxy `proxy` answered the request to open a way to `target` with the HTTP status `status`
// instead: "the proxy 127.0.0.1 port 3128 refused the connection to localhost port 8443: 407
// Proxy Authentication Required".
std::string proxy_refusal_text(const Endpoint& proxy, const Endpoint& target, long status);

// The same for a refusal that `reason` words: "the proxy 127.0.0.1 port 1080 refused the
// connection to localhost port 8443: host unreachable".
std::string proxy_refusal_text(const Endpoint& proxy, const Endpoint& target,
                               std::string_view reason);

// The handshake with the SOCKS proxy `proxy` failed for a reason of its own: "the SOCKS
// handshake with the proxy 127.0.0.1 port 1080 failed".
std::string socks_failure_text(const Endpoint& proxy);

} // namespace kelto
