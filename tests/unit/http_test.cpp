/*
 * Checks that status_text puts the code before its standard reason phrase, and writes "<unknown
 * status code>" for codes without one, such as 299 and 599.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http.hpp"

namespace kelto {
namespace {

TEST(StatusText, CanonicalReasonOrUnknown) {
  const struct {
    long code;
    const char* want;
  } cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(status_text(c.code), c.want);
  }
}

} // namespace
} // namespace kelto
