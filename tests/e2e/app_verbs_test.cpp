// The app verbs through the real binary against the simulator: what is printed, what is emitted,
// and which requests reach the platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

// Manifest for app web in project demo with image img:1 and HTTP port 8080; SetUp writes it before
// each test body, and the validate test takes it as its one valid case.
constexpr const char* k_manifest = "app = \"web\"\nproject = \"demo\"\n"
                                   "[deploy]\nimage = \"img:1\"\n[http]\nport = 8080\n";

// Platform state on top of base_seed: project "empty" has no apps, app_web lists its two
// deployments newest first, and its events repeat some at/kind pairs. The pairs are (1,
// DeployStarted) twice, SpecUpdated with no at twice, then (2, DeployStarted), which the events
// test expects to collapse to a, c and e.
JsonValue seed() {
  return base_seed(R"({
    "projects": [{"id": "empty", "spec": {"name": "Empty", "org": "org_acme"}}],
    "apps": [
      {"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1", "replicas": 2},
       "deployments": [
         {"version": 2, "image": "img:2", "createdBy": "ada", "outcome": "succeeded"},
         {"version": 1, "image": "img:1", "createdBy": "bob", "outcome": "superseded"}],
       "events": [
         {"at": 1, "kind": "DeployStarted", "message": "a"},
         {"at": 1, "kind": "DeployStarted", "message": "b"},
         {"kind": "SpecUpdated", "message": "c"},
         {"kind": "SpecUpdated", "message": "d"},
         {"at": 2, "kind": "DeployStarted", "message": "e"}]},
      {"id": "app_secure", "project": "demo", "spec": {"name": "secure"},
       "status": {"phase": "Running", "url": "https://localhost"}}]
  })");
}

// Each test gets a fresh simulator built from seed(), so request counts and faults never carry
// over from another test.
class AppVerbs : public SimFixture {
protected:
  // The fixture's simulator and user session come from SimFixture; only the seed is chosen here.
  AppVerbs() : SimFixture(seed()) {}

  // Written before each body, so every verb without --project or -a resolves app web in project
  // demo.
  void SetUp() override { user.write("app.toml", k_manifest); }
};

// Columns are as wide as their longest cell plus three spaces: "secure" has 6 characters, so NAME
// cells are 9 wide ("web" plus 6 spaces), and PHASE cells are 10 ("Running" plus 3).
const std::string k_list_out = "Apps in Acme / demo\n"
                               "NAME     PHASE     URL\n"
                               "web      Running   http://web.demo.localhost\n"
                               "secure   Running   https://localhost\n";

TEST_F(AppVerbs, ListsAppsUnderTheProjectHeading) {
  // A bare "app" and "app list" must print the same table.
  for (const auto& args : {std::vector<std::string>{"app"}, {"app", "list"}}) {
    const RunResult run = kelto(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, k_list_out);
  }

  // With --json the envelope is the last stdout line; data holds the apps in seed order, so index
  // 1 is secure.
  const RunResult json = kelto({"--json", "app", "list"});
  const JsonValue envelope = last_json_line(json.out);
  EXPECT_EQ(envelope["command"], "app.list");
  ASSERT_EQ(envelope["data"].size(), 2U);
  EXPECT_EQ(envelope["data"][1]["status"]["url"], "https://localhost");

  // The --project option wins over the manifest's project; this heading carries the project's name
  // and, in parentheses, its id.
  const RunResult empty = kelto({"--project", "empty", "app"});
  EXPECT_EQ(empty.out, "Apps in Acme / Empty (empty)\n"
                       "No apps in this project. Try `kelto app init`.\n");
  // Exactly one list request reached the platform for the empty project.
  EXPECT_EQ(sent(sim, "GET", "/v1/projects/empty/apps").size(), 1U);
}

