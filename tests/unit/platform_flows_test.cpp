/*
 * Exercises the platform wait loops and the projects commands end to end against a local scripted
 * HTTP server. The fixture gives every test a clean environment with a temporary HOME and an API
 * token. Each test scripts answers per GET path and calls server_.start() only after all routes
 * are registered. It then runs wait_for_phase, wait_app_converged or a command handler through
 * run_handler. Checks cover the printed human or JSON output, how many requests the server saw and
 * the error kind returned.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <mutex>

#include "entry/handlers.hpp"
#include "listed_item.hpp"
#include "platform/waits.hpp"
#include "process.hpp"
#include "scripted_server.hpp"
#include "stepped_clock.hpp"
#include "streams.hpp"
#include "tls.hpp"

namespace kelto {
namespace {

using test::listed_item;

// Runs the handler of `cmd` in-process with default global options.
template <class Cmd> Status run_handler(const Cmd& cmd, OutputContext out) {
  RunContext run({}, std::move(out));
  return handle(run, cmd);
}

using namespace std::chrono_literals;

class PlatformFlows : public testing::Test {
protected:
  // Inherited proxy and KELTO_API settings are cleared so every test starts from the same
  // environment. HOME is pointed at the fixture's temp dir, so files that handlers write (the
  // saved context) land there. The token "key" is what the projects tests expect back as "Bearer
  // key".
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "KELTO_API"}) {
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("KELTO_API_TOKEN", "key", 1);
  }

  // Serves `answers` in order at GET `path`, repeating the last one; a null answer is a 404.
  void script(const std::string& path, std::vector<JsonValue> answers) {
    // Held by shared_ptr so every call of the copied handler lambda pops from one queue.
    auto queue = std::make_shared<std::deque<JsonValue>>(answers.begin(), answers.end());
    server_.server().Get(path, [queue, this](const auto&, auto& res) {
      // One fixture-wide lock keeps reading the front and popping it together, so two handler
      // calls cannot take the same answer.
      const std::lock_guard lock(mutex_);
      const JsonValue answer = queue->front();
      // The last answer is never popped, so a script of {Pending, Pending, Running} serves
      // Pending, Pending, Running, Running, and so on for any later poll.
      if (queue->size() > 1) {
        queue->pop_front();
      }
      // A null entry stands for a deleted resource; the "gone" detail is what the app wait test
      // expects as the error message.
      if (answer.is_null()) {
        res.status = 404;
        res.set_content(R"({"detail":"gone"})", "application/json");
      } else {
        res.set_content(answer.dump(), "application/json");
      }
    });
  }

  // The waits get this explicit client with token "tok", while handlers resolve their own
  // credentials from KELTO_API_TOKEN and KELTO_API.
  ApiClient client() const {
    return ApiClient{.base_url = server_.url(), .token = "tok", .roots = test::compiled_in_roots()};
  }

  // Serves as HOME for the whole test; the context file lives under it.
  test::TempDir home_;
  test::ScriptedServer server_;
  // Guards every scripted queue of this fixture.
  std::mutex mutex_;
};

// Builds {"status":{"phase":...}} and adds "message" only when one is given, so an absent message
// and an empty one can both be scripted.
JsonValue phase(const char* phase, const char* message = nullptr) {
  JsonValue status = {{"phase", phase}};
  if (message != nullptr) {
    status["message"] = message;
  }
  return {{"status", status}};
}

TEST_F(PlatformFlows, PhaseWaitPrintsOnlyChangesAndStopsWhenSettled) {
  // One deadline that no case reaches, and one already past so the wait makes a single poll.
  const auto far = std::chrono::steady_clock::now() + 60s;
  const auto past = std::chrono::steady_clock::now() - 1s;
  // A repeated phase is printed once, and a changed message prints a new line. "Failed" also ends
  // a wait aimed at "Running". A missing phase prints "?". A passed deadline still yields a value
  // after one poll, not an error.
  const struct {
    const char* name;
    std::vector<JsonValue> answers;
    std::chrono::steady_clock::time_point deadline;
    std::string want_out;
    std::size_t want_polls;
    std::string want_phase;
  } cases[] = {
      {"reaches the target",
       {phase("Pending"), phase("Pending"), phase("Running")},
       far,
       "  Pending\n  Running\n",
       3,
       "Running"},
      {"message changes",
       {phase("Starting", "a"), phase("Starting", "b"), phase("Starting", ""), phase("Failed")},
       far,
       "  Starting — a\n  Starting — b\n  Starting\n  Failed\n",
       4,
       "Failed"},
      {"no phase yet",
       {JsonValue::object(), phase("Running")},
       far,
       "  ?\n  Running\n",
       2,
       "Running"},
      {"deadline already passed", {phase("Pending")}, past, "  Pending\n", 1, "Pending"},
  };
  // Each case gets its own path v0..v3, so the cases' queues never mix.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    script(fmt::format("/v1/projects/p/vms/v{}", i), cases[i].answers);
  }
  server_.start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The server's request log spans all cases, so polls are counted as the growth since this case
    // began.
    const std::size_t before = server_.requests().size();
    test::Streams streams;
    // The 1ms interval keeps the real-clock cases fast; the target phase is "Running".
    const auto got = wait_for_phase(client(), fmt::format("/v1/projects/p/vms/v{}", i), c.deadline,
                                    streams.context("vm.start"), system_clock(), "Running", 1ms);
    const std::string out = streams.out();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(server_.requests().size() - before, c.want_polls);
    EXPECT_EQ(str_at(*got, "/status/phase"), c.want_phase);
  }
}

// Here the interval is left at its default, and the three recorded pauses show it as 2s. The
// lowercase "failed" does not end the wait, unlike "Failed" in the previous test.
TEST_F(PlatformFlows, PhaseWaitRunsToTheDeadlineWithoutASettledPhase) {
  script("/v1/projects/p/vms/v", {phase("failed")});
  server_.start();
  // On a stepped clock, so a slow machine cannot eat the deadline before the second poll. The
  // deadline is read only after a poll: polls at 0, 2 and 4 s fall short of it, and the one
  // sent at 6 s, past it, is still made and ends the wait.
  test::SteppedClock time;
  test::Streams streams;
  const auto got = wait_for_phase(client(), "/v1/projects/p/vms/v", time.now + 5s,
                                  streams.context("vm.stop", true), time.clock(), "Stopped");
  const std::string out = streams.out();
  ASSERT_TRUE(got);
  EXPECT_EQ(server_.requests().size(), 4U);
  EXPECT_EQ(time.pauses, std::vector<std::chrono::milliseconds>(3, 2s));
  // JSON mode emits one event for the unchanged phase, with the missing message filled in as "".
  EXPECT_EQ(out, R"({"data":{"message":"","phase":"failed"},"event":"vm.stop"})"
                 "\n");
}

// However late it is, a poll that cannot reach the platform ends either wait with that failure:
// the wait never passes it off as the deadline running out.
TEST_F(PlatformFlows, APollFailingPastTheDeadlineEndsTheWaitWithItsOwnError) {
  // The deadline is already behind the stepped clock before either wait starts.
  test::SteppedClock time;
  const auto deadline = time.now - 1s;
  // A port that refuses connections, so the first poll fails at the network level.
  const ApiClient unreachable{.base_url = fmt::format("http://127.0.0.1:{}", test::refused_port()),
                              .token = "tok",
                              .roots = test::compiled_in_roots()};
  const OutputContext out{"vm.stop", false};
  const Result<JsonValue> got[] = {
      wait_for_phase(unreachable, "/v1/projects/p/vms/v", deadline, out, time.clock(), "Stopped"),
      wait_app_converged(unreachable, "/v1/projects/p/apps/a", deadline, out, time.clock()),
  };
  for (const auto& wait : got) {
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.error().kind, ErrorKind::network);
  }
  // Neither wait paused before returning the failure.
  EXPECT_TRUE(time.pauses.empty());
}

// An empty object prints as "Unknown (0 ready)". The two identical Deploying answers print once.
// The 1.5 answer prints nothing, since it shows the same as the line before. -1 is shown as given,
// with its message after a dash. The wait stops at Running.
TEST_F(PlatformFlows, AppWaitShowsReadyCountsAndEndsOnRequestErrors) {
  script("/v1/projects/p/apps/a",
         {JsonValue::object(),
          {{"status", {{"phase", "Deploying"}, {"replicasReady", 0}}}},
          {{"status", {{"phase", "Deploying"}, {"replicasReady", 0}}}},
          {{"status", {{"phase", "Deploying"}, {"replicasReady", 1.5}}}},
          {{"status", {{"phase", "Deploying"}, {"replicasReady", -1}, {"message", "pulling"}}}},
          {{"status", {{"phase", "Running"}, {"replicasReady", 2}}}}});
  // One Deploying answer and then a 404, so the wait ends on the request error rather than on a
  // phase.
  script("/v1/projects/p/apps/gone", {phase("Deploying"), nullptr});
  server_.start();
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  test::Streams human;
  const auto got = wait_app_converged(client(), "/v1/projects/p/apps/a", deadline,
                                      human.context("app.deploy"), system_clock(), 1ms);
  EXPECT_EQ(human.out(),
            "  Unknown (0 ready)\n  Deploying (0 ready)\n  Deploying (-1 ready) — pulling\n"
            "  Running (2 ready)\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(str_at(*got, "/status/phase"), "Running");

  test::Streams json;
  const auto gone = wait_app_converged(client(), "/v1/projects/p/apps/gone", deadline,
                                       json.context("app.deploy", true), system_clock(), 1ms);
  // The one event carries replicasReady 0 and an empty message; the 404 that follows adds no
  // output.
  EXPECT_EQ(json.out(),
            R"({"data":{"message":"","phase":"Deploying","replicasReady":0},"event":"app.deploy"})"
            "\n");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "gone");
}

TEST_F(PlatformFlows, ProjectsListGroupsByOrganisation) {
  // "No id" has no id and is never queried for projects. The unnamed org_b is headed by its id.
  // The project without a slug shows as "?".
  script("/v1/orgs", {{listed_item("Acme", "org_a"), listed_item("No id", std::nullopt),
                       listed_item(std::nullopt, "org_b")}});
  script("/v1/orgs/org_a/projects",
         {{listed_item("Shop", "shop"), listed_item("Lost", std::nullopt),
           listed_item("Blög", "blog")}});
  script("/v1/orgs/org_b/projects", {JsonValue::array()});
  server_.start();
  ::setenv("KELTO_API", server_.url().c_str(), 1);

  test::Streams human;
  ASSERT_TRUE(run_handler(ProjectsList{}, human.context("projects.list")));
  // The slug column is the widest of "SLUG" and the slugs (4) plus three spaces. An org with no
  // projects gets an indented "No projects." line.
  EXPECT_EQ(human.out(), "Projects\n"
                         "Acme\n"
                         "SLUG   NAME\n"
                         "shop   Shop\n"
                         "?      Lost\n"
                         "blog   Blög\n"
                         "\n"
                         "org_b\n"
                         "  No projects.\n"
                         "\n");
  std::vector<std::string> paths;
  for (const auto& request : server_.requests()) {
    paths.push_back(request.path);
    EXPECT_EQ(request.header("Authorization"), "Bearer key");
  }
  // Exactly three requests: the org without an id is skipped.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/orgs", "/v1/orgs/org_a/projects",
                                             "/v1/orgs/org_b/projects"}));

  test::Streams json;
  ASSERT_TRUE(run_handler(ProjectsList{}, json.context("projects.list", true)));
  // JSON mode flattens the projects of all orgs into one array, each tagged with org and orgName;
  // org_b adds nothing.
  EXPECT_EQ(json.out(),
            R"({"command":"projects.list","data":[)"
            R"({"name":"Shop","org":"org_a","orgName":"Acme","slug":"shop"},)"
            R"({"name":"Lost","org":"org_a","orgName":"Acme","slug":"?"},)"
            R"({"name":"Blög","org":"org_a","orgName":"Acme","slug":"blog"}],"ok":true})"
            "\n");
}

// Org_a's projects load before org_b's 404. The empty output shows that every org is fetched
// before anything is printed.
TEST_F(PlatformFlows, ProjectsListFailsBeforePrintingAnything) {
  script("/v1/orgs", {{listed_item("Acme", "org_a"), listed_item("Beta", "org_b")}});
  script("/v1/orgs/org_a/projects", {JsonValue::array()});
  script("/v1/orgs/org_b/projects", {nullptr});
  server_.start();
  ::setenv("KELTO_API", server_.url().c_str(), 1);
  test::Streams streams;
  const auto status = run_handler(ProjectsList{}, streams.context("projects.list"));
  EXPECT_EQ(streams.out(), "");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::not_found);
}

TEST_F(PlatformFlows, ProjectsUseWritesTheDefaultInPlace) {
  const auto file = home_.path() / ".config" / "kelto" / "context.json";
  // The padded " blog " is stored untrimmed, and the second run overwrites the first file.
  for (const char* project : {"shop", " blog "}) {
    SCOPED_TRACE(project);
    test::Streams streams;
    ASSERT_TRUE(run_handler(ProjectsUse{project}, streams.context("projects.use")));
    EXPECT_EQ(streams.out(), fmt::format("✓ Default project set to {}.\n", project));
    // The file is pretty-printed with two-space indent and no trailing newline.
    EXPECT_EQ(test::read_file(file), fmt::format("{{\n  \"project\": \"{}\"\n}}", project));
  }
  test::Streams json;
  ASSERT_TRUE(run_handler(ProjectsUse{"x"}, json.context("projects.use", true)));
  EXPECT_EQ(json.out(), R"({"command":"projects.use","data":{"project":"x"},"ok":true})"
                        "\n");

  std::filesystem::remove_all(home_.path() / ".config");
  // A regular file named .config blocks creating the config directory.
  test::write_file(home_.path() / ".config", "a file where a directory belongs");
  const auto blocked = run_handler(ProjectsUse{"x"}, OutputContext{"projects.use"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::failure);
  EXPECT_FALSE(blocked.error().message.empty());

  ::unsetenv("HOME");
  // Without HOME the command fails with a plain failure rather than writing anywhere.
  const auto homeless = run_handler(ProjectsUse{"x"}, OutputContext{"projects.use"});
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message, "HOME not set");
  EXPECT_EQ(homeless.error().kind, ErrorKind::failure);
}

} // namespace
} // namespace kelto
