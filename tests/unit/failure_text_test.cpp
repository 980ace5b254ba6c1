/*
 * Checks the text of each network and TLS failure helper against one table of exact expected
 * sentences. Every helper names the peer as "host port N" and adds a cause when one is given. A
 * proxy role turns the peer into "the proxy …", and a resolve failure names only the host.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <openssl/x509_vfy.h>

#include "platform/failure_text.hpp"

namespace kelto {
namespace {

// This endpoint sets no role, and the expected texts name it without the proxy wording.
const Endpoint k_server{.host = "localhost", .port = "8443"};
// Its role makes every text name it as "the proxy …".
const Endpoint k_proxy{.host = "127.0.0.1", .port = "3128", .role = PeerRole::proxy};

TEST(FailureText, SaysWhatFailedWhereAndWhy) {
  using namespace std::chrono_literals;
  // Rows of rules: an errno of 0 drops the cause after the colon, and for the roots file it means
  // the file held no usable certificate. A certificate check that reports X509_V_OK is blamed on
  // the host name. A check code the helper has no wording for, such as 9999, is shown as a number.
  // Durations keep the unit they were given, so 30s reads "30 s" and 1500ms reads "1500 ms".
  // Control characters in a host are written as escapes like \x1b, not passed to the terminal.
  const struct {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"unusable URL", unusable_url_text("ht!tp://x"), "unusable URL \"ht!tp://x\""},
      {"resolve", resolve_failure_text({.host = "nosuch.example", .port = "443"}),
       "cannot resolve host name nosuch.example"},
      {"resolve proxy", resolve_failure_text({.host = "p.example", .role = PeerRole::proxy}),
       "cannot resolve the proxy's host name p.example"},
      {"refused", connect_failure_text({.host = "127.0.0.1", .port = "1"}, ECONNREFUSED),
       "cannot connect to 127.0.0.1 port 1: connection refused"},
      {"unreachable", connect_failure_text(k_server, ENETUNREACH),
       "cannot connect to localhost port 8443: network is unreachable"},
      {"proxy refused", connect_failure_text(k_proxy, ECONNREFUSED),
       "cannot connect to the proxy 127.0.0.1 port 3128: connection refused"},
      {"no cause", connect_failure_text(k_server, 0), "cannot connect to localhost port 8443"},
      {"connect time-out", timeout_text(k_server, Waiting::connection, 30s),
       "no connection to localhost port 8443 within 30 s"},
      {"handshake time-out", timeout_text(k_server, Waiting::tls_handshake, 30s),
       "no answer to the TLS handshake with localhost port 8443 within 30 s"},
      {"answer time-out", timeout_text(k_server, Waiting::answer, 1500ms),
       "no complete answer from localhost port 8443 within 1500 ms"},
      {"roots missing", roots_file_text("/tmp/ca.pem", ENOENT),
       "cannot use the trusted certificates file /tmp/ca.pem: no such file or directory"},
      {"roots empty", roots_file_text("/tmp/ca.pem", 0),
       "cannot use the trusted certificates file /tmp/ca.pem: it holds no usable certificate"},
      {"unknown CA", certificate_text(k_server, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
       "the certificate of localhost port 8443 is not trusted: it is not signed by a trusted "
       "authority"},
      {"expired", certificate_text(k_server, X509_V_ERR_CERT_HAS_EXPIRED),
       "the certificate of localhost port 8443 is not trusted: it has expired"},
      {"weak key", certificate_text(k_server, X509_V_ERR_EE_KEY_TOO_SMALL),
       "the certificate of localhost port 8443 is not trusted: its key is too weak"},
      {"other host", certificate_text(k_server, X509_V_OK),
       "the certificate of localhost port 8443 is not trusted: it is for another host name"},
      {"unlisted check", certificate_text(k_server, 9999),
       "the certificate of localhost port 8443 is not trusted (check 9999 failed)"},
      {"handshake", tls_failure_text(k_server),
       "the TLS handshake with localhost port 8443 failed"},
      {"not HTTPS", not_protocol_text({.host = "127.0.0.1", .port = "80"}, "an HTTPS server"),
       "127.0.0.1 port 80 did not answer as an HTTPS server"},
      {"not websocket", not_protocol_text(k_server, "a websocket server"),
       "localhost port 8443 did not answer as a websocket server"},
      {"cut", connection_cut_text(k_server, ECONNRESET),
       "the connection to localhost port 8443 was cut: connection reset by peer"},
      {"no answer", no_answer_text(k_server),
       "localhost port 8443 closed the connection without answering"},
      {"proxy gave no answer", no_answer_text(k_proxy),
       "the proxy 127.0.0.1 port 3128 closed the connection without answering"},
      {"cut short", answer_cut_text(k_server), "the answer from localhost port 8443 was cut short"},
      {"malformed", malformed_answer_text(k_server),
       "the answer from localhost port 8443 was malformed (not valid HTTP)"},
      {"undecodable", undecodable_answer_text(k_server),
       "the answer from localhost port 8443 is in an encoding that cannot be decoded"},
      {"closed while sending", closed_while_sending_text(k_server),
       "localhost port 8443 answered and closed the connection before the request was sent in "
       "full"},
      {"unlisted", exchange_failure_text(k_server, 56),
       "the exchange with localhost port 8443 failed (error 56)"},
      {"redirects", redirect_limit_text(10), "more than 10 redirects"},
      {"proxy status", proxy_refusal_text(k_proxy, k_server, 407),
       "the proxy 127.0.0.1 port 3128 refused the connection to localhost port 8443: 407 Proxy "
       "Authentication Required"},
      {"SOCKS handshake", socks_failure_text(k_proxy),
       "the SOCKS handshake with the proxy 127.0.0.1 port 3128 failed"},
      {"control characters shown", resolve_failure_text({.host = "a\x1b[2Jb"}),
       "cannot resolve host name a\\x1b[2Jb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

} // namespace
} // namespace kelto
