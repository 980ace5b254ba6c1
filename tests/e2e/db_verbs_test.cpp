// Managed databases through the real binary against the simulator: orders, endpoints, the wait for
// an address, the credential secret, failover and destroy. The wait's deadline is also driven on a
// simulated clock in-process, so only one test spends the real three minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "entry/handlers.hpp"
#include "sim_fixture.hpp"
#include "stepped_clock.hpp"

namespace kelto::test {
namespace {

JsonValue seed() {
  return base_seed(R"({
    "projects": [{"id": "empty", "spec": {"name": "Empty", "org": "org_acme"}}],
    "networks": [
      {"id": "net_default", "project": "demo", "spec": {"name": "default", "default": true}},
      {"id": "net_back", "project": "demo", "spec": {"name": "backend"}}],
    "secrets": [
      {"id": "sec_old", "project": "demo", "spec": {"name": "svc-old"},
       "data": {"uri": "postgres://old:pw@10.1.0.1/old"}},
      {"id": "sec_bare", "project": "demo", "spec": {"name": "svc-bare"}, "data": {}}],
    "db": {
      "catalog": [{"id": "off_pg", "spec": {"name": "postgres"}},
                  {"id": "off_kv", "spec": {"name": "valkey"}}],
      "instances": [
        {"id": "svc_old", "project": "demo", "spec": {"name": "old", "offering": "off_pg"},
         "status": {"phase": "Ready"}},
        {"id": "svc_bare", "project": "demo", "spec": {"name": "bare"},
         "status": {"phase": "Ready"}},
        {"id": "svc_odd", "project": "demo", "spec": {}, "status": {"phase": 3}}],
      "endpoints": [
        {"id": "ep_a", "project": "demo", "spec": {"instance": "svc_old", "network": "net_back"},
         "status": {"vip": "10.1.0.1"}},
        {"id": "ep_b", "project": "demo", "spec": {"instance": "svc_old", "network": "net_default"},
         "status": {"vip": "10.1.0.2"}},
        {"id": "ep_c", "project": "demo", "spec": {"instance": "svc_bare", "network": "net_back"},
         "status": {"vip": 7}},
        {"id": "ep_d", "project": "demo", "spec": {"instance": "svc_bare", "network": "net_default"},
         "status": {"vip": "10.1.0.9"}}],
      "simulate": {
        "fast": {"pending_polls": 0},
        "broken": {"outcome": "fail", "message": "disk quota exceeded", "pending_polls": 0},
        "stuck": {"outcome": "no_address", "pending_polls": 0}}}
  })");
}

const std::string k_instances = "/v1/projects/demo/service-instances";

class DbVerbs : public SimFixture {
protected:
  DbVerbs() : SimFixture(seed()) {}

