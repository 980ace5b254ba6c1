// The simulator itself: the answers the other end-to-end tests rely on.
#include <algorithm>
#include <fstream>
#include <regex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "markdown_code.hpp"
#include "process.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

// The token call sends by default; the first test expects /v1/me to answer with it, so the base
// seed accepts it.
constexpr const char* k_token = "tok-1";

// The convergence settings make every new rollout take one Pending poll and two Deploying polls;
// app_broken's own zero-poll settings make its next rollout fail at once with "crash loop".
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

// status is -1 when no HTTP answer arrived at all; body is null when the answer was empty or not
// JSON.
struct Answer {
  int status = 0;
  JsonValue body;
};

// One request to the simulator with the bearer token `token` (none when empty).
Answer call(const SimProcess& sim, const std::string& method, const std::string& path,
            const std::string& body = "", const std::string& token = k_token) {
  // A new client for each call, so no connection carries over from one request to the next.
  httplib::Client client("127.0.0.1", sim.port());
  httplib::Headers headers;
  if (!token.empty()) {
    headers.emplace("Authorization", "Bearer " + token);
  }
  // Any method name other than GET, DELETE or PATCH is sent as POST; only PATCH and POST carry the
  // body, typed as JSON.
  httplib::Result result = method == "GET"      ? client.Get(path, headers)
                           : method == "DELETE" ? client.Delete(path, headers)
                           : method == "PATCH"
                               ? client.Patch(path, headers, body, "application/json")
                               : client.Post(path, headers, body, "application/json");
  // No response object means the connection gave no answer, as with the drop fault in
  // LogsRequestsAndInjectsFaults.
  if (!result) {
    return Answer{-1, JsonValue()};
  }
  // value_or keeps comparisons on body working when the body does not parse.
  return Answer{result->status, parse_json(result->body).value_or(JsonValue())};
}

TEST(Sim, RefusesMissingOrWrongTokens) {
  SimProcess sim(seed());
  // An empty token sends no Authorization header at all, which gives 401; a wrong token gets a
  // detail naming it invalid.
  EXPECT_EQ(call(sim, "GET", "/v1/orgs", "", "").status, 401);
  EXPECT_EQ(call(sim, "GET", "/v1/orgs", "", "nope").body,
            JsonValue({{"detail", "invalid token"}}));
  EXPECT_EQ(call(sim, "GET", "/v1/me").body, JsonValue({{"email", "ada@acme.example"}}));

  // Refresh is asked for without a bearer token; the seed's rt-1 trades for tok-2, which is then
  // accepted, while an unknown refresh token gets 401.
  const Answer refreshed =
      call(sim, "POST", "/v1/auth/cli/refresh", R"({"refresh_token":"rt-1"})", "");
  EXPECT_EQ(refreshed.body, JsonValue({{"token", "tok-2"}}));
  EXPECT_EQ(call(sim, "GET", "/v1/orgs", "", "tok-2").status, 200);
  EXPECT_EQ(call(sim, "POST", "/v1/auth/cli/refresh", R"({"refresh_token":"x"})", "").status, 401);
  EXPECT_EQ(call(sim, "GET", "/v1/projects/nope").status, 404);
  // stop() reports the simulator's exit status, expected to be 0 after these requests.
  EXPECT_EQ(sim.stop(), 0);
}

