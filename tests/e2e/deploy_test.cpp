// The main road through the real binary: app init writes app.toml, app deploy posts its desired
// state to the simulator and follows the app, app launch does both; app sizes needs nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

// Every rollout settles on the first poll, so no test sleeps unless it waits for a deadline.
JsonValue seed() {
  return base_seed(R"({
    "convergence": {"pending_polls": 0, "deploying_polls": 0},
    "apps": [{"id": "app_old", "project": "demo", "spec": {"name": "old", "image": "img:0"}}],
    "simulate": {"broken": {"outcome": "fail", "message": "crash loop"},
                 "stuck": {"outcome": "never_settle"}}
  })");
}

// A manifest with every table the desired state draws on.
constexpr const char* k_full_manifest = R"(app = "web"

[deploy]
image = "img:1"

[http]
port = 8080

[http.checks]
path = "/healthz"
interval = "10s"
timeout = "2m"

[env]
B = "2"
A = "1"

[scale]
replicas = 2
size = "small-2"
)";

std::string simple_manifest(const std::string& app) {
  return "app = \"" + app + "\"\n[deploy]\nimage = \"img:1\"\n";
}

class Deploy : public testing::Test {
protected:
  // Runs kelto in the work directory against `sim`, with the project chosen by the global option.
  RunResult kelto(const SimProcess& sim, const std::vector<std::string>& args) {
    user_.use_api(sim.base_url(), k_test_token);
    std::vector<std::string> argv = {"--project", "demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return user_.run(argv);
  }

  void write_manifest(const std::string& text) const { user_.write("app.toml", text); }

  // The requests of `sim` made with `method`.
  static std::vector<JsonValue> requests_of(const SimProcess& sim, const std::string& method) {
    return sent_requests(sim, method);
  }

  Session user_;
};

TEST_F(Deploy, FollowsTheAppToRunningAndPostsTheManifestsDesiredState) {
  const auto spec_with = [](const std::string& image) {
    return JsonValue{{"spec",
                      {{"cpuMillis", 500},
                       {"env", {{"A", "1"}, {"B", "2"}}},
                       {"healthIntervalS", 10},
                       {"healthPath", "/healthz"},
                       {"healthTimeoutS", 120},
                       {"httpPort", 8080},
                       {"image", image},
                       {"kind", "web"},
                       {"memoryMb", 512},
                       {"name", "web"},
                       {"replicas", 2},
                       {"size", "small-2"}}}};
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want_out;
    JsonValue want_body;
  } cases[] = {
      {"human",
       {"app", "deploy"},
       "→ deploying web v1 …\n"
       "  Running (2 ready)\n"
       "✓ web is Running. URL: http://web.demo.localhost\n",
       spec_with("img:1")},
      // The global app option names another app: the manifest's still decides.
      {"json, another app named, image replaced",
       {"--json", "--app", "other", "app", "deploy", "--image", "img:2"},
       R"({"data":{"app":"web","phase":"deploying","version":1},"event":"app.deploy"})"
       "\n"
       R"({"data":{"message":"","phase":"Running","replicasReady":2},"event":"app.deploy"})"
       "\n"
       R"({"command":"app.deploy","data":{"app":"web","id":"app_web","phase":"Running",)"
       R"("url":"http://web.demo.localhost","version":1},"ok":true})"
       "\n",
       spec_with("img:2")},
  };
  write_manifest(k_full_manifest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimProcess sim(seed());
    const RunResult run = kelto(sim, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.want_out);
    EXPECT_EQ(run.err, "");

    const JsonValue log = sim.requests();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/v1/projects/demo/apps");
    EXPECT_EQ(parse_json(log[0]["body"].get<std::string>()), c.want_body);
    EXPECT_EQ(log[1]["method"], "GET");
    EXPECT_EQ(log[1]["path"], "/v1/projects/demo/apps/app_web");
  }
}

TEST_F(Deploy, EndingsOtherThanRunning) {
  const std::string announced = "→ deploying web v1 …\n";
  const struct {
    const char* name;
    std::string app;
    std::vector<std::string> args;
    JsonValue fault; // null: the simulator answers as usual
    int want_status;
    std::string want_out;
    std::string want_err;
    std::size_t want_gets;
  } cases[] = {
      {"failed rollout",
       "broken",
       {"--json", "app", "deploy"},
       nullptr,
       6,
       R"({"data":{"app":"broken","phase":"deploying","version":1},"event":"app.deploy"})"
       "\n"
       R"({"data":{"message":"crash loop","phase":"Failed","replicasReady":0},"event":"app.deploy"})"
       "\n",
       R"({"command":"app.deploy","error":{"code":"deploy_failed","message":"crash loop"},"ok":false})"
       "\n",
       1},
      {"failed without a message",
       "web",
       {"app", "deploy"},
       {{"method", "GET"},
        {"path", "^/v1/projects/demo/apps/app_web$"},
        {"status", 200},
        {"body", {{"status", {{"phase", "Failed"}}}}}},
       6,
       announced + "  Failed (0 ready)\n",
       "error: deploy failed\n",
       1},
      {"failed with an empty message",
       "web",
       {"app", "deploy"},
       {{"method", "GET"},
        {"path", "^/v1/projects/demo/apps/app_web$"},
        {"status", 200},
        {"body", {{"status", {{"phase", "Failed"}, {"message", ""}}}}}},
       6,
       announced + "  Failed (0 ready)\n",
       "error: \n",
       1},
      {"running without a url",
       "web",
       {"--json", "app", "deploy"},
       {{"method", "GET"},
        {"path", "^/v1/projects/demo/apps/app_web$"},
        {"status", 200},
        {"body", {{"status", {{"phase", "Running"}}}}}},
       0,
       R"({"data":{"app":"web","phase":"deploying","version":1},"event":"app.deploy"})"
       "\n"
       R"({"data":{"message":"","phase":"Running","replicasReady":0},"event":"app.deploy"})"
       "\n"
       R"({"command":"app.deploy","data":{"app":"web","id":"app_web","phase":"Running","url":null,"version":1},"ok":true})"
       "\n",
       "",
       1},
      // The faulted reply leaves the simulator's state alone: the seeded app answers the wait.
      {"reply without a version",
       "old",
       {"app", "deploy"},
       {{"method", "POST"},
        {"path", "^/v1/projects/demo/apps$"},
        {"status", 200},
        {"body", {{"metadata", {{"id", "app_old"}}}}}},
       0,
       "→ deploying old v0 …\n  Running (1 ready)\n✓ old is Running. URL: "
       "http://old.demo.localhost\n",
       "",
       1},
      {"deadline passes",
       "stuck",
       {"app", "deploy", "--timeout", "1"},
       nullptr,
       7,
       "→ deploying stuck v1 …\n  Deploying (0 ready)\n",
       "error: app did not converge (last phase: Deploying)\n",
       2},
      {"detached, human",
       "stuck",
       {"app", "deploy", "--detach"},
       nullptr,
       0,
       "→ deploying stuck v1 …\n",
       "",
       0},
      {"detached, json",
       "stuck",
       {"--json", "app", "deploy", "--detach"},
       nullptr,
       0,
       R"({"data":{"app":"stuck","phase":"deploying","version":1},"event":"app.deploy"})"
       "\n"
       R"({"command":"app.deploy","data":{"app":"stuck","detached":true,"id":"app_stuck","version":1},"ok":true})"
       "\n",
       "",
       0},
      {"reply id is not a string",
       "web",
       {"app", "deploy"},
       {{"method", "POST"},
        {"path", "^/v1/projects/demo/apps$"},
        {"status", 201},
        {"body", {{"metadata", {{"id", 5}}, {"status", {{"currentVersion", 1}}}}}}},
       1,
       "",
       "error: deploy response missing id\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimProcess sim(seed());
    if (!c.fault.is_null()) {
      sim.add_fault(c.fault);
    }
    write_manifest(simple_manifest(c.app));
    const RunResult run = kelto(sim, c.args);
    EXPECT_EQ(run.status, c.want_status);
    EXPECT_EQ(run.out, c.want_out);
    EXPECT_EQ(run.err, c.want_err);
    EXPECT_EQ(requests_of(sim, "POST").size(), 1U);
    EXPECT_EQ(requests_of(sim, "GET").size(), c.want_gets);
  }
}

// A poll is never cut short by the deadline: the one that ends past it still decides the wait,
// whether it shows the app settled or fails in its own way.
TEST_F(Deploy, APollEndingPastTheDeadlineDecidesTheWait) {
  const struct {
    const char* name;
    bool drop;
    int want_status;
    std::string want_out;
    std::string want_err_prefix;
  } cases[] = {
      {"settles", false, 0,
       "→ deploying web v1 …\n  Running (1 ready)\n✓ web is Running. URL: "
       "http://web.demo.localhost\n",
       ""},
      {"fails", true, 8, "→ deploying web v1 …\n", "error: request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimProcess sim(seed());
    sim.add_slow_get("^/v1/projects/demo/apps/app_web$", 3'000, c.drop);
    write_manifest(simple_manifest("web"));
    const RunResult run = kelto(sim, {"app", "deploy", "--timeout", "2s"});
    EXPECT_EQ(run.status, c.want_status) << run.err;
    EXPECT_EQ(run.out, c.want_out);
    EXPECT_TRUE(run.err.starts_with(c.want_err_prefix)) << run.err;
  }
}

TEST_F(Deploy, RefusalsBeforeAnyRequest) {
  const struct {
    const char* name;
    std::optional<std::string> manifest; // none: no app.toml
    int want_status;
    std::string want_err_prefix;
  } cases[] = {
      {"no app.toml", std::nullopt, 4,
       "error: no app.toml in the current directory (run `kelto app init`)\n"},
      {"invalid app.toml", "app = [\n", 2, "error: invalid app.toml: "},
      {"no image", "app = \"web\"\n", 2,
       "error: no image — set [deploy].image in app.toml or pass --image\n"},
  };
  const SimProcess sim(seed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(user_.work() / "app.toml");
    if (c.manifest) {
      write_manifest(*c.manifest);
    }
    const RunResult run = kelto(sim, {"app", "deploy"});
    EXPECT_EQ(run.status, c.want_status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.want_err_prefix, 0), 0U) << run.err;
  }
  EXPECT_EQ(sim.requests().size(), 0U);
}

// The manifest `app init` writes for `app` of `kind`, with `port` and `image`.
AppToml init_manifest(const std::string& app, const std::string& kind,
                      std::optional<std::int64_t> port, std::optional<std::string> image) {
  AppToml manifest;
  manifest.app = app;
  manifest.kind = kind;
  manifest.deploy.image = std::move(image);
  manifest.http.port = port;
  manifest.scale.replicas = 1;
  return manifest;
}

TEST(Init, WritesAFreshManifestOnlyWhereNoneExists) {
  enum class Existing { none, file, directory, dangling_link };
  const struct {
    const char* name;
    std::vector<std::string> args;
    Existing existing;
    int want_status;
    std::string want_out;
    std::optional<AppToml> want_manifest;
  } cases[] = {
      {"defaults: named after the directory",
       {"app", "init"},
       Existing::none,
       0,
       "✓ Wrote app.toml for app 'shop'.\n",
       init_manifest("shop", "web", 8080, std::nullopt)},
      {"web with a port, name and image",
       {"--json", "app", "init", "--name", " My App ", "--port", "3000", "--image", "img:1"},
       Existing::none,
       0,
       R"({"command":"app.init","data":{"app":" My App ","file":"app.toml","kind":"web"},"ok":true})"
       "\n",
       init_manifest(" My App ", "web", 3000, "img:1")},
      {"cron takes no port",
       {"app", "init", "--kind", "cron", "--port", "9000"},
       Existing::none,
       0,
       "✓ Wrote app.toml for app 'shop'.\n",
       init_manifest("shop", "cron", std::nullopt, std::nullopt)},
      {"file exists", {"app", "init"}, Existing::file, 5, "", std::nullopt},
      {"directory exists", {"app", "init"}, Existing::directory, 5, "", std::nullopt},
      // Writing through the link would create a file wherever it points.
      {"dangling link", {"app", "init"}, Existing::dangling_link, 5, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Session user;
    const TempDir parent;
    const auto dir = parent.path() / "shop";
    std::filesystem::create_directory(dir);
    if (c.existing == Existing::file) {
      write_file(dir / "app.toml", "keep me");
    } else if (c.existing == Existing::directory) {
      std::filesystem::create_directory(dir / "app.toml");
    } else if (c.existing == Existing::dangling_link) {
      std::filesystem::create_symlink(parent.path() / "elsewhere.toml", dir / "app.toml");
    }
    const RunResult run = user.run_in(dir, c.args);
    EXPECT_EQ(run.status, c.want_status) << run.err;
    EXPECT_EQ(run.out, c.want_out);
    if (c.want_manifest) {
      EXPECT_EQ(run.err, "");
      const auto written = load_app_toml_text(read_file(dir / "app.toml"));
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(*written, *c.want_manifest);
    } else {
      EXPECT_EQ(run.err, "error: app.toml already exists (edit it, or delete it to re-init)\n");
      if (c.existing == Existing::file) {
        EXPECT_EQ(read_file(dir / "app.toml"), "keep me");
      }
      EXPECT_FALSE(std::filesystem::exists(parent.path() / "elsewhere.toml"));
    }
  }
}

TEST_F(Deploy, LaunchInitsThenDeploys) {
  const SimProcess sim(seed());
  const RunResult run =
      kelto(sim, {"--json", "app", "launch", "--name", "api", "--image", "img:7"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      R"({"command":"app.launch","data":{"app":"api","file":"app.toml","kind":"web"},"ok":true})"
      "\n"
      R"({"data":{"app":"api","phase":"deploying","version":1},"event":"app.launch"})"
      "\n"
      R"({"data":{"message":"","phase":"Running","replicasReady":1},"event":"app.launch"})"
      "\n"
      R"({"command":"app.launch","data":{"app":"api","id":"app_api","phase":"Running",)"
      R"("url":"http://api.demo.localhost","version":1},"ok":true})"
      "\n");
  const auto posts = sent(sim, "POST", "/v1/projects/demo/apps");
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0]["spec"]["image"], "img:7");
  EXPECT_EQ(posts[0]["spec"]["httpPort"], 8080);

  // A second launch finds the manifest the first one wrote and asks the platform nothing.
  const std::size_t before = sim.requests().size();
  const RunResult again = kelto(sim, {"app", "launch", "--image", "img:8"});
  EXPECT_EQ(again.status, 5);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: app.toml already exists (edit it, or delete it to re-init)\n");
  EXPECT_EQ(sim.requests().size(), before);
}

TEST(Sizes, AnsweredWithoutCredentialsOrNetwork) {
  const struct {
    bool json;
    std::string want_out;
  } cases[] = {
      {false, "App sizes\n"
              "SIZE        VCPU   MEMORY\n"
              "nano-1      100m    128Mi\n"
              "small-1     250m    256Mi\n"
              "small-2     500m    512Mi\n"
              "medium-1   1000m   1024Mi\n"
              "medium-2   2000m   2048Mi\n"
              "large-1    4000m   4096Mi\n"
              "\n"},
      {true, R"({"command":"app.sizes","data":[{"cpuMillis":100,"memoryMb":128,"name":"nano-1"},)"
             R"({"cpuMillis":250,"memoryMb":256,"name":"small-1"},)"
             R"({"cpuMillis":500,"memoryMb":512,"name":"small-2"},)"
             R"({"cpuMillis":1000,"memoryMb":1024,"name":"medium-1"},)"
             R"({"cpuMillis":2000,"memoryMb":2048,"name":"medium-2"},)"
             R"({"cpuMillis":4000,"memoryMb":4096,"name":"large-1"}],"ok":true})"
             "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Session user;
    user.env["KELTO_API"] = "http://127.0.0.1:1"; // nothing listens there
    std::vector<std::string> args = {"app", "sizes"};
    if (c.json) {
      args.insert(args.begin(), "--json");
    }
    const RunResult run = user.run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.want_out);
    EXPECT_EQ(run.err, "");
  }
}

} // namespace
} // namespace kelto::test