  RunResult kelto_in_demo(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", "demo"});
    return kelto(args);
  }
};

TEST_F(DbVerbs, CreateOrdersWiresWaitsAndRevealsInThatOrder) {
  const RunResult run = kelto_in_demo({"db", "create", "fast", "--plan", "small",
                                       "--security-group", "sg-b", "--security-group", "sg-a"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "✓ Ordered fast (postgres/small).\n"
                     "✓ Wiring private endpoint into your network…\n"
                     "✓ fast is ready at 10.96.0.2.\n"
                     "  DATABASE_URL = postgres://fast:pw-svc_fast@10.96.0.2/fast\n"
                     "  reference it in an app:  kelto db attach fast\n");
  const std::string endpoints = k_instances + "/svc_fast/endpoints";
  EXPECT_EQ(journal(sim),
            (std::vector<std::string>{
                "GET /v1/projects/demo/service-catalog", "GET " + k_instances,
                "POST " + k_instances, "GET /v1/projects/demo/networks", "GET " + endpoints,
                "POST " + endpoints, "GET " + k_instances + "/svc_fast", "GET " + endpoints,
                "GET /v1/projects/demo/secrets", "POST /v1/projects/demo/secrets/sec_1/reveal"}));
  EXPECT_EQ(
      sent(sim, "POST", k_instances).at(0),
      JsonValue::parse(R"({"spec": {"name": "fast", "offering": "off_pg", "plan": "small"}})"));
  EXPECT_EQ(sent(sim, "POST", endpoints).at(0),
            JsonValue::parse(
                R"({"spec": {"network": "net_default", "securityGroups": ["sg-b", "sg-a"]}})"));
}

TEST_F(DbVerbs, CreateInJsonModeWaitsThroughPollsAndPrintsOnlyTheResult) {
  // Without simulate settings the first poll answers Provisioning, so the wait sleeps once.
  const RunResult run = kelto_in_demo({"--json", "db", "create", "slowpoke", "--offering", "valkey",
                                       "--topology", "replica", "--network", "backend"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"command\":\"db.create\",\"data\":{\"instance\":\"svc_slowpoke\","
                     "\"name\":\"slowpoke\",\"phase\":\"Ready\",\"secret\":\"svc-slowpoke\","
                     "\"uri\":\"valkey://slowpoke:pw-svc_slowpoke@10.96.0.2/slowpoke\","
                     "\"vip\":\"10.96.0.2\"},\"ok\":true}\n");
  EXPECT_EQ(sent(sim, "GET", k_instances + "/svc_slowpoke").size(), 2U);
  EXPECT_EQ(sent(sim, "POST", k_instances).at(0)["spec"],
            JsonValue::parse(R"({"name": "slowpoke", "offering": "off_kv", "plan": "dev",
                                 "params": {"topology": "replica"}})"));
  EXPECT_EQ(sent(sim, "POST", k_instances + "/svc_slowpoke/endpoints").at(0),
            JsonValue::parse(R"({"spec": {"network": "net_back"}})"));
}

TEST_F(DbVerbs, CreatePicksUpAnExistingDatabase) {
  struct Case {
    std::string network;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"default", "• old is already reachable in network net_back; leaving it there.\n"},
      {"backend", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    const RunResult run =
        kelto_in_demo({"db", "create", "old", "--plan", "big", "--network", c.network});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "✓ Ordered old (postgres/big).\n" + c.note +
                           "✓ old is ready at 10.1.0.1.\n"
                           "  DATABASE_URL = postgres://old:pw@10.1.0.1/old\n"
                           "  reference it in an app:  kelto db attach old\n");
  }
  EXPECT_TRUE(sent(sim, "POST", k_instances).empty());
  EXPECT_TRUE(sent(sim, "POST", k_instances + "/svc_old/endpoints").empty());

  // Ready without a credential URI yet: the address alone, and an empty `uri`.
  sim.add_fault({{"path", "/reveal$"}, {"status", 200}, {"body", {{"data", {{"uri", 1}}}}}});
  const RunResult bare = kelto_in_demo({"db", "create", "old"});
  EXPECT_EQ(bare.out, "✓ Ordered old (postgres/dev).\n"
                      "• old is already reachable in network net_back; leaving it there.\n"
                      "✓ old is ready at 10.1.0.1.\n");
}

TEST_F(DbVerbs, CreateWiresAnEndpointWhenTheExistingOneNamesNoNetwork) {
  sim.add_fault({{"path", "^" + k_instances + "/svc_old/endpoints$"},
                 {"method", "GET"},
                 {"status", 200},
                 {"body", JsonValue::parse(R"([{"spec": {"network": 5}}])")}});
  const RunResult run = kelto_in_demo({"--json", "db", "create", "old", "--detach"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"command\":\"db.create\",\"data\":{\"detached\":true,\"instance\":"
                     "\"svc_old\",\"name\":\"old\"},\"ok\":true}\n");
  EXPECT_EQ(sent(sim, "POST", k_instances + "/svc_old/endpoints").size(), 1U);
  // Detached: nothing is polled.
  EXPECT_TRUE(sent(sim, "GET", k_instances + "/svc_old").empty());
}

TEST_F(DbVerbs, CreateRefusesAReplicaThatCannotKeepItsData) {
  const std::string message =
      "--topology replica needs a persistence mode: a restarted non-persistent primary comes back "
      "empty and its replica resyncs the void over the last surviving copy. Use --topology "
      "single for a pure cache, or give the pair a persistence mode.";
  ASSERT_EQ(message.size(), 236U);
  const RunResult human =
      kelto_in_demo({"db", "create", "kv", "--topology", "replica", "--persistence", "none"});
  EXPECT_EQ(human.status, 2);
  EXPECT_EQ(human.err, "error: " + message + "\n");
  const RunResult json = kelto_in_demo(
      {"--json", "db", "create", "kv", "--topology", "replica", "--persistence", "none"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(parse_json(json.err).value_or(JsonValue())["error"]["message"], message);
  EXPECT_TRUE(journal(sim).empty());

  const RunResult single = kelto_in_demo(
      {"db", "create", "fast", "--topology", "single", "--persistence", "none", "--detach"});
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(sent(sim, "POST", k_instances).at(0)["spec"]["params"],
            JsonValue::parse(R"({"topology": "single", "persistence": {"mode": "none"}})"));
}

TEST_F(DbVerbs, CreateFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    JsonValue fault; // null: none
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"an offering not in the catalog",
       {"db", "create", "x", "--offering", "mysql"},
       nullptr,
       4,
       "error: no offering 'mysql' in the catalog — ask an operator to publish one\n"},
      {"a catalog that is no array",
       {"db", "create", "x"},
       {{"path", "service-catalog$"}, {"status", 200}, {"body", {{"postgres", "off_pg"}}}},
       4,
       "error: no offering 'postgres' in the catalog — ask an operator to publish one\n"},
      {"provisioning fails",
       {"db", "create", "broken"},
       nullptr,
       1,
       "error: provisioning failed: disk quota exceeded\n"},
      {"provisioning fails without a message",
       {"db", "create", "old"},
       {{"path", "^" + k_instances + "/svc_old$"},
        {"status", 200},
        {"body", {{"status", {{"phase", "Failed"}, {"status_message", 42}}}}}},
       1,
       "error: provisioning failed: unknown\n"},
      {"an unknown network",
       {"db", "create", "x", "--network", "nowhere"},
       nullptr,
       4,
       "error: network 'nowhere' not found in demo\n"},
      {"a poll that fails",
       {"db", "create", "old"},
       {{"path", "^" + k_instances + "/svc_old$"},
        {"status", 503},
        {"body", {{"detail", "try later"}}}},
       1,
       "error: try later\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) {
      sim.add_fault(c.fault);
    }
    const RunResult run = kelto_in_demo(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }

  const RunResult json = kelto_in_demo({"--json", "db", "create", "broken"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(parse_json(json.err).value_or(JsonValue())["error"]["code"], "failure");
}

TEST_F(DbVerbs, ListShowsEachDatabaseWithItsFirstAddress) {
  for (const auto& args : {std::vector<std::string>{"db"}, {"db", "list"}}) {
    const RunResult run = kelto_in_demo(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Databases in Acme / demo\n"
                       "NAME   PHASE   ENDPOINT\n"
                       "old    Ready   10.1.0.1\n"
                       "bare   Ready   -\n"
                       "?      ?       -\n");
  }
  const RunResult json = kelto_in_demo({"--json", "db"});
  const JsonValue data = parse_json(json.out).value_or(JsonValue())["data"];
  ASSERT_EQ(data.size(), 3U);
  EXPECT_EQ(data[0]["metadata"]["id"], "svc_old");

  EXPECT_EQ(kelto({"--project", "empty", "db"}).out,
            "Databases in Acme / Empty (empty)\n"
            "No databases in this project. Try `kelto db create`.\n");
  sim.add_fault({{"path", "service-instances$"}, {"status", 200}, {"body", {{"items", 1}}}});
  EXPECT_EQ(kelto_in_demo({"db"}).out,
            "Databases in Acme / demo\nNo databases in this project. Try `kelto db create`.\n");
}

TEST_F(DbVerbs, UriAndAttachNeedTheCredentialSecret) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"db", "uri", "old"}, 0, "postgres://old:pw@10.1.0.1/old\n", ""},
      {{"db", "uri", "bare"}, 0, "\n", ""},
      {{"db", "uri", "nosuch"}, 4, "", "error: credential secret for 'nosuch' not ready yet\n"},
      {{"db", "attach", "old"},
       0,
       "Reference the database from an app via secretKeyRef:\n"
       "  env:  DATABASE_URL  ←  secret 'svc-old' key 'uri'\n"
       "  app secrets:  kelto app secrets set DATABASE_URL=\"$(kelto db uri old)\"\n",
       ""},
      {{"db", "attach", "nosuch"}, 4, "", "error: credential secret for 'nosuch' not ready yet\n"},
      {{"--json", "db", "uri", "old"},
       0,
       "{\"command\":\"db.uri\",\"data\":{\"name\":\"old\",\"uri\":"
       "\"postgres://old:pw@10.1.0.1/old\"},\"ok\":true}\n",
       ""},
      {{"--json", "db", "attach", "old"},
       0,
       "{\"command\":\"db.attach\",\"data\":{\"env\":\"DATABASE_URL\",\"key\":\"uri\","
       "\"name\":\"old\",\"secret\":\"svc-old\"},\"ok\":true}\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_compact(c.args));
    const RunResult run = kelto_in_demo(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // Attach only looks: no write of any kind reached the platform.
  for (const std::string& line : journal(sim)) {
    EXPECT_TRUE(line.starts_with("GET ") || line.ends_with("/reveal")) << line;
  }
}

// The advice `attach` prints, pasted into a shell in an app's directory, gives the app the URI as
// a secret and rolls it out.
TEST_F(DbVerbs, AttachAdviceWorksWhenPasted) {
  user.write("app.toml", "app = \"web\"\nproject = \"demo\"\n[deploy]\nimage = \"img:1\"\n");
  const RunResult attach = kelto({"db", "attach", "old"});
  ASSERT_EQ(attach.status, 0) << attach.err;
  const std::string prefix = "  app secrets:  ";
  const std::size_t at = attach.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << attach.out;
  const std::string line = attach.out.substr(at + prefix.size());

  // The pasted line finds the binary by its name, as a user's shell does.
  const std::filesystem::path bin = user.home() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(kelto_bin(), bin / "kelto");
  user.env["PATH"] = bin.string() + ":" + user.env.at("PATH");
  const RunResult pasted = user.run_program({"/bin/sh", "-c", line});
  EXPECT_EQ(pasted.status, 0) << pasted.err;
  const auto written = sent(sim, "POST", "/v1/projects/demo/secrets");
  ASSERT_EQ(written.size(), 1U);
  EXPECT_EQ(written[0]["spec"],
            JsonValue({{"data", {{"DATABASE_URL", "postgres://old:pw@10.1.0.1/old"}}},
                       {"name", "app-web"}}));
  EXPECT_EQ(sent(sim, "POST", "/v1/projects/demo/apps").size(), 1U);
}

TEST_F(DbVerbs, FailoverSwitchesAndReportsTheGracePeriod) {
  struct Case {
    std::vector<std::string> args;
    JsonValue want_params;
    std::string out;
  };
  const std::string promote = "  It promotes only when the replica also reports its link down; "
                              "the unreplicated tail is discarded.\n";
  const std::vector<Case> cases = {
      {{" ON ", "--after", "30"},
       {{"autoFailover", true}, {"autoFailoverGraceSeconds", 30}},
       "✓ old: the platform promotes the replica after 30 s of an unreachable primary.\n" +
           promote},
      {{"enabled"},
       {{"autoFailover", true}, {"autoFailoverGraceSeconds", nullptr}},
       "✓ old: the platform promotes the replica after the provider's default of an unreachable "
       "primary.\n" +
           promote},
      {{"No"},
       {{"autoFailover", false}, {"autoFailoverGraceSeconds", nullptr}},
       "✓ old: automatic failover off — nothing moves the write address until you promote the "
       "replica yourself.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"db", "failover", "old"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = kelto_in_demo(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(sent(sim, "PATCH", k_instances + "/svc_old").back(),
              JsonValue({{"spec", {{"params", c.want_params}}}}));
  }
  const RunResult json =
      kelto_in_demo({"--json", "db", "failover", "svc_old", "on", "--after", "5"});
  EXPECT_EQ(json.out, "{\"command\":\"db.failover\",\"data\":{\"autoFailover\":true,\"name\":"
                      "\"svc_old\",\"params\":{\"autoFailover\":true,"
                      "\"autoFailoverGraceSeconds\":5}},\"ok\":true}\n");
}

TEST_F(DbVerbs, FailoverRefusalsComeBeforeAnyDatabaseRequest) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"db", "failover", "old", "1"}, 2, "error: expected `on` or `off`, got '1'\n"},
      {{"db", "failover", "old", "maybe"}, 2, "error: expected `on` or `off`, got 'maybe'\n"},
      {{"db", "failover", "old", "off", "--after", "5"},
       2,
       "error: --after only means something with `on`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_compact(c.args));
    const RunResult run = kelto_in_demo(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(journal(sim).empty());

  const RunResult missing = kelto_in_demo({"db", "failover", "zzz", "on"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.err, "error: no database 'zzz'\n");
  EXPECT_TRUE(sent(sim, "PATCH", k_instances + "/zzz").empty());
}

TEST_F(DbVerbs, DestroyNeverAsksAndNeedsYes) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "human");
    std::vector<std::string> args = {"db", "destroy", "old"};
    if (json) {
      args.insert(args.begin(), "--json");
    }
    const RunResult run = kelto_in_demo(args);
    EXPECT_EQ(run.status, 2);
    if (json) {
      EXPECT_EQ(run.out, "");
      const JsonValue envelope = parse_json(run.err).value_or(JsonValue());
      EXPECT_EQ(envelope["error"]["code"], "usage");
      EXPECT_EQ(envelope["error"]["message"], "refusing to destroy 'old' without --yes");
    } else {
      EXPECT_EQ(run.err, "error: refusing to destroy 'old' without --yes\n");
    }
  }
  EXPECT_TRUE(journal(sim).empty());

  const RunResult done = kelto_in_demo({"db", "destroy", "old", "--yes"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "✓ Destroyed old.\n");
  EXPECT_EQ(sent(sim, "DELETE", k_instances + "/svc_old").size(), 1U);
  EXPECT_EQ(kelto_in_demo({"db", "uri", "old"}).status, 4);

  const RunResult again = kelto_in_demo({"--json", "db", "destroy", "old", "--yes"});
  EXPECT_EQ(again.status, 4);
  EXPECT_EQ(parse_json(again.err).value_or(JsonValue())["error"]["message"], "no database 'old'");
}

// The project and the session come before a verb's own checks: a user without either hears about
// that first, not about an option they will still have to fix afterwards.
TEST_F(DbVerbs, ProjectAndSessionComeBeforeTheVerbsOwnChecks) {
  const std::vector<std::vector<std::string>> verbs = {
      {"db", "destroy", "old"},
      {"db", "failover", "old", "maybe"},
      {"db", "failover", "old", "off", "--after", "5"},
      {"db", "create", "kv", "--topology", "replica", "--persistence", "none"},
  };
  Session signed_out(sim);
  signed_out.env.erase("KELTO_API_TOKEN");
  for (const auto& verb : verbs) {
    SCOPED_TRACE(dump_compact(verb));
    const RunResult no_project = kelto(verb);
    EXPECT_EQ(no_project.status, 2);
    EXPECT_EQ(no_project.err, "error: no project — pass --project, set it in app.toml, or `kelto "
                              "projects use <p>`\n");
    std::vector<std::string> in_demo = {"--project", "demo"};
    in_demo.insert(in_demo.end(), verb.begin(), verb.end());
    const RunResult no_session = signed_out.run(in_demo);
    EXPECT_EQ(no_session.status, 3);
    EXPECT_EQ(no_session.err,
              "error: not logged in — run `kelto auth login` or set KELTO_API_TOKEN\n");
  }
  EXPECT_TRUE(journal(sim).empty());
}

// The wait on a simulated clock: an instance that is Ready but never gets an address keeps it
// polling every two seconds until the three minutes are over.
TEST_F(DbVerbs, TheWaitEndsAtItsDeadlineOnTheRunClock) {
  isolate_client_environment(user.home());
  ::setenv("KELTO_API", sim.base_url().c_str(), 1);
  ::setenv("KELTO_API_TOKEN", "tok-1", 1);

  using namespace std::chrono;
  SteppedClock time;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  RunContext run(GlobalOptions{.project = "demo"},
                 OutputContext{.command = "db.create", .streams = {stdin, out, out}}, time.clock());
  const Status got = handle(run, DbCreate{.name = "stuck"});
  std::fclose(out);

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::timeout);
  EXPECT_EQ(got.error().message, "timed out waiting for stuck (phase Ready)");
  // Never given up before the deadline, and at most one pause after it.
  EXPECT_GE(time.now - steady_clock::time_point{}, seconds(180));
  EXPECT_LE(time.now - steady_clock::time_point{}, seconds(182));
  for (const milliseconds pause : time.pauses) {
    EXPECT_EQ(pause, seconds(2));
  }
  EXPECT_EQ(sent(sim, "GET", k_instances + "/svc_stuck").size(), time.pauses.size() + 1);
}

// Runs the real three-minute wait once through the binary (ctest gives this test its own
// time-out and runs it beside the others).
TEST_F(DbVerbs, SlowDeadlineThroughTheBinaryExitsWithTimeout) {
  user.timeout = std::chrono::seconds(240);
  const auto started = std::chrono::steady_clock::now();
  const RunResult run = kelto({"--project", "demo", "db", "create", "stuck"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.err, "error: timed out waiting for stuck (phase Ready)\n");
  EXPECT_GE(elapsed, std::chrono::seconds(180));
}

} // namespace
} // namespace kelto::test