TEST(Sim, AppConvergesOverPolls) {
  SimProcess sim(seed());
  // A name the project does not hold yet creates the app: 201 and version 1.
  const Answer created = call(sim, "POST", "/v1/projects/demo/apps",
                              R"({"spec":{"name":"web","image":"img:1","replicas":3}})");
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["metadata"]["id"];
  EXPECT_EQ(created.body["status"]["currentVersion"], 1);

  const std::string path = "/v1/projects/demo/apps/" + id;
  std::vector<std::pair<std::string, int>> seen;
  // With one pending and two deploying polls and 3 replicas, the five GETs trace Pending 0,
  // Deploying 1, Deploying 2, then Running 3 twice: each Deploying poll readies one more replica
  // and Running stays once reached.
  for (int poll = 0; poll < 5; ++poll) {
    const JsonValue status = call(sim, "GET", path).body["status"];
    seen.emplace_back(status["phase"], status["replicasReady"]);
  }
  const std::vector<std::pair<std::string, int>> want = {
      {"Pending", 0}, {"Deploying", 1}, {"Deploying", 2}, {"Running", 3}, {"Running", 3}};
  EXPECT_EQ(seen, want);
  // The URL is built from the app name and the project id.
  EXPECT_EQ(call(sim, "GET", path).body["status"]["url"], "http://web.demo.localhost");

  // The seed makes the next rollout of "broken" fail with its message.
  call(sim, "POST", "/v1/projects/demo/apps", R"({"spec":{"name":"broken","image":"img:2"}})");
  const JsonValue broken = call(sim, "GET", "/v1/projects/demo/apps/app_broken").body;
  // A default of "" turns a missing field into a mismatch instead of an exception.
  EXPECT_EQ(broken.value("/status/phase"_json_pointer, ""), "Failed");
  EXPECT_EQ(broken.value("/status/message"_json_pointer, ""), "crash loop");
}

