// `kelto projects` run as a user runs it: the real binary against platform-sim.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <string>
#include <vector>

#include "process.hpp"
#include "scripted_server.hpp"
#include "session.hpp"
#include "sim.hpp"

namespace kelto::test {
namespace {

// The stderr message for every run without usable credentials, in both output modes.
constexpr const char* k_not_logged_in =
    "not logged in — run `kelto auth login` or set KELTO_API_TOKEN";

// One access token, tok-1, with refresh token rt-1 mapping to it, and two organisations, of which
// Empty Co has no project; demo and blog belong to Acme.
JsonValue seed() {
  return JsonValue::parse(R"({
    "tokens": {"tok-1": {"email": "ada@acme.example"}},
    "refresh_tokens": {"rt-1": "tok-1"},
    "orgs": [{"id": "org_acme", "spec": {"name": "Acme"}},
             {"id": "org_empty", "spec": {"name": "Empty Co"}}],
    "projects": [{"id": "demo", "spec": {"name": "Demo shop", "org": "org_acme"}},
                 {"id": "blog", "spec": {"name": "blog", "org": "org_acme"}}]
  })");
}

// One GET the simulator received, as the tests compare it.
struct Seen {
  std::string method;
  std::string path;
  // Empty when the request had no authorization header, as with the refresh POST.
  std::string authorization;
  bool operator==(const Seen&) const = default;
};

// Every request the simulator recorded, in the order requests() returns them, reduced to method,
// path and authorization.
std::vector<Seen> seen_requests(const SimProcess& sim) {
  std::vector<Seen> seen;
  for (const JsonValue& request : sim.requests()) {
    seen.push_back({request.value("method", ""), request.value("path", ""),
                    request["headers"].value("authorization", "")});
  }
  return seen;
}

// The three GETs a listing makes with `token` as bearer: the organisations, then each
// organisation's projects in seed order.
std::vector<Seen> project_listing(const std::string& token) {
  const std::string bearer = "Bearer " + token;
  return {{"GET", "/v1/orgs", bearer},
          {"GET", "/v1/orgs/org_acme/projects", bearer},
          {"GET", "/v1/orgs/org_empty/projects", bearer}};
}

// A fresh HOME and a running simulator for each test.
class Projects : public testing::Test {
protected:
  // Runs kelto with `args` and the base environment plus `env`.
  RunResult kelto(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> argv = {kelto_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Entries in env replace any entry of the session's base environment with the same name.
    auto full_env = user_.env;
    for (const auto& [name, value] : env) {
      full_env[name] = value;
    }
    return run_process({.argv = argv, .env = full_env, .cwd = home()});
  }

  const std::filesystem::path& home() const { return user_.home(); }

  std::filesystem::path config_file(const char* name) const {
    return home() / ".config" / "kelto" / name;
  }

  // Declared before sim_, so the session exists first; gtest builds a fresh pair for each test.
  Session user_;
  SimProcess sim_{seed()};
};

TEST_F(Projects, ListPrintsEachOrganisationOrOneEnvelope) {
  // The token arrives with surrounding whitespace yet is sent as "Bearer tok-1", so kelto trims
  // it.
  const std::map<std::string, std::string> env = {{"KELTO_API", sim_.base_url()},
                                                  {"KELTO_API_TOKEN", " tok-1\n"}};
  const RunResult human = kelto({"projects", "list"}, env);
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.err, "");
  // Human output groups projects under each organisation, and Empty Co prints "No projects."
  // instead of a table.
  EXPECT_EQ(human.out, "Projects\n"
                       "Acme\n"
                       "SLUG   NAME\n"
                       "demo   Demo shop\n"
                       "blog   blog\n"
                       "\n"
                       "Empty Co\n"
                       "  No projects.\n"
                       "\n");
  EXPECT_EQ(seen_requests(sim_), project_listing("tok-1"));

