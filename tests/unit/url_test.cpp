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

} // namespace
} // namespace kelto