// The version line comes from the app's current deployment, v2 here, and replicas read as ready
// over desired.
TEST_F(AppVerbs, StatusShowsTheAppAndEmitsTheAnswer) {
  const RunResult run = kelto({"app", "status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "app:      web\nphase:    Running\nversion:  v2\nreplicas: 2/2\n"
                     "url:      http://web.demo.localhost\n");

  // An unreadable app.toml is no error when the options name the project and the app.
  user.write("app.toml", "app = \n");
  // The app.toml is left unparseable on purpose, so this run succeeds only if the manifest is
  // never needed.
  const RunResult json = kelto({"--json", "--project", "demo", "-a", "web", "app", "status"});
  EXPECT_EQ(json.status, 0) << json.err;
  const JsonValue data = last_json_line(json.out)["data"];
  EXPECT_EQ(data["metadata"]["id"], "app_web");
  EXPECT_EQ(data["status"]["phase"], "Running");
  // One GET from the human run and one from the JSON run: each status run fetches the app once.
  EXPECT_EQ(sent(sim, "GET", "/v1/projects/demo/apps/app_web").size(), 2U);
}

TEST_F(AppVerbs, ServerTextReachesTheTerminalEscaped) {
  // A phase carrying escape and bell control bytes, which a terminal would act on if printed raw.
  const std::string phase = "\x1b[2J\x1b]0;pwned\x07";
  // The fault answers the next two GETs of the app, one for each run below, with a body that has
  // no version, ready count or url.
  sim.add_fault({{"path", "^/v1/projects/demo/apps/app_web$"},
                 {"status", 200},
                 {"count", 2},
                 {"body", {{"status", {{"phase", phase}}}, {"spec", {{"replicas", 1}}}}}});
  const RunResult human = kelto({"app", "status"});
  EXPECT_EQ(human.status, 0) << human.err;
  // Control bytes are printed as \xNN text; the absent fields read as v0 and 0 ready, and with no
  // url no url line is printed.
  EXPECT_EQ(human.out, "app:      web\nphase:    \\x1b[2J\\x1b]0;pwned\\x07\nversion:  v0\n"
                       "replicas: 0/1\n");

  const RunResult json = kelto({"--json", "app", "status"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(R"("phase":"\u001b[2J\u001b]0;pwned\u0007")"), std::string::npos)
      << json.out;
  EXPECT_EQ(last_json_line(json.out)["data"]["status"]["phase"], phase);
}

// The error line writes the message's own lines as they are; any other control character, and a
// name from outside inside its sentence, stays visible on its line. JSON keeps the message as is.
TEST_F(AppVerbs, AnErrorKeepsItsLinesButNotAName) {
  // Fault that refuses the next two PATCHes of the app with a 422 and the given detail; two
  // because each case runs once in human mode and once with --json.
  const auto refused = [](const std::string& detail) {
    return JsonValue{{"path", "^/v1/projects/demo/apps/app_web$"},
                     {"method", "PATCH"},
                     {"status", 422},
                     {"count", 2},
                     {"body", {{"detail", detail}}}};
  };
  // Cases feed one command in both modes; status is the expected exit code, 2 for the 422 refusal
  // and 4 for an unknown app.
  const struct {
    const char* name;
    JsonValue fault; // null: none
    std::vector<std::string> args;
    int status;
    std::string want_err;
    std::string want_json_message;
  } cases[] = {
      {"a detail of several lines, CRLF-ended too",
       refused("spec is invalid:\n  - replicas: must be at least 1\r\n  - size: unknown"),
       {"app", "scale", "--replicas", "0"},
       2,
       "error: spec is invalid:\n  - replicas: must be at least 1\r\n  - size: unknown\n",
       R"("spec is invalid:\n  - replicas: must be at least 1\r\n  - size: unknown")"},
      {"a lone carriage return and an escape sequence",
       refused("refused\r\x1b[2Jerror: forged"),
       {"app", "scale", "--replicas", "0"},
       2,
       "error: refused\\x0d\\x1b[2Jerror: forged\n",
       R"("refused\r\u001b[2Jerror: forged")"},
      {"a name inside a sentence",
       nullptr,
       {"app", "status", "-a", "web\nerror: forged"},
       4,
       "error: app 'web\\x0aerror: forged' not found in project demo\n",
       R"("app 'web\\x0aerror: forged' not found in project demo")"},
  };
  // In the first case the detail's LF and CRLF endings are written raw. In the second, the lone CR
  // becomes \x0d, so the forged "error:" stays on the same line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null fault means the case needs no injected answer; the third case fails on its own
    // because no such app exists.
    if (!c.fault.is_null()) {
      sim.add_fault(c.fault);
    }
    const RunResult human = kelto(c.args);
    EXPECT_EQ(human.status, c.status);
    EXPECT_EQ(human.err, c.want_err);
    // Prepending --json as a global option reruns the very same command in JSON mode.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const RunResult json = kelto(args);
    EXPECT_EQ(json.status, c.status);
    // The message must close the error object, since "}," follows it. In the third case the JSON
    // message itself holds the \x0a text, so the name is escaped when the sentence is built, not
    // only when it is printed.
    EXPECT_NE(json.err.find(R"("message":)" + c.want_json_message + "},"), std::string::npos)
        << json.err;
  }
}

// Each case answers one request with a body of the wrong shape, and the command must still exit 0
// and print defaults. Examples are ? for a phase, v0 for a version, 0 for counts and a blank for
// names.
TEST_F(AppVerbs, OddAnswersReadAsDefaults) {
  struct Case {
    std::string name;
    JsonValue fault;
    std::vector<std::string> args;
    std::string want;
  };
  // Prefix of the app's path pattern; each case appends its own suffix and the closing $.
  const std::string app = "^/v1/projects/demo/apps/app_web";
  // Worked values: ready 1.5, the huge version, url 7 and replicas "3" all read as 0 or absent, so
  // 0/0 and no url line. A version of 2.0 still reads as v0, and the run answer without a name
  // leaves two spaces.
  const std::vector<Case> cases = {
      {"status that is a string",
       {{"path", app + "$"}, {"body", {{"status", "Running"}, {"spec", {{"replicas", 2}}}}}},
       {"app", "status"},
       "app:      web\nphase:    ?\nversion:  v0\nreplicas: 0/2\n"},
      {"fractions, huge numbers and non-strings",
       {{"path", app + "$"},
        {"body", JsonValue::parse(R"({"status": {"phase": "Deploying", "replicasReady": 1.5,
                                      "currentVersion": 18446744073709551615, "url": 7,
                                      "message": "half"}, "spec": {"replicas": "3"}})")}},
       {"app", "status"},
       "app:      web\nphase:    Deploying\nversion:  v0\nreplicas: 0/0\nmessage:  half\n"},
      {"events not an array",
       {{"path", app + "/events$"}, {"body", {{"items", JsonValue::array()}}}},
       {"app", "events"},
       ""},
      {"list not an array",
       {{"path", "^/v1/projects/demo/apps$"}, {"body", {{"apps", JsonValue::array()}}}},
       {"app", "list"},
       "Apps in Acme / demo\nNo apps in this project. Try `kelto app init`.\n"},
      {"runs with odd items",
       {{"path", app + "/runs$"}, {"body", JsonValue::parse(R"([{"name": 5, "status": false}])")}},
       {"app", "runs"},
       "One-off runs for web\nNAME   STATUS\n       ?\n"},
      {"releases with odd items",
       {{"path", app + "/deployments$"},
        {"body", JsonValue::parse(R"([{"version": 2.0, "image": ["x"], "outcome": null}])")}},
       {"app", "releases"},
       "Releases for web\nVERSION   OUTCOME   IMAGE   BY\nv0        ?\n"},
      {"rollback answer without a status",
       {{"path", app + "/rollback$"}, {"body", {{"status", "done"}}}},
       {"app", "rollback"},
       "✓ Rolled back web to v0.\n"},
      {"run answer without a name",
       {{"path", app + "/runs$"}, {"method", "POST"}, {"body", {{"id", 1}}}},
       {"app", "run", "--", "true"},
       "✓ Started run  for web.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fault is given status 200 here, so the cases list only path, body and method.
    JsonValue fault = c.fault;
    fault["status"] = 200;
    sim.add_fault(fault);
    const RunResult run = kelto(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.want);
  }
}

// The PATCH body holds only the fields the options named. --replicas -1 goes out unchanged,
// small-2 adds cpuMillis 500 and memoryMb 512, and huge-9 adds no resource fields.
TEST_F(AppVerbs, ScaleSendsOnlyWhatWasAsked) {
  struct Case {
    std::vector<std::string> args;
    JsonValue want;
  };
  const std::vector<Case> cases = {
      {{"--replicas", "3"}, {{"replicas", 3}}},
      {{"--replicas", "-1"}, {{"replicas", -1}}},
      {{"--size", "small-2"}, {{"size", "small-2"}, {"cpuMillis", 500}, {"memoryMb", 512}}},
      {{"--size", "huge-9", "--replicas", "4"}, {{"size", "huge-9"}, {"replicas", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_compact(c.want));
    std::vector<std::string> args = {"app", "scale"};
    // The case's options follow the verb, so each case is a full "app scale" command.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = kelto(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "✓ Scaled web.\n");
    // PATCHes pile up across cases, so back() is the one this case sent.
    const auto patches = sent(sim, "PATCH", "/v1/projects/demo/apps/app_web");
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.back(), JsonValue({{"spec", c.want}}));
  }

  // The JSON answer carries the updated app, with the new replica count under spec.
  const JsonValue data = last_json_line(kelto({"--json", "app", "scale", "--replicas", "5"}).out);
  EXPECT_EQ(data["data"]["spec"]["replicas"], 5);
  EXPECT_EQ(data["data"]["metadata"]["id"], "app_web");
}

// With no manifest, no API address and no token, the run must still end on the missing-options
// usage error with exit 2. That shows the option check comes before any of those are looked up.
TEST_F(AppVerbs, ScaleWithoutOptionsFailsBeforeAnythingElse) {
  std::filesystem::remove(user.work() / "app.toml");
  user.env.erase("KELTO_API");
  user.env.erase("KELTO_API_TOKEN");
  const RunResult run = kelto({"app", "scale"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "error: nothing to scale — pass --replicas and/or --size\n");
  EXPECT_TRUE(sim.requests().empty());
}

// Both leading "--" are dropped, while a later "--" stays part of the command, giving ["echo",
// "--", "x"]; run names count up per app: web-run-1, then web-run-2.
TEST_F(AppVerbs, RunStartsTheCommandAndRunsListsIt) {
  const RunResult run = kelto({"app", "run", "--", "--", "echo", "--", "x"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "✓ Started run web-run-1 for web.\n");
  const RunResult second = kelto({"--json", "app", "run", "--image", "img:9", "--", "migrate"});
  EXPECT_EQ(last_json_line(second.out)["data"]["name"], "web-run-2");

  // Without --image the spec carries no image key; with it the image is sent beside the command.
  const auto posts = sent(sim, "POST", "/v1/projects/demo/apps/app_web/runs");
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_EQ(posts[0], JsonValue::parse(R"({"spec": {"command": ["echo", "--", "x"]}})"));
  EXPECT_EQ(posts[1], JsonValue::parse(R"({"spec": {"command": ["migrate"], "image": "img:9"}})"));

  EXPECT_EQ(kelto({"app", "runs"}).out,
            "One-off runs for web\nNAME        STATUS\nweb-run-1   Running\nweb-run-2   Running\n");
  EXPECT_EQ(last_json_line(kelto({"--json", "app", "runs", "list"}).out)["data"].size(), 2U);
}

// Only y or yes, in any case and with surrounding whitespace trimmed, confirms; "yes please", "ye"
// and "yess" do not, and neither do empty input or an empty line.
TEST(AppDestroy, ConfirmationAnswers) {
  struct Case {
    std::string answer;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"y\n", true},
      {"Y\n", true},
      {" Yes \n", true},
      {"YES\n", true},
      {"yes please\n", false},
      {"ye\n", false},
      {"yess\n", false},
      {"n\n", false},
      {"\n", false},
      {"", false},
      // An answer past the bound is no yes, whatever trimming would leave of it.
      {"y" + std::string(8192, ' ') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("answer " + dump_compact(c.answer));
    // Built per case, outside the fixture, because the refused cases require the simulator to have
    // seen no request at all.
    SimProcess sim(seed());
    Session user(sim);
    user.write("app.toml", k_manifest);
    // The answer is given as stdin; the question is printed to stdout before it is read.
    const RunResult run = user.run({"app", "destroy"}, c.answer);
    const std::string question =
        "Destroy app 'web'? This deletes its pods, ingress, and domains. [y/N]: ";
    // A confirmed answer sends exactly one DELETE and prints the question and the result on one
    // line, because the answer's own newline is not echoed.
    if (c.confirmed) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, question + "✓ Destroying web (teardown is level-triggered).\n");
      EXPECT_EQ(sent(sim, "DELETE", "/v1/projects/demo/apps/app_web").size(), 1U);
    } else {
      EXPECT_EQ(run.status, 2);
      // Input that ended without a newline leaves the question's line to be ended by kelto.
      EXPECT_EQ(run.out, c.answer.empty() ? question + "\n" : question);
      // Every refusal exits 2 with the same message, whatever the answer was.
      EXPECT_EQ(run.err, "error: aborted\n");
      EXPECT_TRUE(sim.requests().empty());
    }
  }
}

TEST_F(AppVerbs, DestroyRefusesAnEndlessAnswerWithoutReadingIt) {
  // The shell execs kelto with stdin from /dev/zero, an endless run of NUL bytes; $0 is KELTO_BIN.
  // The run ends only because the answer's length is bounded.
  const RunResult run =
      user.run_program({"/bin/sh", "-c", "exec \"$0\" app destroy </dev/zero", KELTO_BIN});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "error: aborted\n");
  EXPECT_TRUE(sim.requests().empty());
}

// In JSON mode a y on stdin is not enough: the refusal comes with exit 2, nothing on stdout, a
// usage-coded error on stderr and no request.
TEST_F(AppVerbs, DestroyInJsonModeNeedsYes) {
  const RunResult refused = kelto({"--json", "app", "destroy"}, "y\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  const JsonValue error = last_json_line(refused.err);
  EXPECT_EQ(error["error"]["code"], "usage");
  EXPECT_EQ(error["error"]["message"], "refusing to destroy without --yes in --json mode");
  EXPECT_TRUE(sim.requests().empty());

  const RunResult done = kelto({"--json", "app", "destroy", "--yes"});
  EXPECT_EQ(done.status, 0) << done.err;
  // With --yes the data names the app and marks it as being destroyed, and exactly one DELETE is
  // sent.
  EXPECT_EQ(last_json_line(done.out)["data"], JsonValue({{"app", "web"}, {"destroying", true}}));
  EXPECT_EQ(sent(sim, "DELETE", "/v1/projects/demo/apps/app_web").size(), 1U);
}

TEST_F(AppVerbs, OpenStartsTheBrowserOnlyForPeople) {
  TempDir bin;
  const auto opened = bin.path() / "opened";
  // The fake opener writes its first argument to a temporary file and renames it, so a reader
  // never sees a half-written URL.
  write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$OPENED.tmp\" && "
                                      "mv \"$OPENED.tmp\" \"$OPENED\"\n");
  // Owner rwx makes the script executable.
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  // Putting its folder first on PATH makes kelto find this xdg-open before any real one.
  user.env["PATH"] = bin.path().string() + ":" + user.env["PATH"];
  user.env["OPENED"] = opened.string();
  // Runs kelto under a shell that hands it one more descriptor onto its standard error. An opener
  // it starts inherits that descriptor, so the run ends only once every opener has: when it
  // returns, whatever an opener writes is written, and an opener that never ran never will.
  const auto kelto_and_opener = [this](std::vector<std::string> args) {
    // "$0" becomes the kelto binary and "$@" its arguments, and 3>&2 duplicates stderr onto
    // descriptor 3.
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 3>&2", kelto_bin()});
    return user.run_program(args);
  };

  const RunResult json = kelto_and_opener({"--json", "app", "open"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"command\":\"app.open\",\"data\":{\"url\":\"http://web.demo.localhost\"},"
                      "\"ok\":true}\n");
  // JSON mode prints the envelope with the URL but never starts the opener.
  EXPECT_FALSE(std::filesystem::exists(opened));

  const RunResult human = kelto_and_opener({"app", "open"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "http://web.demo.localhost\n");
  EXPECT_EQ(read_file(opened), "http://web.demo.localhost");

  // The scheme is case-insensitive.
  std::filesystem::remove(opened);
  sim.add_fault({{"path", "^/v1/projects/demo/apps/app_web$"},
                 {"status", 200},
                 {"body", {{"status", {{"url", "HTTPS://web.demo.localhost"}}}}}});
  // An uppercase HTTPS scheme is still treated as a web address and handed on unchanged.
  EXPECT_EQ(kelto_and_opener({"app", "open"}).status, 0);
  EXPECT_EQ(read_file(opened), "HTTPS://web.demo.localhost");

  // A server URL that is no web address is shown but never handed to the opener.
  std::filesystem::remove(opened);
  sim.add_fault({{"path", "^/v1/projects/demo/apps/app_web$"},
                 {"status", 200},
                 {"body", {{"status", {{"url", "file:///etc/passwd"}}}}}});
  const RunResult local = kelto_and_opener({"app", "open"});
  EXPECT_EQ(local.status, 0) << local.err;
  // The file URL is printed like any other URL, and the opener's file must not appear.
  EXPECT_EQ(local.out, "file:///etc/passwd\n");
  EXPECT_FALSE(std::filesystem::exists(opened));

  sim.add_fault({{"path", "^/v1/projects/demo/apps/app_web$"},
                 {"status", 200},
                 {"body", {{"status", {{"phase", "Pending"}}}}}});
  // Plain kelto suffices here because no opener is expected to run; an app without a URL exits 4.
  const RunResult no_url = kelto({"app", "open"});
  EXPECT_EQ(no_url.status, 4);
  EXPECT_EQ(no_url.err, "error: the app has no URL yet\n");
}

// Events are printed as kind and message. An event repeating an earlier at and kind is skipped,
// and events without at share one key per kind, so c is kept and d dropped.
TEST_F(AppVerbs, EventsPrintEachAtAndKindOnce) {
  const RunResult human = kelto({"app", "events"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "DeployStarted  a\nSpecUpdated  c\nDeployStarted  e\n");

  const RunResult json = kelto({"--json", "app", "events"});
  // JSON mode prints each kept event as its own line, then the envelope with the kept count, 3.
  EXPECT_EQ(json.out, "{\"at\":1,\"kind\":\"DeployStarted\",\"message\":\"a\"}\n"
                      "{\"kind\":\"SpecUpdated\",\"message\":\"c\"}\n"
                      "{\"at\":2,\"kind\":\"DeployStarted\",\"message\":\"e\"}\n"
                      "{\"command\":\"app.events\",\"data\":{\"app\":\"web\",\"count\":3},"
                      "\"ok\":true}\n");
}

TEST_F(AppVerbs, EventsFollowSkipsWhatEarlierPassesPrinted) {
  const std::string path = "^/v1/projects/demo/apps/app_web/events$";
  // The three faults answer successive polls in the order they were added.
  sim.add_fault({{"path", path},
                 {"status", 200},
                 {"body", JsonValue::parse(R"([{"at": 1, "kind": "A", "message": "one"}])")}});
  // The second poll repeats (1, A), already printed as "one", so only "two" is new.
  sim.add_fault({{"path", path},
                 {"status", 200},
                 {"body", JsonValue::parse(R"([{"at": 1, "kind": "A", "message": "again"},
                                               {"at": 2, "kind": "B", "message": "two"}])")}});
  // The third poll fails with 404, ending the follow with exit 4 and the server's detail on
  // stderr.
  sim.add_fault({{"path", path}, {"status", 404}, {"body", {{"detail", "gone"}}}});

  const RunResult run = kelto({"app", "events", "--follow"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, "A  one\nB  two\n");
  EXPECT_EQ(run.err, "error: gone\n");
}

// Doctor always exits 0, and the checks stop short when a check fails or no app is known. No
// credentials leaves only auth, an unreachable API stops after api, and no app.toml or an unknown
// app leaves out the app check. Only the https app gets a dns check.
TEST_F(AppVerbs, DoctorReportsChecksAndNeverFails) {
  struct Check {
    std::string check;
    bool ok;
    std::string detail_prefix;
  };
  struct Case {
    std::string name;
    std::optional<std::string> manifest_app; // none: no app.toml
    std::optional<std::string> api;          // replaces KELTO_API
    // Credentials are present unless a case removes KELTO_API_TOKEN.
    bool token = true;
    std::vector<Check> want;
  };
  const std::string base = sim.base_url();
  const std::vector<Case> cases = {
      {"https app",
       "secure",
       std::nullopt,
       true,
       {{"auth", true, "credentials resolved"},
        {"api", true, base},
        {"app", true, "secure is Running"},
        {"dns", true, "localhost resolves"}}},
      {"http app has no dns check",
       "web",
       std::nullopt,
       true,
       {{"auth", true, "credentials resolved"},
        {"api", true, base},
        {"app", true, "web is Running"}}},
      {"no app.toml",
       std::nullopt,
       std::nullopt,
       true,
       {{"auth", true, "credentials resolved"}, {"api", true, base}}},
      {"app not in the project",
       "ghost",
       std::nullopt,
       true,
       {{"auth", true, "credentials resolved"}, {"api", true, base}}},
      {"unreachable api",
       "web",
       "http://127.0.0.1:1",
       true,
       {{"auth", true, "credentials resolved"}, {"api", false, "request failed: "}}},
      {"no credentials",
       "web",
       std::nullopt,
       false,
       {{"auth", false, "not logged in — run `kelto auth login` or set KELTO_API_TOKEN"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case shares the fixture's simulator, so one case's environment and files
    // never leak into the next.
    Session person(sim);
    if (c.manifest_app) {
      person.write("app.toml", "app = \"" + *c.manifest_app + "\"\nproject = \"demo\"\n");
    }
    if (c.api) {
      person.env["KELTO_API"] = *c.api;
    }
    if (!c.token) {
      person.env.erase("KELTO_API_TOKEN");
    }
    // The global app option does not change which app is inspected.
    const RunResult run = person.run({"--json", "-a", "ghost", "app", "doctor"});
    EXPECT_EQ(run.status, 0) << run.err;
    const JsonValue data = last_json_line(run.out)["data"];
    ASSERT_EQ(data["checks"].size(), c.want.size()) << run.out;
    // The report's overall ok must equal the AND of every listed check.
    bool all_ok = true;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const JsonValue& got = data["checks"][i];
      EXPECT_EQ(got["check"], c.want[i].check);
      EXPECT_EQ(got["ok"], c.want[i].ok);
      // Details are matched by prefix because some of them, like the failed request, carry text
      // after a fixed start.
      EXPECT_TRUE(got["detail"].get<std::string>().starts_with(c.want[i].detail_prefix))
          << got["detail"];
      all_ok = all_ok && c.want[i].ok;
    }
    EXPECT_EQ(data["ok"], all_ok);
  }

  // Human mode prints one ✓ line per check, in the same order as the JSON checks.
  user.write("app.toml", "app = \"secure\"\nproject = \"demo\"\n");
  const RunResult human = kelto({"app", "doctor"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out, "✓ auth: credentials resolved\n✓ api: " + base +
                           "\n✓ app: secure is Running\n✓ dns: localhost resolves\n");
}

// Problems are listed in rule order: app, image, then port or schedule. Each gets a ✗ line on
// stdout, and stderr holds them all joined with "; ", with exit 2. A blank app counts as missing,
// and a missing project stops the run before any problem is listed.
TEST(AppValidate, ProblemsInRuleOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> manifest;
    int status;
    std::string out;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {"valid", k_manifest, 0, "✓ app.toml is valid.\n", ""},
      {"three problems", "app = \" \"\nproject = \"demo\"\nkind = \"web\"\n", 2,
       "✗ `app` is required\n✗ [deploy].image is required (or pass --image at deploy)\n"
       "✗ [http].port is required for a web app\n",
       "error: `app` is required; [deploy].image is required (or pass --image at deploy); "
       "[http].port is required for a web app\n"},
      {"cron without a schedule",
       "app = \"job\"\nproject = \"demo\"\nkind = \"cron\"\n[deploy]\nimage = \"i\"\n", 2,
       "✗ [cron].schedule is required for a cron app\n",
       "error: [cron].schedule is required for a cron app\n"},
      {"static without an image", "app = \"site\"\nproject = \"demo\"\nkind = \"static\"\n", 2,
       "✗ [deploy].image is required (or pass --image at deploy)\n",
       "error: [deploy].image is required (or pass --image at deploy)\n"},
      {"no project wins over problems", "app = \" \"\n", 2, "",
       "error: no project — pass --project, set it in app.toml, or `kelto projects use <p>`\n"},
      {"no app.toml", std::nullopt, 4, "", "error: no app.toml in the current directory"},
      {"invalid app.toml", "app = \n", 2, "", "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default session per case is used, since validation of the local file is all that is
    // checked.
    const Session user;
    if (c.manifest) {
      user.write("app.toml", *c.manifest);
    }
    const RunResult run = user.run({"app", "validate"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
    // Only messages given whole are compared exactly; the missing-file and parse errors are
    // matched by prefix.
    if (c.err_prefix.ends_with('\n')) {
      EXPECT_EQ(run.err, c.err_prefix);
    }
  }
}

// Diff compares the manifest's image and replicas with the server's app web, image first. Missing
// local replicas count as 1, so "1 vs 2" is a difference, while a missing local image is never
// one.
TEST_F(AppVerbs, DiffComparesImageAndReplicas) {
  struct Case {
    std::string name;
    std::string deploy_and_scale; // the app.toml text after app and project
    std::string human;
    JsonValue diffs;
  };
  const std::vector<Case> cases = {
      {"replicas default to 1", "[deploy]\nimage = \"img:1\"\n", "~ replicas: local=1 server=2\n",
       JsonValue::parse(R"([{"field": "replicas", "local": 1, "server": 2}])")},
      {"image differs", "[deploy]\nimage = \"img:2\"\n[scale]\nreplicas = 2\n",
       "~ image: local=\"img:2\" server=\"img:1\"\n",
       JsonValue::parse(R"([{"field": "image", "local": "img:2", "server": "img:1"}])")},
      {"both differ", "[deploy]\nimage = \"img:2\"\n[scale]\nreplicas = 3\n",
       "~ image: local=\"img:2\" server=\"img:1\"\n~ replicas: local=3 server=2\n",
       JsonValue::parse(R"([{"field": "image", "local": "img:2", "server": "img:1"},
                            {"field": "replicas", "local": 3, "server": 2}])")},
      {"in sync", "[deploy]\nimage = \"img:1\"\n[scale]\nreplicas = 2\n",
       "✓ app.toml matches the server's desired state.\n", JsonValue::array()},
      {"no local image is never a difference", "[scale]\nreplicas = 2\n",
       "✓ app.toml matches the server's desired state.\n", JsonValue::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest is rewritten for each case with the same app and project lines and the case's
    // tail.
    user.write("app.toml", "app = \"web\"\nproject = \"demo\"\n" + c.deploy_and_scale);
    // The global app option does not change which app is compared.
    const RunResult human = kelto({"-a", "ghost", "app", "diff"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, c.human);
    const JsonValue data = last_json_line(kelto({"--json", "-a", "ghost", "app", "diff"}).out);
    EXPECT_EQ(data["data"]["diffs"], c.diffs);
    // inSync is true exactly when the diffs array is empty.
    EXPECT_EQ(data["data"]["inSync"], c.diffs.empty());
  }

  // With the manifest gone, diff has no local side and exits 4.
  std::filesystem::remove(user.work() / "app.toml");
  const RunResult missing = kelto({"app", "diff"});
  EXPECT_EQ(missing.status, 4);
}

TEST_F(AppVerbs, ReleasesAndRollback) {
  const RunResult releases = kelto({"app", "releases"});
  EXPECT_EQ(releases.status, 0) << releases.err;
  // OUTCOME is as wide as "superseded" (10) plus 3, so "succeeded" is followed by 4 spaces.
  EXPECT_EQ(releases.out, "Releases for web\n"
                          "VERSION   OUTCOME      IMAGE   BY\n"
                          "v2        succeeded    img:2   ada\n"
                          "v1        superseded   img:1   bob\n");
  // The JSON data is the seeded deployment list unchanged.
  EXPECT_EQ(last_json_line(kelto({"--json", "app", "releases"}).out)["data"],
            seed()["apps"][0]["deployments"]);

  // A rollback creates a new version after the latest: v2 is current, so the rollback becomes v3,
  // and the next one v4.
  const RunResult back = kelto({"app", "rollback"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "✓ Rolled back web to v3.\n");
  const RunResult to = kelto({"--json", "app", "rollback", "--to", "2"});
  EXPECT_EQ(last_json_line(to.out)["data"]["status"]["currentVersion"], 4);

  const auto posts = sent(sim, "POST", "/v1/projects/demo/apps/app_web/rollback");
  ASSERT_EQ(posts.size(), 2U);
  // Without --to the request sends toVersion as null; with --to 2 it sends 2.
  EXPECT_EQ(posts[0], JsonValue::parse(R"({"spec": {"toVersion": null}})"));
  EXPECT_EQ(posts[1], JsonValue::parse(R"({"spec": {"toVersion": 2}})"));
}

} // namespace
} // namespace kelto::test
