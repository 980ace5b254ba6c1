#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/output.hpp"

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

} // namespace
} // namespace kelto
