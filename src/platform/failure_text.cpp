/*
 * Builds the English sentences that describe why a connection or exchange failed. Most sentences
 * name the peer through `endpoint_text`, which marks a proxy, shows the host in URL form and adds
 * the port. System error numbers and OpenSSL certificate-check results are turned into words that
 * end those sentences. The functions keep no shared state and can be called in any order;
 * `unusable_roots_file_text` is the only one that touches the file system, opening the file again
 * only to find out why it failed.
 */
#include "platform/failure_text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/url.hpp"
#include "platform/http_status.hpp"

namespace kelto {
namespace {

// The system's words for `os_error`, in lower case as the rest of the sentence: "connection
// refused".
std::string os_error_text(int os_error) {
  std::string text = std::strerror(os_error);
  // Lowers the first letter only when the second is not a capital, so "Connection refused" becomes
  // "connection refused" while a word in all capitals keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string limit_text(std::chrono::milliseconds limit) {
  // Whole seconds read as seconds and anything else as milliseconds: 30000 gives "30 s", 1500
  // gives "1500 ms", and 0 gives "0 s".
  if (limit.count() % 1000 == 0) {
    return fmt::format("{} s", limit.count() / 1000);
  }
  return fmt::format("{} ms", limit.count());
}

// Why the certificate check refused a certificate, as the end of a sentence about it.
std::string_view certificate_problem(long verify_result) {
  switch (verify_result) {
  // A refusal that reports `X509_V_OK` as its check result is worded the same way as a host name
  // or IP address mismatch.
  case X509_V_OK:
  case X509_V_ERR_HOSTNAME_MISMATCH:
  case X509_V_ERR_IP_ADDRESS_MISMATCH:
    return "it is for another host name";
  case X509_V_ERR_CERT_HAS_EXPIRED:
  case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    return "it has expired";
  case X509_V_ERR_CERT_NOT_YET_VALID:
  case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    return "it is not valid yet";
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    return "it is self-signed";
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_CERT_UNTRUSTED:
    return "it is not signed by a trusted authority";
  case X509_V_ERR_INVALID_PURPOSE:
    return "its purpose does not allow a server";
  case X509_V_ERR_CERT_REVOKED:
    return "it has been revoked";
  case X509_V_ERR_EE_KEY_TOO_SMALL:
    return "its key is too weak";
  case X509_V_ERR_CA_KEY_TOO_SMALL:
    return "the key of the authority that signed it is too weak";
  case X509_V_ERR_CA_MD_TOO_WEAK:
    return "it is signed with a weak digest";
  case X509_V_ERR_CERT_SIGNATURE_FAILURE:
  case X509_V_ERR_CERT_CHAIN_TOO_LONG:
  case X509_V_ERR_INVALID_CA:
  case X509_V_ERR_CERT_REJECTED:
    return "its chain of signatures does not hold";
  // An empty result means the code has no wording here; `certificate_text` then shows the raw
  // number instead.
  default:
    return "";
  }
}

} // namespace

std::string endpoint_text(const Endpoint& endpoint) {
  // A proxy with host "proxy.local" and port "8080" reads "the proxy proxy.local port 8080"; any
  // other peer gets no prefix.
  return fmt::format("{}{} port {}", endpoint.role == PeerRole::proxy ? "the proxy " : "",
                     visible_text(host_in_url(endpoint.host)), visible_text(endpoint.port));
}

std::string unusable_url_text(std::string_view url, std::string_view why) {
  // With no reason given, the sentence ends after the quoted URL and has no colon.
  if (why.empty()) {
    return "unusable URL " + quoted_text(url);
  }
  return fmt::format("unusable URL {}: {}", quoted_text(url), why);
}

std::string unusable_proxy_text(std::string_view value, std::string_view variable) {
  return fmt::format("unusable proxy URL {} in {}", quoted_text(value), variable);
}

std::string unsupported_proxy_text(std::string_view scheme, std::string_view variable) {
  return fmt::format("unsupported proxy scheme {} in {}", quoted_text(scheme), variable);
}

std::string resolve_failure_text(const Endpoint& endpoint) {
  // The host is shown as given, not in URL form, because this sentence names no port.
  return fmt::format("cannot resolve {}host name {}",
                     endpoint.role == PeerRole::proxy ? "the proxy's " : "",
                     visible_text(endpoint.host));
}

std::string connect_failure_text(const Endpoint& endpoint, int os_error) {
  // An `os_error` of 0 means no system cause is known, so the sentence ends at the peer.
  if (os_error == 0) {
    return "cannot connect to " + endpoint_text(endpoint);
  }
  return fmt::format("cannot connect to {}: {}", endpoint_text(endpoint), os_error_text(os_error));
}

std::string timeout_text(const Endpoint& endpoint, Waiting waiting,
                         std::chrono::milliseconds limit) {
  // Any waiting other than the connection or the TLS handshake is described as waiting for a
  // complete answer.
  const std::string_view what = waiting == Waiting::connection ? "connection to"
                                : waiting == Waiting::tls_handshake
                                    ? "answer to the TLS handshake with"
                                    : "complete answer from";
  return fmt::format("no {} {} within {}", what, endpoint_text(endpoint), limit_text(limit));
}

std::string roots_file_text(std::string_view path, int os_error) {
  return fmt::format("cannot use the trusted certificates file {}: {}", visible_text(path),
                     os_error == 0 ? std::string("it holds no usable certificate")
                                   : os_error_text(os_error));
}

std::string unusable_roots_file_text(const std::string& path) {
  // Opens the file once more only to learn the system error. If it opens, errno is not read, 0 is
  // passed, and the failure is blamed on its content. `UniqueFd` closes the file on return.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return roots_file_text(path, file.get() < 0 ? errno : 0);
}

std::string certificate_text(const Endpoint& endpoint, long verify_result) {
  const std::string_view problem = certificate_problem(verify_result);
  // For codes that `certificate_problem` does not know, the numeric check result is shown so the
  // cause can still be looked up.
  if (problem.empty()) {
    return fmt::format("the certificate of {} is not trusted (check {} failed)",
                       endpoint_text(endpoint), verify_result);
  }
  return fmt::format("the certificate of {} is not trusted: {}", endpoint_text(endpoint), problem);
}

std::string tls_failure_text(const Endpoint& endpoint) {
  return fmt::format("the TLS handshake with {} failed", endpoint_text(endpoint));
}

std::string not_protocol_text(const Endpoint& endpoint, std::string_view server_kind) {
  return fmt::format("{} did not answer as {}", endpoint_text(endpoint), server_kind);
}

std::string connection_cut_text(const Endpoint& endpoint, int os_error) {
  if (os_error == 0) {
    return fmt::format("the connection to {} was cut", endpoint_text(endpoint));
  }
  return fmt::format("the connection to {} was cut: {}", endpoint_text(endpoint),
                     os_error_text(os_error));
}

std::string declined_upgrade_text(const Endpoint& endpoint, long status) {
  return fmt::format("{} answered HTTP {} instead of a websocket", endpoint_text(endpoint), status);
}

std::string no_answer_text(const Endpoint& endpoint) {
  return fmt::format("{} closed the connection without answering", endpoint_text(endpoint));
}

std::string answer_cut_text(const Endpoint& endpoint) {
  return fmt::format("the answer from {} was cut short", endpoint_text(endpoint));
}

std::string malformed_answer_text(const Endpoint& endpoint) {
  return fmt::format("the answer from {} was malformed (not valid HTTP)", endpoint_text(endpoint));
}

std::string undecodable_answer_text(const Endpoint& endpoint) {
  return fmt::format("the answer from {} is in an encoding that cannot be decoded",
                     endpoint_text(endpoint));
}

std::string closed_while_sending_text(const Endpoint& endpoint) {
  return fmt::format("{} answered and closed the connection before the request was sent in full",
                     endpoint_text(endpoint));
}

// The fallback sentence for a libcurl code with no more specific wording, for example "the
// exchange with example.org port 443 failed (error 56)".
std::string exchange_failure_text(const Endpoint& endpoint, long code) {
  return fmt::format("the exchange with {} failed (error {})", endpoint_text(endpoint), code);
}

std::string redirect_limit_text(long limit) {
  return fmt::format("more than {} redirects", limit);
}

std::string proxy_refusal_text(const Endpoint& proxy, const Endpoint& target, long status) {
  // Turns the status into its words with `status_text` and delegates to the overload that takes a
  // reason, so both overloads produce the same sentence shape.
  return proxy_refusal_text(proxy, target, status_text(status));
}

std::string proxy_refusal_text(const Endpoint& proxy, const Endpoint& target,
                               std::string_view reason) {
  return fmt::format("{} refused the connection to {}: {}", endpoint_text(proxy),
                     endpoint_text(target), reason);
}

std::string socks_failure_text(const Endpoint& proxy) {
  return fmt::format("the SOCKS handshake with {} failed", endpoint_text(proxy));
}

} // namespace kelto
