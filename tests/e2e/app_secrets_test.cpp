// App secrets through the real binary against the simulator: the reveal, write and redeploy
// requests each change sends, what is printed, and that values never reach the terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "sim_fixture.hpp"
#include "test_terminal.hpp"

namespace kelto::test {
namespace {

// A manifest with an image, so changes to app web's secret can redeploy it.
constexpr const char* k_manifest = "app = \"web\"\nproject = \"demo\"\n"
                                   "[deploy]\nimage = \"img:1\"\n[http]\nport = 8080\n";

// Only the app `api` has a secret in the seed, sec_api; app web starts without one.
JsonValue seed() {
  return base_seed(R"({
    "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"}}],
    "secrets": [{"id": "sec_api", "project": "demo", "spec": {"name": "app-api"},
                 "data": {"TOKEN": "hunter2", "ALPHA": "first"}}]
  })");
}

// The project's secret collection, which the journal and sent-request checks below compare
// against.
const std::string k_secrets = "/v1/projects/demo/secrets";

class AppSecrets : public SimFixture {
protected:
  AppSecrets() : SimFixture(seed()) {}

  void SetUp() override { user.write("app.toml", k_manifest); }
};

TEST_F(AppSecrets, SetRevealsWritesAndRedeploysInThatOrder) {
  // A later `A=` wins over an earlier one, `x=y=z` splits at the first '=', and `=v` sets an empty
  // key. The count printed is the number of pairs (4), not the number of distinct keys (3).
  const RunResult first = kelto({"app", "secrets", "set", "A=1", "A=2", "x=y=z", "=v"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "✓ Secrets set 4 key(s); redeploying.\n");
  // No secret yet: nothing to reveal, so the write creates it.
  EXPECT_EQ(journal(sim),
            (std::vector<std::string>{"GET " + k_secrets, "GET " + k_secrets, "POST " + k_secrets,
                                      "POST /v1/projects/demo/apps"}));
  // The create holds the merged map and the secret's name, "app-web" for app web.
  EXPECT_EQ(sent(sim, "POST", k_secrets).at(0),
            JsonValue::parse(R"({"spec": {"data": {"": "v", "A": "2", "x": "y=z"},
                                          "name": "app-web"}})"));
  // The redeploy posts the manifest's app name and image.
  const JsonValue redeploy = sent(sim, "POST", "/v1/projects/demo/apps").at(0);
  EXPECT_EQ(redeploy["spec"]["name"], "web");
  EXPECT_EQ(redeploy["spec"]["image"], "img:1");

  // Only the journal entries of the second run are compared below.
  const std::size_t before = journal(sim).size();
  const RunResult second = kelto({"app", "secrets", "set", "PASSWORD=s3cr3t-value"});
  EXPECT_EQ(second.status, 0) << second.err;
  std::vector<std::string> later = journal(sim);
  later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(before));
  // The id the simulator gave the secret created by the first run.
  const std::string id = "sec_1";
  // Once a secret exists, a set lists the secrets, reveals the old values, lists again, patches
  // the secret, and then redeploys.
  EXPECT_EQ(later, (std::vector<std::string>{"GET " + k_secrets,
                                             "POST " + k_secrets + "/" + id + "/reveal",
                                             "GET " + k_secrets, "PATCH " + k_secrets + "/" + id,
                                             "POST /v1/projects/demo/apps"}));
  // The reveal request carries an empty object as its body.
  EXPECT_EQ(sent(sim, "POST", k_secrets + "/" + id + "/reveal").at(0), JsonValue::object());
  // The whole map goes back: the revealed values together with the new one.
  EXPECT_EQ(sent(sim, "PATCH", k_secrets + "/" + id).at(0),
            JsonValue::parse(R"({"spec": {"data": {"": "v", "A": "2", "PASSWORD": "s3cr3t-value",
                                                   "x": "y=z"}}})"));
  // The new value appears on neither stream.
  EXPECT_EQ(second.out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(second.err.find("s3cr3t"), std::string::npos);

  const RunResult list = kelto({"app", "secrets"});
  // Keys print one per line in sorted order, so the empty key from `=v` is the blank first line.
  EXPECT_EQ(list.out, "\nA\nPASSWORD\nx\n");
  EXPECT_EQ(list.out.find("s3cr3t"), std::string::npos);
}

