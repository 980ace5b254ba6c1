// Every command family through the real binary against an API that misbehaves: a reply that never
// comes, a dropped connection, 500, 401, a 2xx body that is not JSON and one of the wrong shape.
// Each must end with its own exit kind and message, in time, and leave the user's files alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// A saved session that stays valid for the whole run, so no refresh rewrites credentials.json.
const std::string k_session_token = token_expiring_at(4102444800);

constexpr const char* k_manifest = "app = \"web\"\nproject = \"demo\"\n"
                                   "[deploy]\nimage = \"img:1\"\n[http]\nport = 8080\n";

constexpr const char* k_docker_config =
    "{\"auths\": {}, \"credHelpers\": {\"x.example\": \"y\"}}\n";

std::string credentials_text(const std::string& api_base) {
  return JsonValue{{"api_base", api_base},
                   {"account", "acct_ada"},
                   {"session_token", k_session_token},
                   {"refresh_token", "refresh-ada"}}
      .dump(2);
}

// What the release server publishes: a real program of this platform (echo) under a version newer
// than any real one, so a self-upgrade whose fault misses goes on to replace its executable.
constexpr const char* k_release_build = "/usr/bin/echo";

JsonValue seed() {
  JsonValue world = base_seed(R"({
    "networks": [{"id": "net_demo", "project": "demo", "spec": {"name": "default", "default": true}}],
    "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"}}],
    "secrets": [{"id": "sec_1", "project": "demo", "spec": {"name": "web"}, "data": {"A": "1"}}],
    "domains": [{"id": "dom_1", "project": "demo", "app": "app_web", "hostname": "web.example"}],
    "db": {"catalog": [{"id": "off_pg", "spec": {"name": "postgres"}}],
           "instances": [{"id": "svc_main", "project": "demo",
                          "spec": {"name": "main", "offering": "off_pg", "plan": "small"},
                          "status": {"phase": "Ready"}}]},
    "vms": [{"id": "vm_1", "project": "demo",
             "spec": {"name": "builder", "desiredState": "Running"},
             "status": {"phase": "Running"}}],
    "logs": {"rows": [{"id": "row-1", "project": "demo", "app": "web", "ago": 60,
                       "level": "info", "message": "hello"}]}
  })");
  world["tokens"][k_session_token] = JsonValue{{"email", "ada@acme.example"}};
  world["release"] = JsonValue{{"version", "99.0.0"}, {"build_file", k_release_build}};
  return world;
}

enum class Fault { hang, reset, server_error, unauthorized, not_json, wrong_shape };
constexpr Fault k_faults[] = {Fault::hang,         Fault::reset,    Fault::server_error,
                              Fault::unauthorized, Fault::not_json, Fault::wrong_shape};

constexpr const char* fault_name(Fault fault) {
  switch (fault) {
  case Fault::hang:
    return "hang";
  case Fault::reset:
    return "reset";
  case Fault::server_error:
    return "500";
  case Fault::unauthorized:
    return "401";
  case Fault::not_json:
    return "not-json";
  case Fault::wrong_shape:
    return "wrong-shape";
  }
  return "?";
}

// What a case must end with: the exit status, the envelope's code and the start of its message,
// where "{base}" stands for the simulator's address. Status 0 means the command succeeds (the
// failure is one it is documented to read as empty).
struct Outcome {
  int status = 0;
  std::string code;
  std::string message_prefix;
};

const Outcome k_network{8, "network", "request failed: "};
const Outcome k_server_error{1, "failure", "the platform broke"};
const Outcome k_unauthorized{3, "auth", "invalid token"};
const Outcome k_bad_response{1, "failure", "bad response: "};
const Outcome k_success{0, "", ""};

using Outcomes = std::map<Fault, Outcome>;

// `outcome` for every fault: for a request whose every failure is documented to end the same way.
Outcomes for_every_fault(const Outcome& outcome) {
  Outcomes outcomes;
  for (Fault fault : k_faults) {
    outcomes[fault] = outcome;
  }
  return outcomes;
}

// One command family: the command, the request the faults hit and the 2xx body of the wrong shape.
struct Family {
  std::string name;
  std::vector<std::string> args;
  std::string method;
  std::string path;
  JsonValue wrong_shape;
  // What the faults end with where that is not the usual reading of the fault; the wrong shape has
  // no usual reading and is always given (a list answer that is not an array reads as empty; a
  // log page that is not one is a bad response).
  Outcomes outcomes;
  // Whether the command talks to the API at all.
  bool sends = true;
  // Extra environment, "{base}" standing for the simulator's address.
  std::map<std::string, std::string> env;
  // Runs a copy of kelto from the case's own directory: for a command that replaces its own
  // executable, so a fault that misses cannot replace the binary under test.
  bool runs_copy = false;
};