TEST(Sim, UpdatesRollsBackAndDeletes) {
  SimProcess sim(seed());
  // The second POST with the same name is an update, so 200 rather than 201, and version 2.
  call(sim, "POST", "/v1/projects/demo/apps", R"({"spec":{"name":"web","image":"img:1"}})");
  const Answer updated =
      call(sim, "POST", "/v1/projects/demo/apps", R"({"spec":{"name":"web","image":"img:2"}})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body["status"]["currentVersion"], 2);
  const std::string app =
      "/v1/projects/demo/apps/" + updated.body["metadata"]["id"].get<std::string>();

  // A null toVersion restores the previous spec (img:1) as a new version 3 rather than rewinding
  // the number; a version that never existed gives 404.
  const Answer rolled = call(sim, "POST", app + "/rollback", R"({"spec":{"toVersion":null}})");
  EXPECT_EQ(rolled.body["status"]["currentVersion"], 3);
  EXPECT_EQ(rolled.body["spec"]["image"], "img:1");
  EXPECT_EQ(call(sim, "POST", app + "/rollback", R"({"spec":{"toVersion":9}})").status, 404);

  // The history lists newest first, so [0] is version 3 and [2] is the first deployment, marked
  // superseded once replaced; createdBy is the caller's email from /v1/me.
  const JsonValue history = call(sim, "GET", app + "/deployments").body;
  ASSERT_EQ(history.size(), 3U);
  EXPECT_EQ(history[0]["version"], 3);
  EXPECT_EQ(history[0]["createdBy"], "ada@acme.example");
  EXPECT_EQ(history[2]["outcome"], "superseded");

  // PATCH is partial: replicas change while the image of version 3 stays.
  const Answer scaled = call(sim, "PATCH", app, R"({"spec":{"replicas":4,"size":"small-2"}})");
  EXPECT_EQ(scaled.body["spec"]["replicas"], 4);
  EXPECT_EQ(scaled.body["spec"]["image"], "img:1");

  // Run names join the app name and a counter that starts at 1.
  const Answer run = call(sim, "POST", app + "/runs", R"({"spec":{"command":["migrate"]}})");
  EXPECT_EQ(run.body["name"], "web-run-1");
  EXPECT_EQ(call(sim, "GET", app + "/runs").body.size(), 1U);

  // DELETE answers 202, yet the very next GET already finds nothing.
  EXPECT_EQ(call(sim, "DELETE", app).status, 202);
  EXPECT_EQ(call(sim, "GET", app).status, 404);
}

TEST(Sim, LogsRequestsAndInjectsFaults) {
  SimProcess sim(seed());
  // Fault paths are regular expressions; the 503 fault matches /v1/orgs exactly, and each fault is
  // spent on the first request it matches.
  sim.add_fault(
      {{"method", "GET"}, {"path", "^/v1/orgs$"}, {"status", 503}, {"body", {{"detail", 7}}}});
  sim.add_fault({{"path", "^/v1/me"}, {"drop", true}});

  const Answer faulted = call(sim, "GET", "/v1/orgs");
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body, JsonValue({{"detail", 7}}));
  EXPECT_EQ(call(sim, "GET", "/v1/orgs").status, 200); // only the next request
  EXPECT_EQ(call(sim, "GET", "/v1/me").status, -1);
  // The query string keeps this request off the exact /v1/orgs pattern, and the log below shows
  // the path is recorded with it.
  EXPECT_EQ(call(sim, "GET", "/v1/orgs?page=2", "").status, 200);

  // All four requests are logged, the faulted and dropped ones included; header names appear in
  // lower case.
  const JsonValue log = sim.requests();
  ASSERT_EQ(log.size(), 4U);
  EXPECT_EQ(log[3]["method"], "GET");
  EXPECT_EQ(log[3]["path"], "/v1/orgs?page=2");
  EXPECT_EQ(log[3]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(log[3]["body"], "");
}

TEST(Sim, RefusesABadSeed) {
  // Each case names a file inside this directory, so absent.json never exists and "." is the
  // directory itself.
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
    // The binary is started directly; it must refuse the seed and exit before serving, and the
    // timeout bounds a run that would instead keep listening.
    const RunResult run = run_process(
        {.argv = {PLATFORM_SIM_BIN, "--seed", path}, .timeout = std::chrono::milliseconds(10'000)});
    EXPECT_EQ(run.status, 1);
    // The expected message is a runtime format string whose {} becomes the seed path, hence
    // fmt::runtime.
    EXPECT_EQ(run.err, "platform-sim: " + fmt::format(fmt::runtime(c.err), path) + "\n");
    EXPECT_TRUE(run.out.empty());
  }
}

// Two simulators on one port would split its connections between two separate platforms.
TEST(Sim, RefusesAPortInUse) {
  // The first simulator holds the port; the second must exit with 1 and leave the first still
  // answering.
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

TEST(Sim, HelpsAndNamesWhatItRefuses) {
  const std::string usage = "usage: platform-sim [--port N] [--seed FILE]\n";
  // --help wins over the other options given with it, prints to stdout and exits 0.
  const RunResult help = run_process(
      {.argv = {PLATFORM_SIM_BIN, "--port", "1", "--help"}, .timeout = std::chrono::seconds(10)});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(usage)) << help.out;
  for (const char* option : {"\n  --port N ", "\n  --seed FILE ", "\n  -h, --help "}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");

  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"--verbose"}, "unknown argument: --verbose"},
      {{"--seed", "s.json", "extra\x1b"}, "unknown argument: extra\\x1b"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "80x"}, "bad port: 80x"},
  };
  // Each refused command line exits 2 with the problem, the usage line and a pointer to --help,
  // all on stderr; a control character in an argument is shown escaped, as \x1b.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    std::vector<std::string> argv = {PLATFORM_SIM_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = run_process({.argv = argv, .timeout = std::chrono::seconds(10)});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "platform-sim: " + c.problem + "\n" + usage +
                           "(platform-sim --help explains the options)\n");
    EXPECT_EQ(run.out, "");
  }
}