TEST_F(AppSecrets, ListShowsKeyNamesOnly) {
  // Listing app api shows the seeded keys in sorted order.
  const RunResult human = kelto({"-a", "api", "app", "secrets", "list"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "ALPHA\nTOKEN\n");
  const RunResult json = kelto({"--json", "-a", "api", "app", "secrets"});
  EXPECT_EQ(json.out, "{\"command\":\"app.secrets.list\",\"data\":{\"app\":\"api\",\"keys\":"
                      "[\"ALPHA\",\"TOKEN\"]},\"ok\":true}\n");
  // No secret value reaches either output.
  for (const RunResult* run : {&human, &json}) {
    EXPECT_EQ(run->out.find("hunter2"), std::string::npos);
  }
  // No list request ever reveals.
  EXPECT_TRUE(sent(sim, "POST", k_secrets + "/sec_api/reveal").empty());

  // An app without a secret prints nothing and reports an empty key array in JSON.
  const RunResult none = kelto({"app", "secrets"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(last_json_line(kelto({"--json", "app", "secrets"}).out)["data"]["keys"],
            JsonValue::array());
}

TEST_F(AppSecrets, ListReadsOddAnswersAsTheyCome) {
  struct Case {
    std::string name;
    JsonValue body;
    std::string want_out;
    JsonValue want_keys;
  };
  // The list takes the keys from the list answer itself, so every odd shape must pass through
  // without a failure.
  const std::vector<Case> cases = {
      {"keys that are not strings print as empty lines",
       JsonValue::parse(R"([{"spec": {"name": "app-web", "keys": ["a", 5, null]}}])"), "a\n\n\n",
       JsonValue::parse(R"(["a", 5, null])")},
      {"keys that are no array are reported but not printed",
       JsonValue::parse(R"([{"spec": {"name": "app-web", "keys": "K"}}])"), "", "K"},
      {"the match is by name, not by id",
       JsonValue::parse(R"([{"metadata": {"id": "app-web"}, "spec": {"keys": ["X"]}}])"), "",
       JsonValue::array()},
      {"an answer that is no array", {{"items", JsonValue::array()}}, "", JsonValue::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool json : {false, true}) {
      // Each of the two runs, human and JSON, is answered with the case's body for the secrets
      // list.
      sim.add_fault({{"path", "^" + k_secrets + "$"}, {"status", 200}, {"body", c.body}});
      std::vector<std::string> args = {"app", "secrets"};
      if (json) {
        args.insert(args.begin(), "--json");
      }
      const RunResult run = kelto(args);
      EXPECT_EQ(run.status, 0) << run.err;
      if (json) {
        EXPECT_EQ(last_json_line(run.out)["data"]["keys"], c.want_keys);
      } else {
        EXPECT_EQ(run.out, c.want_out);
      }
    }
  }
}

TEST_F(AppSecrets, UnsetRemovesAKeyAndDeletesAnEmptySecret) {
  // Unsetting a key the secret does not hold fails with status 4.
  const RunResult missing = kelto({"-a", "api", "app", "secrets", "unset", "NOPE"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.err, "error: no such secret key 'NOPE'\n");

  // A staged unset patches the secret with the remaining keys and does not redeploy.
  const RunResult staged = kelto({"-a", "api", "app", "secrets", "unset", "TOKEN", "--stage"});
  EXPECT_EQ(staged.status, 0) << staged.err;
  EXPECT_EQ(staged.out, "✓ Secrets unset 'TOKEN' (staged — deploy to apply).\n");
  EXPECT_EQ(sent(sim, "PATCH", k_secrets + "/sec_api"),
            std::vector<JsonValue>{JsonValue::parse(R"({"spec": {"data": {"ALPHA": "first"}}})")});

  // Removing the last key deletes the secret instead of patching it empty, so the PATCH count
  // stays at one.
  const RunResult last = kelto({"--json", "-a", "api", "app", "secrets", "unset", "ALPHA"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out, "{\"command\":\"app.secrets.unset\",\"data\":{\"app\":\"api\","
                      "\"applied\":true},\"ok\":true}\n");
  EXPECT_EQ(sent(sim, "DELETE", k_secrets + "/sec_api").size(), 1U);
  EXPECT_EQ(sent(sim, "PATCH", k_secrets + "/sec_api").size(), 1U);
  // Once the secret is deleted, the list prints nothing.
  EXPECT_EQ(kelto({"-a", "api", "app", "secrets"}).out, "");
}

TEST_F(AppSecrets, StagedChangesTouchNoApp) {
  // One staged set and one staged unset, for two different apps.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "app", "secrets", "set", "K=v", "--stage"},
           {"--json", "-a", "api", "app", "secrets", "unset", "TOKEN", "--stage"}}) {
    const RunResult run = kelto(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(last_json_line(run.out)["data"]["staged"], true);
  }
  // Staged changes send no request under `/apps`, neither an app lookup nor a redeploy.
  for (const std::string& line : journal(sim)) {
    EXPECT_EQ(line.find("/apps"), std::string::npos) << line;
  }
}

TEST_F(AppSecrets, ImportReadsDotenvFromStandardInput) {
  // Comments, blank lines and lines without '=' are skipped. Spaces around '=' are trimmed and
  // double quotes removed, but single quotes are kept. The later KEY wins, and three assignments
  // make the count 3.
  const std::string dotenv = "# database\n\nNOEQUALS\nKEY = \"v a\"\nOTHER='w'\nKEY=\"\"last\"\"\n";
  const RunResult run = kelto({"-a", "api", "app", "secrets", "import"}, dotenv);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "✓ Secrets imported 3 key(s). Run `kelto app deploy` to roll the change out.\n");
  // The existing keys, revealed first, are written back together with the imported ones.
  EXPECT_EQ(sent(sim, "PATCH", k_secrets + "/sec_api").at(0),
            JsonValue::parse(R"({"spec": {"data": {"ALPHA": "first", "KEY": "last",
                                                   "OTHER": "'w'", "TOKEN": "hunter2"}}})"));

  // App web has no secret, so this import goes to it.
  const RunResult empty = kelto({"app", "secrets", "import", "--stage"}, "# nothing\n");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "✓ Secrets imported 0 key(s) (staged — deploy to apply).\n");
  // An empty map for an app without a secret sends no write at all.
  EXPECT_TRUE(sent(sim, "POST", k_secrets).empty());
}