const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {.name = "projects",
       .args = {"projects", "list"},
       .method = "GET",
       .path = "^/v1/orgs$",
       .wrong_shape = {{"items", 7}},
       .outcomes = {{Fault::wrong_shape, k_success}}},
      {.name = "app road",
       .args = {"app", "deploy", "--detach"},
       .method = "POST",
       .path = "^/v1/projects/demo/apps$",
       .wrong_shape = {{"metadata", {{"id", 5}}}},
       .outcomes = {{Fault::wrong_shape, {1, "failure", "deploy response missing id"}}}},
      {.name = "app verbs",
       .args = {"app", "status"},
       .method = "GET",
       .path = "^/v1/projects/demo/apps$",
       .wrong_shape = {{"items", "web"}},
       .outcomes = {{Fault::wrong_shape, {4, "not_found", "app 'web' not found in project demo"}}}},
      {.name = "secrets",
       .args = {"app", "secrets", "list"},
       .method = "GET",
       .path = "^/v1/projects/demo/secrets$",
       .wrong_shape = {{"items", 3}},
       .outcomes = {{Fault::wrong_shape, k_success}}},
      {.name = "domains",
       .args = {"app", "domains", "list"},
       .method = "GET",
       .path = "^/v1/projects/demo/apps/app_web/domains$",
       .wrong_shape = {{"items", {{{"hostname", 5}}}}},
       .outcomes = {{Fault::wrong_shape, k_success}}},
      {.name = "logs",
       .args = {"app", "logs", "--since", "1h"},
       .method = "GET",
       .path = "^/v1/logs\\?",
       .wrong_shape = {{"rows", "x"}},
       .outcomes = {{Fault::wrong_shape, k_bad_response}}},
      {.name = "vm",
       .args = {"vm", "list"},
       .method = "GET",
       .path = "^/v1/projects/demo/vms$",
       .wrong_shape = {{"items", 1}},
       .outcomes = {{Fault::wrong_shape, k_success}}},
      // The change follows a lookup on the same connection.
      {.name = "vm power",
       .args = {"vm", "stop", "builder", "--detach"},
       .method = "PATCH",
       .path = "^/v1/projects/demo/vms/vm_1$",
       .wrong_shape = JsonValue::array(),
       .outcomes = {{Fault::wrong_shape, k_success}}},
      {.name = "db",
       .args = {"db", "list"},
       .method = "GET",
       .path = "^/v1/projects/demo/service-instances$",
       .wrong_shape = {{"items", true}},
       .outcomes = {{Fault::wrong_shape, k_success}}},
      // The identity lookup only adds a label: its failures shorten the output.
      {.name = "auth whoami",
       .args = {"auth", "whoami"},
       .method = "GET",
       .path = "^/v1/me$",
       .wrong_shape = JsonValue::array(),
       .outcomes = for_every_fault(k_success)},
      {.name = "auth login with a key",
       .args = {"auth", "login"},
       .method = "",
       .path = ".",
       .wrong_shape = JsonValue::array(),
       .outcomes = for_every_fault(k_success),
       .sends = false},
      // The release server is no API: every failure of its version answer is a network one.
      {.name = "cli upgrade",
       .args = {"cli", "upgrade"},
       .method = "GET",
       .path = "^/cli/version$",
       .wrong_shape = {{"version", "99.0.0"}},
       .outcomes = {{Fault::hang, {8, "network", "could not reach {base}/cli/version: "}},
                    {Fault::reset, {8, "network", "could not reach {base}/cli/version: "}},
                    {Fault::server_error, {8, "network", "{base}/cli/version returned HTTP 500"}},
                    {Fault::unauthorized, {8, "network", "{base}/cli/version returned HTTP 401"}},
                    {Fault::not_json, {8, "network", "{base}/cli/version did not return a semver"}},
                    {Fault::wrong_shape,
                     {8, "network", "{base}/cli/version did not return a semver"}}},
       .env = {{"KELTO_CLI_BASE", "{base}/cli"}, {"KELTO_PKG_BASE", "{base}/pkg"}},
       .runs_copy = true},
  };
  return table;
}

