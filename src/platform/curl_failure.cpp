#include "platform/curl_failure.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/curl_exchange.hpp"
#include "platform/failure_text.hpp"
#include "platform/proxy_setting.hpp"

namespace kelto {
namespace {

// Whether any byte of the request reached the connection. libcurl counts what the socket
// accepted, so a failure to connect, resolve or shake hands leaves this false.
bool request_went_out(const Transfer& transfer) {
  long written = 0;
  return transfer.attempts > 0 &&
         curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &written) == CURLE_OK &&
         written > transfer.written_before_request;
}

// The text of a failure `cause` of a request sent once whose answer was lost after the request
// went out: the server may have acted on it, and a user who is not told so runs the command again
// and creates or deploys twice.
std::string lost_answer_text(std::string_view cause, std::string_view method) {
  return fmt::format("{}; the {} may have reached the server and was not sent again", cause,
                     method);
}

// The end of the connection that `exchange`'s last attempt to connect went to: the proxy's when
// its address was the proxy's port and no tunnel through it to the server is open yet, else the
// server's.
Endpoint attempted_endpoint(const Exchange& exchange, const Endpoint& server) {
  long tunnel_status = 0;
  curl_easy_getinfo(exchange.handle.get(), CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  const auto proxy = proxy_endpoint(exchange.hop.url);
  if (proxy && tunnel_status / 100 != 2 && proxy->port != server.port &&
      proxy->port == std::to_string(exchange.transfer.attempt_port)) {
    return *proxy;
  }
  return server;
}

// Why the proxy setting cannot be used, when it cannot and no connection was tried: libcurl stops
// at such a setting before it opens a socket, with words that blame a host name or the server.
std::optional<std::string> unusable_proxy(const Exchange& exchange, CURLcode code) {
  // A server whose name did not resolve was reached directly: the proxy was not asked for.
  if (exchange.transfer.attempt_port != 0 || code == CURLE_COULDNT_RESOLVE_HOST) {
    return std::nullopt;
  }
  auto setting = proxy_setting(exchange.hop.url);
  if (!setting || setting->endpoint) {
    return std::nullopt;
  }
  return std::move(setting->endpoint).error();
}

// Whether the certificate check that refused the server's certificate was the host name check:
// libcurl makes it itself after the TLS library accepted the chain, and leaves the check's result
// at 1 (unspecified) with its own words.
bool failed_host_name_check(long verify_result, std::string_view error_buffer) {
  return verify_result == X509_V_ERR_UNSPECIFIED &&
         error_buffer.find("target host name") != std::string_view::npos;
}

// Whether the TLS library's words in `error_buffer` say that the peer sent something other than
// TLS: a plain HTTP server on the port, most often.
bool peer_spoke_no_tls(std::string_view error_buffer) {
  for (const std::string_view reason : {"wrong version number", "packet length too long",
                                        "record layer failure", "unexpected message"}) {
    if (error_buffer.find(reason) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether `exchange` ended with `code` because its chunked answer broke the framing (a chunk size
// that is no number, a chunk without its line end): the server's answer is not HTTP. libcurl
// reports that as a failed read without a system error; on a plain connection nothing else does
// once the answer's headers are in, while over TLS the TLS library's own failures read the same.
bool broke_chunked_framing(const Exchange& exchange, CURLcode code, long os_error) {
  const Transfer& transfer = exchange.transfer;
  if (code != CURLE_RECV_ERROR || os_error != 0 || !transfer.headers_done ||
      transfer.origin.scheme != "http") {
    return false;
  }
  const auto names_chunked = [](std::string_view codings) {
    return !std::ranges::search(codings, std::string_view("chunked"), [](char got, char want) {
              return std::tolower(static_cast<unsigned char>(got)) == want;
            }).empty();
  };
  return std::ranges::any_of(transfer.headers, [&](const auto& header) {
    return header.first == "transfer-encoding" && names_chunked(header.second);
  });
}

// Why the SOCKS proxy refused the connection, by libcurl's account `why` of its reply, or
// nothing when the handshake failed otherwise.
std::optional<std::string_view> socks_refusal_reason(long why) {
  switch (why) {
  case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
    return "general failure";
  case CURLPX_REPLY_NOT_ALLOWED:
    return "not allowed by its rules";
  case CURLPX_REPLY_NETWORK_UNREACHABLE:
    return "network unreachable";
  case CURLPX_REPLY_HOST_UNREACHABLE:
    return "host unreachable";
  case CURLPX_REPLY_CONNECTION_REFUSED:
    return "connection refused";
  case CURLPX_REPLY_TTL_EXPIRED:
    return "TTL expired";
  case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
    return "command not supported";
  case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
    return "address type not supported";
  case CURLPX_REPLY_UNASSIGNED:
  case CURLPX_REQUEST_FAILED:
    return "request rejected";
  case CURLPX_NO_AUTH:
    return "no authentication method in common";
  case CURLPX_USER_REJECTED:
    return "user name or password rejected";
  default:
    return std::nullopt;
  }
}

// The connection to `endpoint` ended before any answer: reset (`os_error` says how) or closed.
std::string ended_without_answer(const Endpoint& endpoint, long os_error) {
  return os_error != 0 ? connection_cut_text(endpoint, static_cast<int>(os_error))
                       : no_answer_text(endpoint);
}

// The failure of the handshake with the SOCKS proxy of `exchange` on its way to `server`.
std::string socks_failure(const Exchange& exchange, const Endpoint& server, long os_error) {
  long why = CURLPX_OK;
  curl_easy_getinfo(exchange.handle.get(), CURLINFO_PROXY_ERROR, &why);
  const Endpoint proxy =
      proxy_endpoint(exchange.hop.url).value_or(Endpoint{.role = PeerRole::proxy});
  if (const auto reason = socks_refusal_reason(why)) {
    return proxy_refusal_text(proxy, server, *reason);
  }
  switch (why) {
  case CURLPX_CLOSED:
  case CURLPX_RECV_ADDRESS:
  case CURLPX_RECV_AUTH:
  case CURLPX_RECV_CONNECT:
  case CURLPX_RECV_REQACK:
  case CURLPX_SEND_AUTH:
  case CURLPX_SEND_CONNECT:
  case CURLPX_SEND_REQUEST:
    return ended_without_answer(proxy, os_error);
  case CURLPX_BAD_VERSION:
  case CURLPX_BAD_ADDRESS_TYPE:
  case CURLPX_UNKNOWN_MODE:
    return not_protocol_text(proxy, "a SOCKS proxy");
  case CURLPX_RESOLVE_HOST:
    // A SOCKS4 proxy is given the server's address, which this side resolves.
    return resolve_failure_text(server);
  default:
    return socks_failure_text(proxy);
  }
}

// The server `exchange` was sent to, as its URL names it.
Endpoint server_of(const Exchange& exchange) {
  return {.host = exchange.transfer.origin.host, .port = exchange.transfer.origin.port};
}

// The system's error number of the failure of `exchange`, 0 when none. A write to a connection
// fails with EPIPE once the reset that ended it was read: the cause is the reset.
long os_error_of(const Exchange& exchange) {
  long os_error = 0;
  curl_easy_getinfo(exchange.handle.get(), CURLINFO_OS_ERRNO, &os_error);
  return os_error == EPIPE ? ECONNRESET : os_error;
}

} // namespace

std::string cause_text(const Exchange& exchange, CURLcode code) {
  const Hop& hop = exchange.hop;
  CURL* easy = exchange.handle.get();
  const Endpoint server = server_of(exchange);
  const long os_error = os_error_of(exchange);
  if (auto proxy_problem = unusable_proxy(exchange, code)) {
    return std::move(*proxy_problem);
  }
  switch (code) {
  case CURLE_URL_MALFORMAT:
    return unusable_url_text(redact_user_info(hop.url));
  case CURLE_COULDNT_RESOLVE_HOST:
    return resolve_failure_text(server);
  case CURLE_COULDNT_RESOLVE_PROXY:
    return resolve_failure_text(
        proxy_endpoint(hop.url).value_or(Endpoint{.role = PeerRole::proxy}));
  case CURLE_COULDNT_CONNECT:
    return connect_failure_text(attempted_endpoint(exchange, server), static_cast<int>(os_error));
  case CURLE_OPERATION_TIMEDOUT: {
    curl_off_t ready = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
    // Behind a proxy the connection is ready once the tunnel is up: a wait after that is the
    // server's, whose TLS handshake has not ended.
    if (ready > 0) {
      return timeout_text(server, Waiting::answer, hop.timeout);
    }
    // A TCP connection counts as made before its TLS handshake begins.
    long connected = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connected);
    const Endpoint waited_for = attempted_endpoint(exchange, server);
    const bool handshaking = connected > 0 && waited_for.role == PeerRole::server &&
                             exchange.transfer.origin.scheme == "https";
    return timeout_text(waited_for, handshaking ? Waiting::tls_handshake : Waiting::connection,
                        hop.timeout);
  }
  case CURLE_PEER_FAILED_VERIFICATION: {
    long verify_result = 0;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    if (failed_host_name_check(verify_result, exchange.error_buffer)) {
      verify_result = X509_V_ERR_HOSTNAME_MISMATCH;
    }
    return certificate_text(server, verify_result);
  }
  case CURLE_SSL_CACERT_BADFILE:
    if (hop.roots.file) {
      return unusable_roots_file_text(*hop.roots.file);
    }
    return tls_failure_text(server);
  case CURLE_SSL_CONNECT_ERROR:
    if (peer_spoke_no_tls(exchange.error_buffer)) {
      return not_protocol_text(server, "an HTTPS server");
    }
    return tls_failure_text(server);
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_SHUTDOWN_FAILED:
    return tls_failure_text(server);
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_WEIRD_SERVER_REPLY:
    return not_protocol_text(server, exchange.transfer.origin.scheme == "https" ? "an HTTPS server"
                                                                                : "an HTTP server");
  case CURLE_GOT_NOTHING:
    return no_answer_text(attempted_endpoint(exchange, server));
  case CURLE_PARTIAL_FILE:
    return answer_cut_text(server);
  case CURLE_BAD_CONTENT_ENCODING:
    return undecodable_answer_text(server);
  case CURLE_OUT_OF_MEMORY:
    return "out of memory";
  case CURLE_SEND_FAIL_REWIND:
    // libcurl wanted to send the request again because its kept connection ended.
    return ended_without_answer(server, os_error);
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR: {
    long proxy_status = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
    if (proxy_status >= 300) {
      return proxy_refusal_text(proxy_endpoint(hop.url).value_or(Endpoint{.role = PeerRole::proxy}),
                                server, proxy_status);
    }
    if (broke_chunked_framing(exchange, code, os_error)) {
      return malformed_answer_text(server);
    }
    // A proxy that ends the connection before the tunnel is up is named, not the server.
    if (const Endpoint ended = attempted_endpoint(exchange, server);
        ended.role == PeerRole::proxy) {
      return ended_without_answer(ended, os_error);
    }
    return connection_cut_text(server, static_cast<int>(os_error));
  }
  case CURLE_PROXY:
    return socks_failure(exchange, server, os_error);
  case CURLE_ABORTED_BY_CALLBACK:
    if (exchange.transfer.answered_while_sending) {
      return closed_while_sending_text(server);
    }
    return exchange_failure_text(server, code);
  default:
    return exchange_failure_text(server, code);
  }
}

std::string exchange_failure(const Exchange& exchange, std::string cause) {
  const Transfer& transfer = exchange.transfer;
  if (transfer.send_at_most_once && request_went_out(transfer)) {
    return lost_answer_text(cause, exchange.hop.method);
  }
  return cause;
}

std::optional<TransportError> hop_failure(const Exchange& exchange, CURLcode code) {
  const Hop& hop = exchange.hop;
  const Transfer& transfer = exchange.transfer;
  const auto failed = [&](std::string text, ErrorKind kind) {
    return TransportError{exchange_failure(exchange, std::move(text)), kind};
  };
  if (transfer.resend_refused) {
    // The kept connection it went out on ended before an answer, as a fresh one may.
    return TransportError{
        lost_answer_text(ended_without_answer(server_of(exchange), os_error_of(exchange)),
                         hop.method),
        ErrorKind::network};
  }
  if (transfer.out_of_memory) {
    return failed("out of memory", ErrorKind::failure);
  }
  if (exchange.reader.error) {
    // The server received less than the length it was promised: it cannot act on the body.
    return TransportError{"reading the request body: " + *exchange.reader.error,
                          ErrorKind::failure};
  }
  if (transfer.conflicting_lengths) {
    return failed(fmt::format("the answer gives two different lengths (Content-Length {})",
                              visible_text(*transfer.conflicting_lengths)),
                  ErrorKind::network);
  }
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    // The server was reached and answered: what it sent is unusable, not unreachable.
    return failed("bad response: answer larger than " + size_text(hop.max_body),
                  ErrorKind::failure);
  }
  if (code == CURLE_OUT_OF_MEMORY && !transfer.headers_done) {
    // libcurl's only words for a header line beyond its 100 KB limit.
    return failed("a reply header is larger than 100 KB", ErrorKind::network);
  }
  if (!transfer.headers_done || transfer.block_status < 200) {
    // libcurl reports success for an answer cut inside its header block; it is no answer at all.
    return failed(code == CURLE_OK
                      ? std::string("the connection closed inside the answer's headers")
                      : cause_text(exchange, code),
                  ErrorKind::network);
  }
  return std::nullopt;
}

} // namespace kelto
