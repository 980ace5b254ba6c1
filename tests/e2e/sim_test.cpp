// The simulator itself: the answers the other end-to-end tests rely on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "process.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

constexpr const char* k_token = "tok-1";

JsonValue seed() {
  return base_seed(R"({
    "refresh_tokens": {"rt-1": "tok-2"},
    "convergence": {"pending_polls": 1, "deploying_polls": 2},
    "networks": [{"id": "net_1", "project": "demo", "spec": {"name": "default", "default": true}}],
    "apps": [{"id": "app_broken", "project": "demo",
              "spec": {"name": "broken", "image": "img:1"},
              "simulate": {"outcome": "fail", "message": "crash loop", "pending_polls": 0,
                           "deploying_polls": 0}}]
  })");
}

struct Answer {
  int status = 0;
  JsonValue body;
};

// One request to the simulator with the bearer token `token` (none when empty).
Answer call(const SimProcess& sim, const std::string& method, const std::string& path,
            const std::string& body = "", const std::string& token = k_token) {
  httplib::Client client("127.0.0.1", sim.port());
  httplib::Headers headers;
  if (!token.empty()) {
    headers.emplace("Authorization", "Bearer " + token);
  }
  httplib::Result result = method == "GET"      ? client.Get(path, headers)
                           : method == "DELETE" ? client.Delete(path, headers)
                           : method == "PATCH"
                               ? client.Patch(path, headers, body, "application/json")
                               : client.Post(path, headers, body, "application/json");
  if (!result) {
    return Answer{-1, JsonValue()};
  }
  return Answer{result->status, parse_json(result->body).value_or(JsonValue())};
}

TEST(Sim, RefusesMissingOrWrongTokens) {
  SimProcess sim(seed());
  EXPECT_EQ(call(sim, "GET", "/v1/orgs", "", "").status, 401);
  EXPECT_EQ(call(sim, "GET", "/v1/orgs", "", "nope").body,
            JsonValue({{"detail", "invalid token"}}));
  EXPECT_EQ(call(sim, "GET", "/v1/me").body, JsonValue({{"email", "ada@acme.example"}}));

  const Answer refreshed =
      call(sim, "POST", "/v1/auth/cli/refresh", R"({"refresh_token":"rt-1"})", "");
  EXPECT_EQ(refreshed.body, JsonValue({{"token", "tok-2"}}));
  EXPECT_EQ(call(sim, "GET", "/v1/orgs", "", "tok-2").status, 200);
  EXPECT_EQ(call(sim, "POST", "/v1/auth/cli/refresh", R"({"refresh_token":"x"})", "").status, 401);
  EXPECT_EQ(call(sim, "GET", "/v1/projects/nope").status, 404);
  EXPECT_EQ(sim.stop(), 0);
}

