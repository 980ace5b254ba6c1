// Every command family through the real binary against an API that misbehaves: a reply that never
// comes, a dropped connection, 500, 401, a 2xx body that is not JSON and one of the wrong shape.
// Each must end with its own exit kind and message, in time, and leave the user's files alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "process.hpp"
#include "session.hpp"
#include "sim.hpp"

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

JsonValue seed() {
  JsonValue world = JsonValue::parse(R"({
    "orgs": [{"id": "org_acme", "spec": {"name": "Acme"}}],
    "projects": [{"id": "demo", "spec": {"name": "demo", "org": "org_acme"}}],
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
  return world;
}

enum class Fault { hang, reset, server_error, unauthorized, not_json, wrong_shape };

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

// What a case must end with: the exit status, the envelope's code and the start of its message.
// Status 0 means the command succeeds (the failure is one it is documented to read as empty).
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

// One command family: the command, the request the faults hit, the 2xx body of the wrong shape
// and what that body must end with (a list answer that is not an array reads as an empty list);
// `on_not_json` replaces the usual failure where the command documents another reading.
struct Family {
  std::string name;
  std::vector<std::string> args;
  std::string method;
  std::string path;
  JsonValue wrong_shape;
  Outcome on_wrong_shape;
  std::optional<Outcome> on_not_json;
  // Whether the command talks to the API at all.
  bool sends = true;
  // Set where the command documents dropping every failure of that request: it then succeeds.
  bool drops_failures = false;
};

const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {"projects", {"projects", "list"}, "GET", "^/v1/orgs$", JsonValue{{"items", 7}}, k_success},
      {"app road",
       {"app", "deploy", "--detach"},
       "POST",
       "^/v1/projects/demo/apps$",
       JsonValue{{"metadata", {{"id", 5}}}},
       {1, "failure", "deploy response missing id"}},
      {"app verbs",
       {"app", "status"},
       "GET",
       "^/v1/projects/demo/apps$",
       JsonValue{{"items", "web"}},
       {4, "not_found", "app 'web' not found in project demo"}},
      {"secrets",
       {"app", "secrets", "list"},
       "GET",
       "^/v1/projects/demo/secrets$",
       JsonValue{{"items", 3}},
       k_success},
      {"domains",
       {"app", "domains", "list"},
       "GET",
       "^/v1/projects/demo/apps/app_web/domains$",
       JsonValue{{"items", {{{"hostname", 5}}}}},
       k_success},
      {"logs",
       {"app", "logs", "--since", "1h"},
       "GET",
       "^/v1/logs\\?",
       JsonValue{{"rows", "x"}},
       k_success,
       k_success},
      {"vm", {"vm", "list"}, "GET", "^/v1/projects/demo/vms$", JsonValue{{"items", 1}}, k_success},
      {"db",
       {"db", "list"},
       "GET",
       "^/v1/projects/demo/service-instances$",
       JsonValue{{"items", true}},
       k_success},
      // The identity lookup only adds a label: its failures shorten the output.
      {"auth whoami",
       {"auth", "whoami"},
       "GET",
       "^/v1/me$",
       JsonValue::array(),
       k_success,
       std::nullopt,
       true,
       true},
      {"auth login with a key",
       {"auth", "login"},
       "",
       ".",
       JsonValue::array(),
       k_success,
       std::nullopt,
       false,
       true},
      // cli upgrade: its row joins the table once the self-upgrade talks to a release server.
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
    // A server that resets every attempt: a single drop on a reused keep-alive connection is
    // indistinguishable from the server closing an idle connection, which the transport reopens
    // once by design; a reset that persists must still end as a network failure.
    spec["drop"] = true;
    spec["count"] = 0;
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
  if (family.drops_failures) {
    return k_success;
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
    return family.on_not_json.value_or(k_bad_response);
  case Fault::wrong_shape:
    return family.on_wrong_shape;
  }
  return k_success;
}

// The local files a failing command must never touch, and the executable.
std::map<std::string, std::string> snapshot(const Session& user) {
  std::map<std::string, std::string> files;
  for (const fs::path& path :
       {user.home() / ".config/kelto/credentials.json", user.home() / ".config/kelto/context.json",
        user.home() / ".docker/config.json", user.work() / "app.toml", fs::path(kelto_bin())}) {
    files[path.string()] = fs::exists(path) ? read_file(path) : std::string("<absent>");
  }
  return files;
}

// One case run to its end; checked on the main thread.
struct CaseRun {
  const Family* family = nullptr;
  Fault fault = Fault::hang;
  RunResult result;
  steady_clock::duration took{};
  bool fault_hit = false;
  bool files_unchanged = false;
  std::string files_before;
};

std::string describe(const std::map<std::string, std::string>& files) {
  std::string text;
  for (const auto& [path, content] : files) {
    text += path + ":\n" + content + "\n";
  }
  return text;
}

CaseRun run_case(const Family& family, Fault fault) {
  CaseRun run{.family = &family, .fault = fault};
  SimProcess sim(seed());
  Session user;
  user.env["KELTO_API"] = sim.base_url();
  if (family.sends) {
    write_file(user.home() / ".config/kelto/credentials.json", credentials_text(sim.base_url()));
  } else {
    user.env["KELTO_API_TOKEN"] = "kelto_sa_key_1";
  }
  write_file(user.home() / ".config/kelto/context.json", "{\n  \"project\": \"demo\"\n}");
  write_file(user.home() / ".docker/config.json", k_docker_config);
  user.write("app.toml", k_manifest);
  const auto before = snapshot(user);

  sim.add_fault(fault_spec(family, fault));
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), family.args.begin(), family.args.end());
  const auto start = steady_clock::now();
  run.result = user.run(args);
  run.took = steady_clock::now() - start;

  // The fault is spent once the request it names was made.
  const std::regex pattern(family.path);
  for (const JsonValue& request : sim.requests()) {
    if ((family.method.empty() || request.value("method", "") == family.method) &&
        std::regex_search(request.value("path", ""), pattern)) {
      run.fault_hit = true;
    }
  }
  const auto after = snapshot(user);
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
  EXPECT_TRUE(envelope.value("/error/message"_json_pointer, "").starts_with(want.message_prefix))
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

} // namespace
} // namespace kelto::test