// The statistics stand for a window, and the answer names it as the platform's does.
TEST(Sim, StatisticsAnswerTheirWindow) {
  // A seed holding only statistics; the answer's bounds come from the request.
  SimProcess sim(base_seed(R"({"logs": {"stats": {"buckets": [{"total": 1}], "total": 1}}})"));
  const std::string path = "/v1/logs/stats?scope=app&scopeId=demo&app=web&limit=60&since=100";
  // With until given, both bounds are echoed as sent.
  const Answer bounded = call(sim, "GET", path + "&until=200");
  EXPECT_EQ(bounded.status, 200);
  EXPECT_EQ(bounded.body["since"], 100);
  EXPECT_EQ(bounded.body["until"], 200);

  // Nanoseconds since the epoch, the unit the open window's until is compared in.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Without until the simulator fills in its current time, so the value must fall between the
  // clock read before and after the request.
  const std::int64_t before = now();
  const Answer open = call(sim, "GET", path);
  const std::int64_t after = now();
  EXPECT_EQ(open.body["since"], 100);
  ASSERT_TRUE(open.body["until"].is_number_integer()) << open.body;
  EXPECT_GE(open.body["until"].get<std::int64_t>(), before);
  EXPECT_LE(open.body["until"].get<std::int64_t>(), after);
  EXPECT_EQ(open.body["total"], 1);
}

// A seed may hold ids of the form the simulator hands out; a new resource never gets one of them,
// or a client would act on the seeded resource when it meant the new one.
TEST(Sim, NewIdsNeverTakeASeededOne) {
  // Seeded ids already use numbers 1 and 2 of several kinds; each new id takes a number above
  // every seeded one, e.g. sec_1 gives sec_2 and run_2 gives run_3.
  SimProcess sim(base_seed(R"({
    "networks": [{"id": "net_1", "project": "demo", "spec": {"name": "default"}}],
    "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"},
              "runs": [{"metadata": {"id": "run_2"}, "name": "web-run-2"}]}],
    "secrets": [{"id": "sec_1", "project": "demo", "spec": {"name": "old"}, "data": {}}],
    "domains": [{"id": "dom_1", "hostname": "old.example", "project": "demo", "app": "app_web"}],
    "db": {"instances": [{"id": "svc_pg", "project": "demo", "spec": {"name": "pg"}}],
           "endpoints": [{"id": "ep_1", "project": "demo",
                          "spec": {"instance": "svc_pg", "network": "net_1"}}]},
    "vms": [{"id": "vm_web_00000001", "project": "demo", "spec": {"name": "old"}}],
    "volumes": [{"id": "vol_0000000002", "project": "demo", "spec": {"name": "disk"}}]
  })"));
  const struct {
    const char* path;
    const char* body;
    const char* id_pointer;
    const char* id;
  } cases[] = {
      {"/v1/projects/demo/secrets", R"({"spec": {"name": "new", "data": {"K": "v"}}})",
       "/metadata/id", "sec_2"},
      {"/v1/projects/demo/apps/app_web/domains", R"({"spec": {"hostname": "new.example"}})", "/id",
       "dom_2"},
      {"/v1/projects/demo/apps/app_web/runs", R"({"spec": {"command": ["true"]}})", "/metadata/id",
       "run_3"},
      {"/v1/projects/demo/service-instances/svc_pg/endpoints", R"({"spec": {"network": "net_1"}})",
       "/metadata/id", "ep_2"},
      {"/v1/projects/demo/vms",
       R"({"spec": {"name": "web", "instanceType": "t1", "volumeId": "vol_0000000002"}})",
       "/metadata/id", "vm_web_00000003"},
      {"/v1/projects/demo/volumes", R"({"spec": {"name": "disk2"}})", "/metadata/id",
       "vol_0000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer created = call(sim, "POST", c.path, c.body);
    EXPECT_EQ(created.status, 201) << created.body;
    // The pointer differs per case because a domain answer holds its id at the top level, not
    // under metadata.
    EXPECT_EQ(str_at(created.body, c.id_pointer), std::string(c.id)) << created.body;
  }
}

TEST(Sim, DemoSeedLoads) {
  // The demo seed is loaded from its file and read with its own service account token.
  SimProcess sim(demo_seed_path());
  EXPECT_EQ(call(sim, "GET", "/v1/orgs/org_acme/projects", "", "kelto_sa_demo_0123456789")
                .body[0]["metadata"]["id"],
            "demo");
}