// The fault as the simulator takes it, for `family`.
JsonValue fault_spec(const Family& family, Fault fault) {
  JsonValue spec{{"path", family.path}};
  if (!family.method.empty()) {
    spec["method"] = family.method;
  }
  switch (fault) {
  case Fault::hang:
    spec["delay_ms"] = 34'000;
    spec["status"] = 200;
    spec["body"] = JsonValue::array();
    break;
  case Fault::reset:
    // A request that changes something is sent once, so a single drop ends it. A GET that reused a
    // keep-alive connection is sent again on a new one (the drop looks like the server closing an
    // idle connection), so for a GET the server resets every attempt.
    spec["drop"] = true;
    spec["count"] = family.method == "GET" ? 0 : 1;
    break;
  case Fault::server_error:
    spec["status"] = 500;
    spec["body"] = JsonValue{{"detail", "the platform broke"}};
    break;
  case Fault::unauthorized:
    spec["status"] = 401;
    spec["body"] = JsonValue{{"detail", "invalid token"}};
    break;
  case Fault::not_json:
    spec["status"] = 200;
    spec["body"] = "<html>maintenance</html>";
    break;
  case Fault::wrong_shape:
    spec["status"] = 200;
    spec["body"] = family.wrong_shape;
    break;
  }
  return spec;
}

Outcome expected(const Family& family, Fault fault) {
  if (const auto it = family.outcomes.find(fault); it != family.outcomes.end()) {
    return it->second;
  }
  switch (fault) {
  case Fault::hang:
  case Fault::reset:
    return k_network;
  case Fault::server_error:
    return k_server_error;
  case Fault::unauthorized:
    return k_unauthorized;
  case Fault::not_json:
    return k_bad_response;
  case Fault::wrong_shape:
    ADD_FAILURE() << family.name << " states no outcome for a body of the wrong shape";
    return k_success;
  }
  return k_success;
}

// `text` with each "{base}" replaced by `base`.
std::string with_base(std::string text, const std::string& base) {
  for (std::size_t at = text.find("{base}"); at != std::string::npos;
       at = text.find("{base}", at + base.size())) {
    text.replace(at, 6, base);
  }
  return text;
}

// A copy of kelto in `dir`, written by `cp`: a file this process is writing is inherited, still
// open, by a child that another case's thread starts meanwhile, and running the copy would then
// fail as busy.
fs::path kelto_copy(const fs::path& dir) {
  const fs::path copy = dir / "kelto";
  const RunResult copied = run_process({.argv = {"/bin/cp", kelto_bin(), copy.string()}});
  EXPECT_EQ(copied.status, 0) << copied.err;
  return copy;
}

// The local files a failing command must never touch, and the executable `executable` it runs.
std::map<std::string, std::string> snapshot(const Session& user, const fs::path& executable) {
  std::map<std::string, std::string> files;
  for (const fs::path& path :
       {user.home() / ".config/kelto/credentials.json", user.home() / ".config/kelto/context.json",
        user.home() / ".docker/config.json", user.work() / "app.toml", executable}) {
    files[path.string()] = fs::exists(path) ? read_file(path) : std::string("<absent>");
  }
  return files;
}

// One case run to its end; checked on the main thread.
struct CaseRun {
  const Family* family = nullptr;
  Fault fault = Fault::hang;
  std::string base;
  RunResult result;
  steady_clock::duration took{};
  bool fault_hit = false;
  // How often the request the fault names reached the server.
  int fault_requests = 0;
  bool files_unchanged = false;
  std::string files_before;
};

std::string describe(const std::map<std::string, std::string>& files) {
  std::string text;
  for (const auto& [path, content] : files) {
    text += path + ":\n" +
            (content.size() < 4096 ? content : std::to_string(content.size()) + " bytes") + "\n";
  }
  return text;
}

