#include <gtest/gtest.h>

#include <string>

#include "core/url.hpp"

namespace kelto {
namespace {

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

} // namespace
} // namespace kelto
