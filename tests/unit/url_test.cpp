/*
 * Pins three URL helpers. urlencode percent-escapes every byte outside the unreserved set with
 * upper-case hex; redact_user_info replaces the user information of each URL in free text with
 * "***"; read_url splits a URL into an origin, whether the port was written, and the request
 * target, or fails with an error whose reason may be empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/url.hpp"

namespace kelto {
namespace {

// Escaping works per byte: "ü" is the two UTF-8 bytes C3 BC and so becomes two escapes, and '%'
// itself becomes %25.
TEST(Urlencode, EscapesAllButUnreservedBytes) {
  const struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"unreserved", "AZaz09-._~", "AZaz09-._~"},
      {"space and slash", "a b/c", "a%20b%2Fc"},
      {"multi-byte", "ü", "%C3%BC"},
      {"reserved", "?&=+%#", "%3F%26%3D%2B%25%23"},
      {"control and high", std::string("\x01\xff", 2), "%01%FF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(urlencode(c.input), c.want);
  }
}

TEST(RedactUserInfo, HidesWhatPrecedesTheAtSign) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://user:s3cret@[::1'",
       "Unsupported proxy syntax in 'http://***@[::1'"},
      {"http://u:p@host/a@b and https://x@y:1", "http://***@host/a@b and https://***@y:1"},
      {"https://host/path?q=a@b", "https://host/path?q=a@b"},
      {"no url here @ all", "no url here @ all"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_user_info(c.text), c.want);
  }
}

// The scheme is lower-cased while the host keeps its case. A missing port, or an empty one after
// ':', takes the scheme's default with port_written false; socks5 has no default, so its port
// stays empty. The fragment is dropped, brackets come off an IPv6 host, and a target without a
// path gets "/".
TEST(ReadUrl, GivesTheOriginWithItsDefaultPortAndTheTarget) {
  const struct {
    const char* url;
    UrlOrigin want;
    bool port_written;
    const char* target;
  } good[] = {
      {"HTTPS://Api.example", {"https", "Api.example", "443"}, false, "/"},
      {"http://u:p@127.0.0.1:8080/v1?q=a@b#frag", {"http", "127.0.0.1", "8080"}, true, "/v1?q=a@b"},
      {"wss://[::1]:8443?x", {"wss", "::1", "8443"}, true, "/?x"},
      {"ws://host:/path", {"ws", "host", "80"}, false, "/path"},
      {"socks5://proxy.example", {"socks5", "proxy.example", ""}, false, "/"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.url);
    const auto parts = read_url(c.url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->origin.scheme, c.want.scheme);
    EXPECT_EQ(parts->origin.host, c.want.host);
    EXPECT_EQ(parts->origin.port, c.want.port);
    EXPECT_EQ(parts->port_written, c.port_written);
    EXPECT_EQ(parts->target, c.target);
  }
  // Each bad form fails with an empty reason except the non-ASCII host; ports must be plain digits
  // from 1 to 65535.
  const struct {
    const char* url;
    const char* why;
  } bad[] = {
      {"host:80", ""},
      {"ht!tp://x", ""},
      {"http://", ""},
      {"http://:3128", ""},
      {"http://[::1:3128", ""},
      {"http://[nothost]/", ""},
      {"http://proxy .example:3128", ""},
      {"http://host:0", ""},
      {"http://host:65536", ""},
      {"http://host:+80", ""},
      {"https://bücher.example", "a host name outside ASCII must be written in its xn-- form"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.url);
    const auto parts = read_url(c.url);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().why, c.why);
  }
  // url_origin refuses this URL although read_url accepted it with an empty port.
  EXPECT_FALSE(url_origin("socks5://proxy.example")) << "a scheme without a default port";
}

} // namespace
} // namespace kelto