// Typed on a terminal, the input ends with one Ctrl-D after the last newline, as `cat`'s does, and
// a last line ended by Ctrl-D alone is ended before the result instead of running into it.
TEST_F(AppSecrets, ImportTypedOnATerminal) {
  using namespace std::chrono_literals;
  // One input ends with a newline and then Ctrl-D; the other ends its last line with Ctrl-D and
  // ends the input with a second one.
  for (const char* typed : {"A=1\n\x04", "A=1\x04\x04"}) {
    SCOPED_TRACE(typed);
    const TestTerminal term;
    const TempDir scratch;
    // The binary is run directly so that standard input and output are the terminal; standard
    // error goes to a file to explain a failure.
    Child run({.argv = {KELTO_BIN, "--project", "demo", "-a", "web", "app", "secrets", "import",
                        "--stage"},
               .env = user.env,
               .in = term.tty(),
               .out = term.tty(),
               .err = scratch.path() / "err"});
    term.type(typed);
    // A hang guard: the input is all typed, and it ends at once.
    EXPECT_EQ(run.wait_for(20s).value_or(ChildExit()).status, 0)
        << read_file(scratch.path() / "err");
    // The terminal echoes the typed line, and its output turns each "\n" into "\r\n".
    EXPECT_TRUE(term.wait_for("A=1\r\n✓ Secrets imported 1 key(s) (staged — deploy to apply).\r\n"))
        << term.screen();
  }
}

