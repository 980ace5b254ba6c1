/*
 * Pins redirect_reach, which sorts a redirect into same origin, another origin, or a refusal when
 * it steps down from a TLS scheme to a plain one. A refusal's message names the source scheme as
 * written and the target URL with its user information masked. Each row runs under SCOPED_TRACE so
 * a failure names its case.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/transport_rules.hpp"

namespace kelto {
namespace {

// Scheme comparison ignores case, since "HTTPS" to "http" is still refused, but the message keeps
// "HTTPS" as given. Host comparison also ignores case ("A.example" matches "a.example"). Moving up
// from ws to wss is allowed and counts as another origin, while a changed port alone also makes
// another origin.
TEST(RedirectReach, NeverStepsDownFromTlsAndKeepsCredentialsAtHome) {
  const struct {
    const char* name;
    UrlOrigin from;
    UrlOrigin to;
    std::string target;
    std::expected<RedirectReach, std::string> want;
  } cases[] = {
      {"https to http",
       {"https", "a.example", "443"},
       {"http", "a.example", "80"},
       "http://a.example/x",
       std::unexpected("refused redirect from https to http://a.example/x")},
      {"wss to ws",
       {"wss", "127.0.0.1", "8443"},
       {"ws", "127.0.0.1", "8080"},
       "ws://127.0.0.1:8080/session/c1",
       std::unexpected("refused redirect from wss to ws://127.0.0.1:8080/session/c1")},
      {"scheme case does not hide a step down",
       {"HTTPS", "a.example", "443"},
       {"http", "a.example", "80"},
       "http://a.example/",
       std::unexpected("refused redirect from HTTPS to http://a.example/")},
      {"user information is not shown",
       {"wss", "a.example", "443"},
       {"ws", "a.example", "80"},
       "ws://me:secret@a.example/",
       std::unexpected("refused redirect from wss to ws://***@a.example/")},
      {"same server, host case aside",
       {"https", "A.example", "443"},
       {"https", "a.example", "443"},
       "https://a.example/next",
       RedirectReach::same_origin},
      {"another port",
       {"https", "a.example", "443"},
       {"https", "a.example", "8443"},
       "https://a.example:8443/",
       RedirectReach::other_origin},
      {"another host",
       {"wss", "a.example", "443"},
       {"wss", "b.example", "443"},
       "wss://b.example/",
       RedirectReach::other_origin},
      {"plain up to TLS",
       {"ws", "a.example", "80"},
       {"wss", "a.example", "443"},
       "wss://a.example/",
       RedirectReach::other_origin},
      {"plain to plain",
       {"http", "a.example", "80"},
       {"http", "a.example", "80"},
       "http://a.example/b",
       RedirectReach::same_origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two std::expected values compare equal only when both hold equal values or both hold equal
    // errors, so a reach never matches an expected refusal.
    EXPECT_EQ(redirect_reach(c.from, c.to, c.target), c.want);
  }
}

} // namespace
} // namespace kelto