TEST(Sim, AppConvergesOverPolls) {
  SimProcess sim(seed());
  const Answer created = call(sim, "POST", "/v1/projects/demo/apps",
                              R"({"spec":{"name":"web","image":"img:1","replicas":3}})");
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["metadata"]["id"];
  EXPECT_EQ(created.body["status"]["currentVersion"], 1);

  const std::string path = "/v1/projects/demo/apps/" + id;
  std::vector<std::pair<std::string, int>> seen;
  for (int poll = 0; poll < 5; ++poll) {
    const JsonValue status = call(sim, "GET", path).body["status"];
    seen.emplace_back(status["phase"], status["replicasReady"]);
  }
  const std::vector<std::pair<std::string, int>> want = {
      {"Pending", 0}, {"Deploying", 1}, {"Deploying", 2}, {"Running", 3}, {"Running", 3}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(call(sim, "GET", path).body["status"]["url"], "http://web.demo.localhost");

  // The seed makes the next rollout of "broken" fail with its message.
  call(sim, "POST", "/v1/projects/demo/apps", R"({"spec":{"name":"broken","image":"img:2"}})");
  const JsonValue broken = call(sim, "GET", "/v1/projects/demo/apps/app_broken").body;
  EXPECT_EQ(broken.value("/status/phase"_json_pointer, ""), "Failed");
  EXPECT_EQ(broken.value("/status/message"_json_pointer, ""), "crash loop");
}

TEST(Sim, UpdatesRollsBackAndDeletes) {
  SimProcess sim(seed());
  call(sim, "POST", "/v1/projects/demo/apps", R"({"spec":{"name":"web","image":"img:1"}})");
  const Answer updated =
      call(sim, "POST", "/v1/projects/demo/apps", R"({"spec":{"name":"web","image":"img:2"}})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body["status"]["currentVersion"], 2);
  const std::string app =
      "/v1/projects/demo/apps/" + updated.body["metadata"]["id"].get<std::string>();

  const Answer rolled = call(sim, "POST", app + "/rollback", R"({"spec":{"toVersion":null}})");
  EXPECT_EQ(rolled.body["status"]["currentVersion"], 3);
  EXPECT_EQ(rolled.body["spec"]["image"], "img:1");
  EXPECT_EQ(call(sim, "POST", app + "/rollback", R"({"spec":{"toVersion":9}})").status, 404);

  const JsonValue history = call(sim, "GET", app + "/deployments").body;
  ASSERT_EQ(history.size(), 3U);
  EXPECT_EQ(history[0]["version"], 3);
  EXPECT_EQ(history[0]["createdBy"], "ada@acme.example");
  EXPECT_EQ(history[2]["outcome"], "superseded");

  const Answer scaled = call(sim, "PATCH", app, R"({"spec":{"replicas":4,"size":"small-2"}})");
  EXPECT_EQ(scaled.body["spec"]["replicas"], 4);
  EXPECT_EQ(scaled.body["spec"]["image"], "img:1");

  const Answer run = call(sim, "POST", app + "/runs", R"({"spec":{"command":["migrate"]}})");
  EXPECT_EQ(run.body["name"], "web-run-1");
  EXPECT_EQ(call(sim, "GET", app + "/runs").body.size(), 1U);

  EXPECT_EQ(call(sim, "DELETE", app).status, 202);
  EXPECT_EQ(call(sim, "GET", app).status, 404);
}

TEST(Sim, LogsRequestsAndInjectsFaults) {
  SimProcess sim(seed());
  sim.add_fault(
      {{"method", "GET"}, {"path", "^/v1/orgs$"}, {"status", 503}, {"body", {{"detail", 7}}}});
  sim.add_fault({{"path", "^/v1/me"}, {"drop", true}});

  const Answer faulted = call(sim, "GET", "/v1/orgs");
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body, JsonValue({{"detail", 7}}));
  EXPECT_EQ(call(sim, "GET", "/v1/orgs").status, 200); // only the next request
  EXPECT_EQ(call(sim, "GET", "/v1/me").status, -1);
  EXPECT_EQ(call(sim, "GET", "/v1/orgs?page=2", "").status, 200);

  const JsonValue log = sim.requests();
  ASSERT_EQ(log.size(), 4U);
  EXPECT_EQ(log[3]["method"], "GET");
  EXPECT_EQ(log[3]["path"], "/v1/orgs?page=2");
  EXPECT_EQ(log[3]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(log[3]["body"], "");
}

TEST(Sim, RefusesABadSeed) {
  TempDir dir;
  write_file(dir.path() / "not-json.json", "{");
  write_file(dir.path() / "bad-member.json", R"({"apps": [{"project": "demo"}]})");
  const struct {
    const char* name;
    std::string file;
    std::string err;
  } cases[] = {
      {"missing file", "absent.json", "cannot read seed {}: No such file or directory"},
      {"a directory", ".", "cannot read seed {}: Is a directory"},
      {"not json", "not-json.json", "cannot read seed {} as JSON"},
      {"bad member", "bad-member.json", "seed: apps[0].id must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.file).string();
    const RunResult run = run_process(
        {.argv = {PLATFORM_SIM_BIN, "--seed", path}, .timeout = std::chrono::milliseconds(10'000)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "platform-sim: " + fmt::format(fmt::runtime(c.err), path) + "\n");
    EXPECT_TRUE(run.out.empty());
  }
}

// Two simulators on one port would split its connections between two separate platforms.
TEST(Sim, RefusesAPortInUse) {
  const SimProcess first(seed());
  const std::string port = std::to_string(first.port());
  const RunResult second = run_process(
      {.argv = {PLATFORM_SIM_BIN, "--port", port}, .timeout = std::chrono::milliseconds(10'000)});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "platform-sim: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_TRUE(second.out.empty());
  EXPECT_EQ(call(first, "GET", "/v1/orgs").status, 200);
}

TEST(Sim, DemoSeedLoads) {
  SimProcess sim(demo_seed_path());
  EXPECT_EQ(call(sim, "GET", "/v1/orgs/org_acme/projects", "", "kelto_sa_demo_0123456789")
                .body[0]["metadata"]["id"],
            "demo");
}

} // namespace
} // namespace kelto::test