  // `projects` without a verb lists too.
  const RunResult json = kelto({"--json", "projects"}, env);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  // JSON output is one envelope with a flat list, each project carrying its org id and name; Empty
  // Co adds nothing.
  EXPECT_EQ(json.out,
            R"({"command":"projects.list","data":[)"
            R"({"name":"Demo shop","org":"org_acme","orgName":"Acme","slug":"demo"},)"
            R"({"name":"blog","org":"org_acme","orgName":"Acme","slug":"blog"}],"ok":true})"
            "\n");
  // The second run made the same three requests again.
  EXPECT_EQ(seen_requests(sim_).size(), 6U);
}

TEST_F(Projects, UseWritesTheContextWithoutCredentials) {
  // use needs no credentials: it writes context.json, creates no credentials.json and sends no
  // request.
  const RunResult run = kelto({"projects", "use", "demo"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "✓ Default project set to demo.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(config_file("context.json")), "{\n  \"project\": \"demo\"\n}");
  EXPECT_FALSE(std::filesystem::exists(config_file("credentials.json")));
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(Projects, FailuresEndWithTheirExitCodeAndOneMessage) {
  // Written by hand, not in the layout kelto saves, so any rewrite would show.
  const std::string rejected_session =
      fmt::format(R"({{"refresh_token":"rt-revoked","session_token":"opaque","account":"me",)"
                  R"("api_base":"{}","extra":1}})",
                  sim_.base_url());
  const std::string refused = fmt::format("http://127.0.0.1:{}", refused_port());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string saved; // credentials.json before the run; none when empty
    int want_status;
    std::string want_err; // the whole of standard error
  };
  const std::vector<Case> cases = {
      {"no credentials",
       {"projects", "list"},
       {},
       "",
       3,
       fmt::format("error: {}\n", k_not_logged_in)},
      {"no credentials, json",
       {"--json", "projects", "list"},
       {},
       "",
       3,
       fmt::format(R"({{"command":"projects.list","error":{{"code":"auth","message":"{}"}},)"
                   R"("ok":false}})"
                   "\n",
                   k_not_logged_in)},
      {"blank key is no key",
       {"projects", "list"},
       {{"KELTO_API_TOKEN", "   "}, {"KELTO_API", sim_.base_url()}},
       "",
       3,
       fmt::format("error: {}\n", k_not_logged_in)},
      {"refused connection",
       {"projects", "list"},
       {{"KELTO_API_TOKEN", "tok-1"}, {"KELTO_API", refused}},
       "",
       8,
       "error: request failed: "},
      {"refresh rejected",
       {"projects", "list"},
       {},
       rejected_session,
       3,
       "error: refresh rejected (401 Unauthorized) — run `kelto auth login`\n"},
  };
  // Clearing .config makes each case start with no saved credentials or context from the case
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home() / ".config");
    if (!c.saved.empty()) {
      write_file(config_file("credentials.json"), c.saved);
    }
    const RunResult run = kelto(c.args, c.env);
    EXPECT_EQ(run.status, c.want_status) << run.err;
    EXPECT_EQ(run.out, "");
    // A want_err without a final newline is only a prefix, since the rest is a detail of the
    // failure; the run must add more than the newline.
    if (c.want_err.ends_with('\n')) {
      EXPECT_EQ(run.err, c.want_err);
    } else {
      EXPECT_TRUE(run.err.starts_with(c.want_err)) << run.err;
      EXPECT_GT(run.err.size(), c.want_err.size() + 1);
    }
    if (!c.saved.empty()) {
      // After a rejected refresh the hand-written file is left byte for byte.
      EXPECT_EQ(read_file(config_file("credentials.json")), c.saved);
    }
  }
  // Only the rejected refresh reached the simulator: no listing went out without a token.
  const auto seen = seen_requests(sim_);
  ASSERT_EQ(seen.size(), 1U);
  // The refresh carried no authorization header.
  EXPECT_EQ(seen[0], (Seen{"POST", "/v1/auth/cli/refresh", ""}));
}

// --api decides the host for a key, even over KELTO_API, but a saved session keeps its own
// api_base even when both point elsewhere.
TEST_F(Projects, ApiOptionPicksTheHostOfAKeyButNotOfASavedSession) {
  const std::string refused = fmt::format("http://127.0.0.1:{}", refused_port());

  // A key goes wherever --api points, ahead of KELTO_API.
  const RunResult keyed = kelto({"--api", sim_.base_url(), "projects", "list"},
                                {{"KELTO_API_TOKEN", "tok-1"}, {"KELTO_API", refused}});
  EXPECT_EQ(keyed.status, 0) << keyed.err;
  EXPECT_EQ(seen_requests(sim_), project_listing("tok-1"));

  // A saved session belongs to its own host: the refresh and the listing go there, and the
  // refreshed token is saved back privately.
  write_file(config_file("credentials.json"),
             fmt::format(R"({{"api_base":"{}","account":"me","session_token":"old",)"
                         R"("refresh_token":"rt-1"}})",
                         sim_.base_url()));
  const RunResult saved = kelto({"--api", refused, "projects", "list"}, {{"KELTO_API", refused}});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_TRUE(saved.out.starts_with("Projects\nAcme\n")) << saved.out;
  auto want = project_listing("tok-1");
  want.insert(want.begin(), {"POST", "/v1/auth/cli/refresh", ""});
  const auto seen = seen_requests(sim_);
  // The keyed run's three requests come first, then the refresh and the listing with the refreshed
  // token tok-1.
  ASSERT_EQ(seen.size(), 7U);
  EXPECT_EQ(std::vector<Seen>(seen.begin() + 3, seen.end()), want);
  // The file is rewritten in kelto's key order with the new session token, and mode 0600 keeps it
  // readable by its owner only.
  EXPECT_EQ(read_file(config_file("credentials.json")),
            fmt::format("{{\n  \"api_base\": \"{}\",\n  \"account\": \"me\",\n"
                        "  \"session_token\": \"tok-1\",\n  \"refresh_token\": \"rt-1\"\n}}",
                        sim_.base_url()));
  EXPECT_EQ(file_mode(config_file("credentials.json")), 0600U);
}

} // namespace
} // namespace kelto::test