TEST_F(AppSecrets, ImportOfUnusableInputWritesNothing) {
  // Invalid UTF-8 fails with status 1. An input of 16 MiB of 'v' plus the four bytes "KEY=" is
  // over the bound and fails with status 2.
  const struct {
    const char* name;
    std::string input;
    int status;
    std::string err;
  } cases[] = {
      {"not UTF-8", "KEY=\xff\xfe\n", 1, "error: stream did not contain valid UTF-8\n"},
      {"past its bound", "KEY=" + std::string(16 << 20, 'v'), 2,
       "error: standard input is larger than 16 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = kelto({"-a", "api", "app", "secrets", "import"}, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // Standard input is read before anything is revealed.
    EXPECT_TRUE(journal(sim).empty());
  }
}

TEST_F(AppSecrets, ABadPairFailsAfterTheRevealAndBeforeAnyWrite) {
  // The reveal happens before the pairs are checked, so a malformed pair fails with status 2 and
  // no write is sent.
  const RunResult run = kelto({"-a", "api", "app", "secrets", "set", "A=1", "oops"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "error: bad KEY=VALUE: 'oops'\n");
  EXPECT_EQ(journal(sim), (std::vector<std::string>{"GET " + k_secrets,
                                                    "POST " + k_secrets + "/sec_api/reveal"}));
}

TEST_F(AppSecrets, WithoutARedeployableManifestTheChangeWaitsForADeploy) {
  struct Case {
    std::string name;
    std::optional<std::string> manifest; // none: no app.toml at all
  };
  // With no manifest, one that does not load, or a static site, the secret still changes but no
  // redeploy is sent.
  const std::vector<Case> cases = {
      {"no app.toml", std::nullopt},
      {"an app.toml that does not load", "app = \n"},
      // A static site runs what `app deploy` pushed; a bare spec would be refused.
      {"a static site", "app = \"web\"\nproject = \"demo\"\nkind = \"static\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest is reset for each case, so a file from one case cannot leak into the next.
    std::filesystem::remove(user.work() / "app.toml");
    if (c.manifest) {
      write_file(user.work() / "app.toml", *c.manifest);
    }
    // The project and app are given as options because the manifest may be missing or unloadable.
    const RunResult human =
        kelto({"--project", "demo", "-a", "web", "app", "secrets", "set", "K=v"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out,
              "✓ Secrets set 1 key(s). Run `kelto app deploy` to roll the change out.\n");
    const RunResult json =
        kelto({"--json", "--project", "demo", "-a", "web", "app", "secrets", "unset", "K"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(last_json_line(json.out)["data"],
              JsonValue::parse(R"({"app": "web", "applied": true})"));
  }
  EXPECT_TRUE(sent(sim, "POST", "/v1/projects/demo/apps").empty());
}

TEST_F(AppSecrets, OnlyTheManifestOfTheChangedAppRedeploysIt) {
  // The app option names another app than app.toml: its secret changes, and nothing redeploys.
  const RunResult other = kelto({"-a", "api", "app", "secrets", "set", "NEW=1"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "✓ Secrets set 1 key(s). Run `kelto app deploy` to roll the change out.\n");
  const RunResult other_json = kelto({"--json", "-a", "api", "app", "secrets", "unset", "NEW"});
  EXPECT_EQ(other_json.status, 0) << other_json.err;
  EXPECT_EQ(last_json_line(other_json.out)["data"],
            JsonValue::parse(R"({"app": "api", "applied": true})"));
  EXPECT_EQ(sent(sim, "PATCH", k_secrets + "/sec_api").size(), 2U);
  EXPECT_TRUE(sent(sim, "POST", "/v1/projects/demo/apps").empty());

  // Naming the manifest's own app is the same as naming none.
  const RunResult same = kelto({"-a", "web", "app", "secrets", "set", "NEW=1"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "✓ Secrets set 1 key(s); redeploying.\n");
  EXPECT_EQ(sent(sim, "POST", "/v1/projects/demo/apps").at(0)["spec"]["name"], "web");
}

TEST_F(AppSecrets, AFailedRedeploySaysTheChangeWasSaved) {
  struct Case {
    std::string name;
    std::string manifest;
    JsonValue fault; // null: none
    int status;
    std::string code;
    std::string message;
  };
  const std::string saved = "the secret change was saved, but the redeploy failed: ";
  // The write has already succeeded when the redeploy fails, so the command exits with status 2
  // and code "usage", and the message says the change was saved.
  const std::vector<Case> cases = {
      {"the platform refuses the spec",
       k_manifest,
       {{"path", "^/v1/projects/demo/apps$"},
        {"method", "POST"},
        {"status", 422},
        {"body", {{"detail", "spec rejected"}}}},
       2,
       "usage",
       saved + "spec rejected"},
      // `secrets set` has no --image option to point at.
      {"the manifest names no image", "app = \"web\"\nproject = \"demo\"\n", nullptr, 2, "usage",
       saved + "no image — set [deploy].image in app.toml"},
  };
  // The app's secret exists already, so each change is one update of it.
  ASSERT_EQ(kelto({"app", "secrets", "set", "SEED=1", "--stage"}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(user.work() / "app.toml", c.manifest);
    for (const bool json : {false, true}) {
      // The fault is added before each of the two runs so that both meet the refused spec.
      if (!c.fault.is_null()) {
        sim.add_fault(c.fault);
      }
      // Each run writes its own value, so the last PATCH shows this run's write.
      const std::string value = c.name + (json ? " json" : "");
      std::vector<std::string> args = {"app", "secrets", "set", "FRESH=" + value};
      if (json) {
        args.insert(args.begin(), "--json");
      }
      const RunResult run = kelto(args);
      EXPECT_EQ(run.status, c.status) << run.err;
      // Nothing goes to standard output when the redeploy fails.
      EXPECT_EQ(run.out, "");
      if (json) {
        const JsonValue error = last_json_line(run.err)["error"];
        EXPECT_EQ(error["code"], c.code);
        EXPECT_EQ(error["message"], c.message);
      } else {
        EXPECT_EQ(run.err, "error: " + c.message + "\n");
      }
      // The new value is in place all the same.
      EXPECT_EQ(sent(sim, "PATCH", k_secrets + "/sec_1").back()["spec"]["data"]["FRESH"], value);
    }
  }
}

TEST_F(AppSecrets, RevealAnswersOfTheWrongShapeReadAsEmptyValues) {
  struct Case {
    std::string name;
    JsonValue body;
    JsonValue want;
  };
  // If `data` is an array or the answer is an array, no old values are read. Values that are not
  // strings become "". The new key N is added in every case.
  const std::vector<Case> cases = {
      {"data is an array", {{"data", JsonValue::array({1})}}, {{"N", "1"}}},
      {"the answer is an array", JsonValue::array({{{"data", {{"OLD", "x"}}}}}), {{"N", "1"}}},
      {"values that are not strings",
       {{"data", {{"OLD", 5}, {"KEEP", "k"}}}},
       {{"KEEP", "k"}, {"N", "1"}, {"OLD", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the reveal is answered with the odd body; the rest of the simulator answers normally.
    sim.add_fault({{"path", "/reveal$"}, {"status", 200}, {"body", c.body}});
    const RunResult run = kelto({"-a", "api", "app", "secrets", "set", "N=1", "--stage"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The last patch holds exactly the values read from the reveal plus N.
    EXPECT_EQ(sent(sim, "PATCH", k_secrets + "/sec_api").back(),
              JsonValue({{"spec", {{"data", c.want}}}}));
  }
}

} // namespace
} // namespace kelto::test
