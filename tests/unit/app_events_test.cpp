// The events follow loop on a simulated clock: each pass reads the feed once, prints what earlier
// passes did not, and pauses through the run's clock, so no real second goes by.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "entry/handlers.hpp"
#include "process.hpp"
#include "scripted_server.hpp"
#include "stepped_clock.hpp"

namespace kelto {
namespace {

TEST(AppEventsFollow, PrintsEachEventOnceAndPausesOnTheInjectedClock) {
  const JsonValue first = {{"at", 1}, {"kind", "DeployStarted"}, {"message", "v1"}};
  const JsonValue second = {{"at", 2}, {"kind", "Ready"}, {"message", "1/1"}};
  // Three passes see a growing feed; the fourth finds the app gone, which ends the loop.
  const std::vector<JsonValue> passes = {JsonValue::array({first}),
                                         JsonValue::array({first, second}),
                                         JsonValue::array({second, first}), nullptr};
  std::mutex mutex;
  std::size_t served = 0;
  test::ScriptedServer server;
  server.server().Get("/v1/projects/demo/apps", [](const auto&, auto& res) {
    res.set_content(R"([{"metadata":{"id":"app_web"},"spec":{"name":"web"}}])", "application/json");
  });
  server.server().Get("/v1/projects/demo/apps/app_web/events", [&](const auto&, auto& res) {
    const std::lock_guard lock(mutex);
    const JsonValue& answer = passes[std::min(served++, passes.size() - 1)];
    if (answer.is_null()) {
      res.status = 404;
      res.set_content(R"({"detail":"gone"})", "application/json");
    } else {
      res.set_content(answer.dump(), "application/json");
    }
  });
  server.start();
  const test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("KELTO_API", server.url().c_str(), 1);
  ::setenv("KELTO_API_TOKEN", "key", 1);

  test::SteppedClock time;
  std::FILE* out = std::tmpfile();
  RunContext run(GlobalOptions{.project = "demo", .app = "web"},
                 OutputContext{.command = "app.events",
                               .json = false,
                               .streams = {.in = stdin, .out = out, .err = out}},
                 time.clock());
  const Status status = handle(run, AppEvents{.follow = true});
  const std::string printed = test::stream_text(out);
  std::fclose(out);
  ::unsetenv("KELTO_API");
  ::unsetenv("KELTO_API_TOKEN");

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::not_found);
  EXPECT_EQ(printed, "DeployStarted  v1\nReady  1/1\n");
  EXPECT_EQ(time.pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(2)));
}

} // namespace
} // namespace kelto
