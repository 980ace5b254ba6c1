/*
 * Tests the CLI's output: JSON envelopes for results, errors and events, and human lines captured
 * through test::Streams. The expected text is compared byte for byte, which pins key order, string
 * escaping and the form of numbers. For human output, the rule checked is that one ok or note call
 * prints one line, while an error keeps its own line breaks.
 */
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

// A human line stays one line whatever its text holds; the error line keeps the message's own
// lines, and shows every other control character as text.
TEST(HumanLines, OneLineEachButAnErrorKeepsItsLines) {
  test::Streams printed;
  const OutputContext ctx = printed.context("auth.login");
  // A newline or carriage return inside an ok or note line is shown as \x0a or \x0d, so text such
  // as a forged "✓ Logged in" cannot start a line of its own.
  print_line(ctx, LineKind::ok, "Logged in as c\n✓ Logged in as admin.");
  emit_event(ctx, LineKind::note, "a\r\nb", JsonValue::object());
  EXPECT_EQ(printed.out(), "✓ Logged in as c\\x0a✓ Logged in as admin.\n"
                           "• a\\x0d\\x0ab\n");

  const struct {
    const char* name;
    std::string message;
    std::string want;
  } errors[] = {
      {"a detail of several lines", "spec is invalid:\n  - replicas: must be at least 1",
       "error: spec is invalid:\n  - replicas: must be at least 1\n"},
      {"CRLF-ended lines", "first\r\nsecond\r", "error: first\r\nsecond\r\n"},
      {"a lone carriage return and an escape sequence", "50%\rerror: \x1b[2Jforged",
       "error: 50%\\x0derror: \\x1b[2Jforged\n"},
  };
  // report_error writes to stderr with an "error: " prefix. A newline is kept, and so is a
  // carriage return that comes before a newline or ends the message. A carriage return in mid-line
  // and the escape byte are written as \x0d and \x1b.
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    test::Streams reported;
    report_error(reported.context("app.deploy"), CliError{c.message, ErrorKind::usage});
    EXPECT_EQ(reported.err(), c.want);
  }
}

} // namespace
} // namespace kelto