// The demo prints canned answers as they come: one out of the order its statement asks for shows
// a wrong table.
TEST(Sim, DemoSqlAnswersFollowTheirOrderBy) {
  SimProcess sim(demo_seed_path());
  std::ifstream file(demo_seed_path());
  // logs.sql maps each statement's text to its canned answer; statements not ending in an ORDER BY
  // clause are skipped below.
  const JsonValue statements = JsonValue::parse(file)["logs"]["sql"];
  ASSERT_FALSE(statements.empty());
  // Anchored at the end, so ORDER BY must be the statement's last clause; \w+ takes either a
  // column name or a position.
  const std::regex order_by(R"(ORDER BY (\w+)( DESC)?$)");
  for (const auto& [statement, canned] : statements.items()) {
    SCOPED_TRACE(statement);
    std::smatch match;
    if (!std::regex_search(statement, match, order_by)) {
      continue;
    }
    const Answer answer = call(sim, "POST", "/v1/logs/query",
                               JsonValue({{"sql", statement}}).dump(), "kelto_sa_demo_0123456789");
    ASSERT_EQ(answer.status, 200);
    // A column by its name, or by its place counted from 1 ("ORDER BY 2").
    std::string column = match[1].str();
    // A column given by place is looked up in the answer's columns, e.g. ORDER BY 2 over columns
    // [ts, level] sorts on level.
    if (std::all_of(column.begin(), column.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const std::size_t place = std::stoul(column);
      ASSERT_TRUE(place >= 1 && place <= answer.body["columns"].size()) << answer.body.dump();
      column = answer.body["columns"][place - 1].get<std::string>();
    }
    std::vector<JsonValue> keys;
    for (const JsonValue& row : answer.body["rows"]) {
      ASSERT_TRUE(row.contains(column)) << row.dump();
      keys.push_back(row[column]);
    }
    // For DESC the keys are checked sorted when read backwards, i.e. non-increasing; equal keys
    // pass either way.
    if (match[2].matched) {
      EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend())) << answer.body.dump();
    } else {
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << answer.body.dump();
    }
  }
}

// A newcomer tries the statements `app logs sql --help` and the agent skill show on the demo, each
// as written there: every one is answered, none refused as a statement the simulator lacks.
TEST(Sim, DemoAnswersEverySqlStatementTheHelpAndTheSkillShow) {
  SimProcess sim(demo_seed_path());
  Session user(sim, "kelto_sa_demo_0123456789");
  const RunResult help = user.run({"app", "logs", "sql", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const RunResult skill = user.run({"cli", "skill"});
  ASSERT_EQ(skill.status, 0) << skill.err;

  std::vector<std::string> statements;
  // The help shows its example inside double quotes, and exactly one such example is expected.
  const std::regex help_example(R"re(kelto app logs sql "([^"]+)")re");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), help_example);
       it != std::sregex_iterator(); ++it) {
    statements.push_back((*it)[1].str());
  }
  ASSERT_EQ(statements.size(), 1U) << help.out;
  // Skill commands are split like a shell would, so words[4] is the whole quoted statement.
  for (const std::string& line : shown_commands(skill.out)) {
    const std::vector<std::string> words = shell_words(line);
    if (words.size() > 4 && words[1] == "app" && words[2] == "logs" && words[3] == "sql") {
      statements.push_back(words[4]);
    }
  }
  // More than one statement means the skill added at least one to the help's.
  ASSERT_GT(statements.size(), 1U) << skill.out;

  for (const std::string& statement : statements) {
    SCOPED_TRACE(statement);
    const RunResult run =
        user.run({"--project", "demo", "-a", "hello", "app", "logs", "sql", statement});
    EXPECT_EQ(run.status, 0) << run.err;
    // A statement that ran prints its scan footer on stderr, which a refused statement would not.
    EXPECT_TRUE(run.err.starts_with("scanned ")) << run.err;
  }
}

} // namespace
} // namespace kelto::test