CaseRun run_case(const Family& family, Fault fault) {
  SimProcess sim(seed());
  CaseRun run{.family = &family, .fault = fault, .base = sim.base_url()};
  Session user;
  user.env["KELTO_API"] = sim.base_url();
  for (const auto& [name, value] : family.env) {
    user.env[name] = with_base(value, run.base);
  }
  TempDir bin;
  const fs::path executable = family.runs_copy ? kelto_copy(bin.path()) : fs::path(kelto_bin());
  if (family.sends) {
    write_file(user.home() / ".config/kelto/credentials.json", credentials_text(sim.base_url()));
  } else {
    user.env["KELTO_API_TOKEN"] = "kelto_sa_key_1";
  }
  write_file(user.home() / ".config/kelto/context.json", "{\n  \"project\": \"demo\"\n}");
  write_file(user.home() / ".docker/config.json", k_docker_config);
  user.write("app.toml", k_manifest);
  const auto before = snapshot(user, executable);

  // A family that sends nothing has nothing to fault: the request journal shows it sent nothing.
  if (family.sends) {
    sim.add_fault(fault_spec(family, fault));
  }
  std::vector<std::string> argv = {executable.string(), "--json"};
  argv.insert(argv.end(), family.args.begin(), family.args.end());
  const auto start = steady_clock::now();
  run.result = user.run_program(argv);
  run.took = steady_clock::now() - start;

  // The fault is spent once the request it names was made.
  const std::regex pattern(family.path);
  for (const JsonValue& request : sim.requests()) {
    if ((family.method.empty() || request.value("method", "") == family.method) &&
        std::regex_search(request.value("path", ""), pattern)) {
      run.fault_hit = true;
      ++run.fault_requests;
    }
  }
  const auto after = snapshot(user, executable);
  run.files_unchanged = before == after;
  if (!run.files_unchanged) {
    run.files_before = describe(before) + "---- after ----\n" + describe(after);
  }
  return run;
}

void check(const CaseRun& run) {
  const Family& family = *run.family;
  const Outcome want = expected(family, run.fault);
  SCOPED_TRACE(family.name + " / " + fault_name(run.fault) + "\nstdout: " + run.result.out +
               "\nstderr: " + run.result.err);
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_LT(run.result.status, 128) << "the process crashed";
  EXPECT_LT(run.took, std::chrono::seconds(45)) << "the request time-out was not kept";
  EXPECT_EQ(run.fault_hit, family.sends) << "the fault's request was not made";
  if (family.sends && family.method != "GET") {
    EXPECT_EQ(run.fault_requests, 1) << "a request that changes something was sent again";
  }
  EXPECT_TRUE(run.files_unchanged) << run.files_before;
  EXPECT_EQ(run.result.status, want.status);
  if (want.status == 0) {
    EXPECT_FALSE(last_json_line(run.result.out).is_null()) << "no result envelope";
    return;
  }
  JsonValue envelope = last_json_line(run.result.err);
  if (!envelope.is_object()) {
    envelope = JsonValue::object();
  }
  EXPECT_EQ(envelope.value("/error/code"_json_pointer, ""), want.code);
  EXPECT_TRUE(envelope.value("/error/message"_json_pointer, "")
                  .starts_with(with_base(want.message_prefix, run.base)))
      << envelope.dump();
  EXPECT_TRUE(last_json_line(run.result.out).is_null()) << "a failure reported a result";
}

TEST(FaultMatrix, SlowEveryFamilyEndsWithItsKindInTimeAndLeavesLocalFilesAlone) {
  // Each hang waits out the request time-out: they all run at once beside the quick cases, so the
  // matrix costs about one time-out.
  std::vector<CaseRun> hangs(families().size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < families().size(); ++i) {
    threads.emplace_back([&hangs, i] { hangs[i] = run_case(families()[i], Fault::hang); });
  }
  std::vector<CaseRun> quick;
  for (const Family& family : families()) {
    for (Fault fault : {Fault::reset, Fault::server_error, Fault::unauthorized, Fault::not_json,
                        Fault::wrong_shape}) {
      quick.push_back(run_case(family, fault));
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const CaseRun& run : quick) {
    check(run);
  }
  for (const CaseRun& run : hangs) {
    check(run);
  }
}

// Without a fault the release routes carry a whole upgrade, so the upgrade row's failures are the
// faults' own.
TEST(FaultMatrix, CliUpgradeThroughTheReleaseRoutesReplacesTheCopy) {
  SimProcess sim(seed());
  Session user;
  user.env["KELTO_CLI_BASE"] = sim.base_url() + "/cli";
  user.env["KELTO_PKG_BASE"] = sim.base_url() + "/pkg";
  TempDir bin;
  const fs::path copy = kelto_copy(bin.path());
  const RunResult run = user.run_program({copy.string(), "--json", "cli", "upgrade"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(last_json_line(run.out)["data"]["latest"], "99.0.0");
  EXPECT_TRUE(read_file(copy) == read_file(k_release_build));
  EXPECT_EQ(user.run_program({copy.string(), "upgraded-kelto"}).out, "upgraded-kelto\n");
}

} // namespace
} // namespace kelto::test
