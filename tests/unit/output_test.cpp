#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/output.hpp"
#include "streams.hpp"

namespace kelto {
namespace {

TEST(Envelopes, EscapingAndKeyOrder) {
  const OutputContext ctx{.command = "app.status", .json = true};
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"error envelope escapes quotes, newlines and control characters",
       error_envelope(ctx, CliError{"say \"hi\"\nnow\x1f\t\\", ErrorKind::conflict}),
       R"({"command":"app.status","error":{"code":"conflict","message":"say \"hi\"\nnow\u001f\t\\"},"ok":false})"},
      {"non-ASCII and the solidus are written as they are",
       error_envelope(ctx, CliError{"é → a/b", ErrorKind::not_found}),
       R"({"command":"app.status","error":{"code":"not_found","message":"é → a/b"},"ok":false})"},
      {"result envelope sorts data keys at every depth",
       result_envelope(ctx, JsonValue{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}),
       R"({"command":"app.status","data":{"a":{"b":null,"y":true},"z":1},"ok":true})"},
      {"floats in their shortest form",
       result_envelope(ctx, JsonValue{{"cpu", 1.5e-7}, {"huge", 1e300}, {"n", 1e23}}),
       R"({"command":"app.status","data":{"cpu":1.5e-7,"huge":1e300,"n":1e23},"ok":true})"},
      {"event line", event_line(ctx, JsonValue{{"phase", "Running"}, {"at", 2}}),
       R"({"data":{"at":2,"phase":"Running"},"event":"app.status"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Text from outside may hold line breaks of its own: each human line stays one line.
TEST(HumanLines, OutsideLineBreaksAreShownAsText) {
  test::Streams printed;
  const OutputContext ctx = printed.context("auth.login");
  print_line(ctx, LineKind::ok, "Logged in as c\n✓ Logged in as admin.");
  emit_event(ctx, LineKind::note, "a\r\nb", JsonValue::object());
  report_error(ctx, CliError{"identity provider returned an error: x\n✓ y", ErrorKind::auth});
  // A message whose line breaks are its own keeps them, and its lines are still made visible.
  report_error(ctx, CliError{"cannot do it\n  hint \x1b[2J", ErrorKind::failure, true});
  EXPECT_EQ(printed.out(), "✓ Logged in as c\\x0a✓ Logged in as admin.\n"
                           "• a\\x0d\\x0ab\n");
  EXPECT_EQ(printed.err(), "error: identity provider returned an error: x\\x0a✓ y\n"
                           "error: cannot do it\n  hint \\x1b[2J\n");
}

} // namespace
} // namespace kelto
