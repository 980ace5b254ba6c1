// `app logs` through the real binary against the simulator: rows in both modes, scopes, context
// windows, the follow loop, statistics, SQL, the schema and the exit kinds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "process.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

// The bearer token the seed registers, tied to an email; the follow test passes it to its own
// server through use_api, because that server is a separate SimProcess.
constexpr const char* k_token = "tok-1";
// 2023-11-14T22:13:20Z in nanoseconds: the seeded rows lie just after it.
constexpr std::int64_t k_t0 = 1'700'000'000'000'000'000;
// Nanoseconds per second, so k_t0 + i * k_second steps in whole seconds: k_t0 + 20 * k_second is
// 1700000020000000000, the createdAt of r3.
constexpr std::int64_t k_second = 1'000'000'000;
// The window of the seeded rows, as --since and --until give it.
constexpr const char* k_since = "2023-11-14T22:00:00Z";
constexpr const char* k_until = "2023-11-14T23:00:00Z";
// The same bounds in nanoseconds, as the request query carries them: 22:00:00 lies 800 s before
// k_t0, giving 1699999200000000000, and 23:00:00 lies 2800 s after it, giving 1700002800000000000.
const std::string k_since_ns = "1699999200000000000";
const std::string k_until_ns = "1700002800000000000";

// Simulator state: one token, the log rows, the meta that row reads report, a canned stats answer
// and SQL answers keyed by statement text. Rows r1 to r4 belong to app web of project demo and all
// fall inside the --since/--until window. a1 is another app. p1 has no project but carries a
// component and a node, which keeps it out of app-scoped reads and lets --platform find it.
JsonValue seed() {
  JsonValue rows = JsonValue::parse(R"([
    {"id": "r1", "project": "demo", "app": "web", "createdAt": 1700000000000000000,
     "level": "info", "process": "web", "instance": 0, "message": "started",
     "resourceId": "pod-1"},
    {"id": "r2", "project": "demo", "app": "web", "createdAt": 1700000010000000000,
     "level": "warn", "process": "web", "instance": 1, "message": "upstream timeout",
     "resourceId": "pod-1"},
    {"id": "r3", "project": "demo", "app": "web", "createdAt": 1700000020000000000,
     "level": "error", "process": "worker", "message": "db timeout", "resourceId": "pod-1"},
    {"id": "r4", "project": "demo", "app": "web", "createdAt": 1700000025000000000,
     "level": "info", "process": "web", "instance": 0, "message": "healthy",
     "resourceId": "pod-2"},
    {"id": "a1", "project": "demo", "app": "api", "createdAt": 1700000005000000000,
     "message": "other app", "resourceId": "pod-3"},
    {"id": "p1", "createdAt": 1700000015000000000, "level": "event", "component": "vmm",
     "nodeId": "n1", "message": "vmm timeout", "resourceId": "vm-1"}
  ])");
  // Twenty-one hits in one app, each in its own resource, for the anchor limit of context reads.
  for (int i = 0; i < 21; ++i) {
    // Each busy row comes one second after the last and sits in its own resource pod-b<i>, so
    // every hit needs a window of its own; b0 is the oldest.
    rows.push_back({{"id", fmt::format("b{}", i)},
                    {"project", "demo"},
                    {"app", "busy"},
                    {"createdAt", k_t0 + i * k_second},
                    {"message", "hit"},
                    {"resourceId", "pod-b" + std::to_string(i)}});
  }
  // segmentsFetched 2 of 4 and 1536 bytes come back as "scanned 2/4 segments (1.5 KB)", since 1536
  // / 1024 is 1.5. The stats answer has partial set and one bucket with no total. The SQL key must
  // equal the statement argument verbatim; an unmatched statement, as in the failure table, ends
  // with exit 2.
  return {
      {"tokens", {{k_token, {{"email", "ada@acme.example"}}}}},
      {"logs",
       {{"rows", rows},
        {"meta", {{"segmentsFetched", 2}, {"segmentsListed", 4}, {"bytesScanned", 1536}}},
        {"stats", JsonValue::parse(R"({
           "buckets": [{"total": 0}, {"total": 5}, {"total": 10}, {}], "total": 15,
           "since": 1700000000000000000, "until": 1700003600000000000,
           "facets": {"level": {"info": 3, "warn": 3, "error": 9}},
           "meta": {"segmentsFetched": 1, "segmentsListed": 2, "bytesScanned": 2048,
                    "partial": true}})")},
        {"sql", JsonValue::parse(R"({
           "SELECT n, msg FROM logs": {"columns": ["n", "msg"],
                                       "rows": [{"n": 1, "msg": null}, {"n": 22}],
                                       "meta": {"segmentsFetched": 3, "segmentsListed": 3,
                                                "bytesScanned": 10}}})")}}},
  };
}

// Splits output on '\n' and drops the newline. A final newline adds no empty element and an empty
// string gives none, so "a\n\nb\n" yields {"a", "", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    // When no newline remains, end is npos, so substr takes the rest and start jumps to the end to
    // stop the loop.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Each test runs against the simulator seeded by seed(); sim, user and kelto come from SimFixture.
class Logs : public SimFixture {
protected:
  Logs() : SimFixture(seed()) {}

  // Without flags a read therefore targets app web of project demo, which is why the expected
  // queries start with scope=app&scopeId=demo&app=web.
  void SetUp() override { user.write("app.toml", "app = \"web\"\nproject = \"demo\"\n"); }

  // The paths (query included) of the requests `server` received under `prefix`.
  static std::vector<std::string> paths(const SimProcess& server, std::string_view prefix) {
    std::vector<std::string> found;
    for (const JsonValue& request : server.requests()) {
      const std::string path = request["path"].get<std::string>();
      // This is a prefix match, so "/v1/logs" also takes "/v1/logs/stats" and "/v1/logs/query"
      // paths; tests that count reads take the count before and after a run.
      if (path.starts_with(prefix)) {
        found.push_back(path);
      }
    }
    return found;
  }
};

// Of the seeded rows only r1 to r4 match app web of demo. They print in ascending time, with the
// level padded and the process shown as process/instance when an instance exists; worker has none.
TEST_F(Logs, ReadsAWindowOfRowsOldestFirst) {
  const RunResult run = kelto({"app", "logs", "--since", k_since, "--until", k_until});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "22:13:20 INFO   web/0          started\n"
                     "22:13:30 WARN   web/1          upstream timeout\n"
                     "22:13:40 ERROR  worker         db timeout\n"
                     "22:13:45 INFO   web/0          healthy\n");
  EXPECT_EQ(run.err, "4 rows · scanned 2/4 segments (1.5 KB)\n");
  // Exactly one read goes out, with the default limit of 200, excludeAudit on and both bounds in
  // nanoseconds.
  EXPECT_EQ(paths(sim, "/v1/logs"),
            std::vector<std::string>{"/v1/logs?scope=app&scopeId=demo&app=web&excludeAudit=true&"
                                     "limit=200&since=" +
                                     k_since_ns + "&until=" + k_until_ns});

  // --utc replaces the clock time with a full timestamp in milliseconds, and --level error leaves
  // only r3.
  const RunResult utc =
      kelto({"app", "logs", "--since", k_since, "--until", k_until, "--utc", "--level", "error"});
  EXPECT_EQ(utc.out, "2023-11-14T22:13:40.000Z ERROR  worker         db timeout\n");
}

// With --limit 2 the first page holds the two newest rows, r3 and r4, still printed oldest first.
// Stdout is NDJSON, one object per row followed by a closing envelope, while the summary goes to
// stderr.
TEST_F(Logs, JsonRowsPageOnWithTheCursor) {
  const RunResult first =
      kelto({"--json", "app", "logs", "--since", k_since, "--until", k_until, "--limit", "2"});
  EXPECT_EQ(first.status, 0) << first.err;
  const auto lines = lines_of(first.out);
  // Two rows and the envelope.
  ASSERT_EQ(lines.size(), 3U) << first.out;
  // Every row object carries the full key set in sorted order, with null where the seed has no
  // value (for example instance on the worker row); ts is the raw createdAt and time is its UTC
  // rendering.
  EXPECT_EQ(lines[0],
            R"({"attributes":null,"component":null,"id":"r3","instance":null,"level":"error",)"
            R"("message":"db timeout","node":null,"process":"worker","resource":"pod-1",)"
            R"("severity":null,"source":null,"span_id":null,"stream":null,)"
            R"("time":"2023-11-14T22:13:40.000Z","trace_id":null,"ts":1700000020000000000,)"
            R"("ts_observed":null,"ts_origin":null})");
  EXPECT_EQ(parse_json(lines[1]).value_or(JsonValue())["id"], "r4");
  // The cursor "2" appears in the envelope together with partial true, marking that rows remain.
  EXPECT_EQ(lines[2], R"({"command":"app.logs","data":{"cursor":"2","partial":true,"rows":2},)"
                      R"("ok":true})");
  // The stderr summary holds the page's cursor, the server meta, the scope and both bounds as
  // timestamps.
  EXPECT_EQ(first.err,
            R"({"cursor":"2","meta":{"bytesScanned":1536,"segmentsFetched":2,"segmentsListed":4},)"
            R"("partial":true,"rows":2,"scope":{"app":"web","kind":"app"},)"
            R"("since":"2023-11-14T22:00:00.000Z","until":"2023-11-14T23:00:00.000Z"})"
            "\n");

  // A cursor alone does not follow: the rest of the window, then the end.
  const RunResult rest = kelto({"--json", "app", "logs", "--since", k_since, "--until", k_until,
                                "--limit", "2", "--cursor", "2"});
  EXPECT_EQ(rest.status, 0) << rest.err;
  const auto rest_lines = lines_of(rest.out);
  ASSERT_EQ(rest_lines.size(), 3U) << rest.out;
  // The cursor skips the two rows already given, so this page brings r1 and r2, and a null cursor
  // with partial false marks the end.
  EXPECT_EQ(parse_json(rest_lines[0]).value_or(JsonValue())["id"], "r1");
  EXPECT_EQ(rest_lines[2], R"({"command":"app.logs","data":{"cursor":null,"partial":false,)"
                           R"("rows":2},"ok":true})");
}

// A table of flags and the one query each must produce. Precedence runs platform, then resource,
// then --all. A resource switches the scope to project and is percent-encoded. -a and --project
// override app.toml. The filter parameters follow limit in a fixed order: --limit 0 passes through
// unchanged, -q "a b&c" becomes a%20b%26c, and --level WARN+ arrives as severityMin.
TEST_F(Logs, ScopesAndFiltersShapeTheRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_path;
  };
  const std::string window = "&since=" + k_since_ns + "&until=" + k_until_ns;
  const Case cases[] = {
      {"platform wins over a resource",
       {"--platform", "--resource", "pod-1"},
       "/v1/logs?scope=platform&excludeAudit=true&limit=200" + window},
      {"resource wins over all",
       {"--resource", "pod 1", "--all"},
       "/v1/logs?scope=project&scopeId=demo&resource=pod%201&excludeAudit=true&limit=200" + window},
      {"whole project",
       {"--all"},
       "/v1/logs?scope=project&scopeId=demo&excludeAudit=true&limit=200" + window},
      {"the global app option",
       {"-a", "api", "--project", "other"},
       "/v1/logs?scope=app&scopeId=other&app=api&excludeAudit=true&limit=200" + window},
      {"filters",
       {"--level", "WARN+", "-q", "a b&c", "--node", "n1", "--limit", "0"},
       "/v1/logs?scope=app&scopeId=demo&app=web&excludeAudit=true&limit=0&nodeId=n1&"
       "q=a%20b%26c&severityMin=13" +
           window},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator keeps every request across the loop, so the count taken before the run lets
    // the next assertion check that exactly one read was added.
    const std::size_t before = paths(sim, "/v1/logs").size();
    std::vector<std::string> args = {"app", "logs", "--since", k_since, "--until", k_until};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = kelto(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto sent = paths(sim, "/v1/logs");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), c.want_path);
  }
}

// There is no token, and the API address has nothing listening, so a success with empty stderr
// shows the schema is printed without a request. With stats after the flag, the output is still
// the log row schema.
TEST_F(Logs, SchemaNeedsNoCredentials) {
  auto vars = base_env(user.home());
  vars["KELTO_API"] = "http://127.0.0.1:9"; // nothing listens there
  const RunResult human = run_process(
      {.argv = {KELTO_BIN, "app", "logs", "--schema", "stats"}, .env = vars, .cwd = user.home()});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.err, "");
  const auto schema = parse_json(human.out);
  ASSERT_TRUE(schema.has_value()) << human.out;
  EXPECT_EQ((*schema)["title"], "kelto log row");
  // Human output is indented JSON, with $schema as the first key and description next.
  EXPECT_TRUE(human.out.starts_with("{\n  \"$schema\": \"https://json-schema.org/draft/2020-12/"
                                    "schema\",\n  \"description\": "));

  // In JSON mode, -f and an unparsable --since do not stop it: the same schema text is followed by
  // one envelope line.
  const RunResult json = run_process(
      {.argv = {KELTO_BIN, "--json", "app", "logs", "--schema", "-f", "--since", "nonsense"},
       .env = vars,
       .cwd = user.home()});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, human.out + R"({"command":"app.logs","data":{"schema":"printed"},"ok":true})"
                                  "\n");
}

// The query matches r2 and r3, both in pod-1. Each hit opens a project-scoped read of its
// resource, from 30 s before it to 30 s after. r3's window spans k_t0 - 10 s to k_t0 + 50 s and so
// already holds r1, r2 and r3; the merge prints each of them once.
TEST_F(Logs, ContextWindowsAroundHitsAreMergedAndDeduplicated) {
  const RunResult run = kelto(
      {"app", "logs", "--since", k_since, "--until", k_until, "-q", "timeout", "--context", "30s"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Both hits lie in pod-1; their windows overlap, so every row of pod-1 appears once, and the
  // row of pod-2 that holds no hit stays out.
  EXPECT_EQ(run.out, "22:13:20 INFO   web/0          started\n"
                     "22:13:30 WARN   web/1          upstream timeout\n"
                     "22:13:40 ERROR  worker         db timeout\n");
  // The window query for a hit at `at`: for r3, at = k_t0 + 20 s gives since=1699999990000000000
  // and until=1700000050000000000.
  const auto window = [](std::int64_t at) {
    return "/v1/logs?scope=project&scopeId=demo&resource=pod-1&excludeAudit=true&limit=200&since=" +
           std::to_string(at - 30 * k_second) + "&until=" + std::to_string(at + 30 * k_second);
  };
  // The search read comes first, then the windows, newest hit first: r3 at +20 s before r2 at +10
  // s.
  EXPECT_EQ(paths(sim, "/v1/logs"),
            (std::vector<std::string>{"/v1/logs?scope=app&scopeId=demo&app=web&excludeAudit=true&"
                                      "limit=200&q=timeout&since=" +
                                          k_since_ns + "&until=" + k_until_ns,
                                      window(k_t0 + 20 * k_second), window(k_t0 + 10 * k_second)}));

  const RunResult json = kelto({"--json", "app", "logs", "--since", k_since, "--until", k_until,
                                "-q", "timeout", "--context", "30s"});
  const auto lines = lines_of(json.out);
  // Three merged rows and the envelope; the envelope reports the context and the row count but no
  // cursor.
  ASSERT_EQ(lines.size(), 4U) << json.out;
  EXPECT_EQ(lines[3], R"({"command":"app.logs","data":{"context":"30s","rows":3},"ok":true})");
  // The summary reuses the search read's meta with partial false added, and gives a null cursor.
  EXPECT_EQ(json.err, R"({"cursor":null,"meta":{"bytesScanned":1536,"partial":false,)"
                      R"("segmentsFetched":2,"segmentsListed":4},"partial":false,"rows":3,)"
                      R"("scope":{"app":"web","kind":"app"},"since":"2023-11-14T22:00:00.000Z",)"
                      R"("until":"2023-11-14T23:00:00.000Z"})"
                      "\n");

  // On the platform plane a window keeps to the hit's node instead of its resource.
  const std::size_t before = paths(sim, "/v1/logs").size();
  // p1 is the only platform row matching vmm. It lies at k_t0 + 15 s, so with 1 s of context its
  // window runs from k_t0 + 14 s to k_t0 + 16 s and filters on nodeId=n1. Two reads go out: the
  // search and this window.
  const RunResult platform = kelto({"app", "logs", "--platform", "--since", k_since, "--until",
                                    k_until, "-q", "vmm", "--context", "1s"});
  EXPECT_EQ(platform.out, "22:13:35 EVENT  vmm            vmm timeout\n");
  const auto sent = paths(sim, "/v1/logs");
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent.back(), "/v1/logs?scope=platform&excludeAudit=true&limit=200&nodeId=n1&since=" +
                             std::to_string(k_t0 + 14 * k_second) +
                             "&until=" + std::to_string(k_t0 + 16 * k_second));

  // Without -q the context flag is ignored.
  const RunResult plain =
      kelto({"app", "logs", "--since", k_since, "--until", k_until, "--context", "30s"});
  // The flag alone yields the plain read of the four web rows.
  EXPECT_EQ(lines_of(plain.out).size(), 4U);
}

// Twenty-one hits in app busy, each in its own resource, with a zero-length context. Only 20
// windows go out, each recognisable by its resource=pod-b parameter, and the oldest hit, b0, is
// the one dropped.
TEST_F(Logs, AtMostTwentyHitsAnchorWindows) {
  const RunResult run = kelto({"--json", "app", "logs", "-a", "busy", "--since", k_since, "--until",
                               k_until, "-q", "hit", "--context", "0s"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::size_t windows = 0;
  for (const std::string& path : paths(sim, "/v1/logs")) {
    windows += path.find("&resource=pod-b") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(windows, 20U);
  // The oldest hit anchors no window and its row is left out, so the answer says it is partial.
  const JsonValue summary = parse_json(run.err).value_or(JsonValue());
  EXPECT_EQ(summary["rows"], 20);
  EXPECT_EQ(summary["partial"], true);
  EXPECT_EQ(summary["meta"]["partial"], true);
  // Rows are NDJSON, so b0 would show up as "b0" in an id field.
  EXPECT_EQ(run.out.find("\"b0\""), std::string::npos);
}

// --buckets becomes limit=30 in the request, and the --limit 500 given alongside is not sent;
// without --until the query carries no until. Against the peak of 10, the bucket totals 0, 5 and
// 10 and the missing one draw as a blank, a middle bar, a full bar and a blank. The heading bounds
// come from the answer's since and until (22:13:20 to 23:13:20), not from the flags.
TEST_F(Logs, StatisticsInBothModes) {
  const RunResult human =
      kelto({"app", "logs", "stats", "--buckets", "30", "--limit", "500", "--since", k_since});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, " ▅█ \n"
                       "2023-11-14T22:13:20.000Z  →  2023-11-14T23:13:20.000Z   (peak 10/bucket)\n"
                       "15 rows\n"
                       "  level      error 9 · info 3 · warn 3\n");
  // 2048 bytes print as 2.0 KB, and partial in the answer's meta adds the budget warning.
  const std::string scan = "scanned 1/2 segments (2.0 KB) · ⚠ the scan budget bit — this answer "
                           "covers only part of the window\n";
  EXPECT_EQ(human.err, scan);
  EXPECT_EQ(paths(sim, "/v1/logs/stats"),
            std::vector<std::string>{"/v1/logs/stats?scope=app&scopeId=demo&app=web&"
                                     "excludeAudit=true&limit=30&since=" +
                                     k_since_ns});

  // In JSON mode the answer is written back as one compact object with sorted keys, and stderr
  // keeps the same human scan line.
  const RunResult json = kelto({"--json", "app", "logs", "stats"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({"buckets":[{"total":0},{"total":5},{"total":10},{}],)"
                      R"("facets":{"level":{"error":9,"info":3,"warn":3}},)"
                      R"("meta":{"bytesScanned":2048,"partial":true,"segmentsFetched":1,)"
                      R"("segmentsListed":2},"since":1700000000000000000,"total":15,)"
                      R"("until":1700003600000000000})"
                      "\n");
  EXPECT_EQ(json.err, scan);
}

TEST_F(Logs, SqlInBothModes) {
  const RunResult human = kelto({"app", "logs", "sql", "SELECT n, msg FROM logs", "--platform",
                                 "--since", k_since, "--until", k_until, "--level", "error"});
  EXPECT_EQ(human.status, 0) << human.err;
  // Both null and a missing value print as an em dash. The n column is as wide as "22", each rule
  // is as wide as its column, and 10 bytes print as 10 B.
  EXPECT_EQ(human.out, "n   msg\n──  ───\n1   —  \n22  —  \n");
  EXPECT_EQ(human.err, "scanned 3/3 segments (10 B)\n");

  const RunResult json = kelto({"--json", "app", "logs", "sql", "SELECT n, msg FROM logs"});
  EXPECT_EQ(json.status, 0) << json.err;
  // JSON mode writes the answer compactly with sorted keys, keeping msg null in the first row and
  // leaving it absent in the second.
  EXPECT_EQ(json.out, R"({"columns":["n","msg"],"meta":{"bytesScanned":10,"segmentsFetched":3,)"
                      R"("segmentsListed":3},"rows":[{"msg":null,"n":1},{"n":22}]})"
                      "\n");

  std::vector<JsonValue> bodies;
  // SQL runs post to /v1/logs/query with a JSON body; each of the two runs sent one.
  for (const JsonValue& request : sim.requests()) {
    if (request["path"] == "/v1/logs/query") {
      bodies.push_back(parse_json(request["body"].get<std::string>()).value_or(JsonValue()));
    }
  }
  ASSERT_EQ(bodies.size(), 2U);
  // With --platform the body holds the scope, both bounds in nanoseconds and the statement;
  // --level error adds nothing to it.
  EXPECT_EQ(dump_compact(bodies[0]),
            R"({"scope":"platform","since":1699999200000000000,"sql":"SELECT n, msg FROM logs",)"
            R"("until":1700002800000000000})");
  // Without flags the body has four fields, among them app web and scopeId demo from app.toml and
  // an integer since.
  EXPECT_EQ(bodies[1].size(), 4U);
  EXPECT_EQ(bodies[1]["app"], "web");
  EXPECT_EQ(bodies[1]["scopeId"], "demo");
  EXPECT_TRUE(bodies[1]["since"].is_number_integer());
}

// Each case may install a fault, runs once, and must end with an empty stdout, the given exit code
// and exactly the given stderr. A 429 or a quota code on a row read exits 9. A code that only
// resembles one, a malformed success and a 429 on stats exit 1. Bad flags and an unsupported
// statement exit 2.
TEST_F(Logs, FailedRequestsEndWithTheirKind) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    JsonValue fault;
    int want_status;
    std::string want_err;
  };
  const std::vector<std::string> rows = {"app", "logs", "--since", k_since};
  const Case cases[] = {
      {"rows: 429 without a body",
       rows,
       {{"path", "^/v1/logs\\?"}, {"status", 429}},
       9,
       "error: HTTP 429 Too Many Requests\n"},
      {"rows: a quota code",
       rows,
       {{"path", "^/v1/logs\\?"},
        {"status", 403},
        {"body", {{"code", "quota_exceeded"}, {"detail", "daily quota used up"}}}},
       9,
       "error: daily quota used up\n"},
      {"rows: a code that only looks like one",
       rows,
       {{"path", "^/v1/logs\\?"}, {"status", 500}, {"body", {{"code", "Budget"}}}},
       1,
       "error: HTTP 500 Internal Server Error\n"},
      {"rows: a success that is not JSON",
       rows,
       {{"path", "^/v1/logs\\?"}, {"status", 200}, {"body", "<html>busy</html>"}},
       1,
       "error: bad response: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'\n"},
      {"rows: a success that is JSON but not an array",
       rows,
       {{"path", "^/v1/logs\\?"}, {"status", 200}, {"body", {{"rows", JsonValue::array()}}}},
       1,
       "error: bad response: expected an array of log rows, got a JSON object\n"},
      {"stats: 429 is a plain failure",
       {"app", "logs", "stats"},
       {{"path", "^/v1/logs/stats"}, {"status", 429}},
       1,
       "error: HTTP 429 Too Many Requests\n"},
      {"sql: an unknown statement",
       {"app", "logs", "sql", "DROP TABLE logs"},
       JsonValue(),
       2,
       "error: statement not supported by the simulator\n"},
      {"a bad time flag",
       {"app", "logs", "--until", "3ax"},
       JsonValue(),
       2,
       "error: not a duration or timestamp: '3ax'\n"},
      {"a bad context window",
       {"app", "logs", "-q", "x", "--since", "1h", "--context", "30x"},
       JsonValue(),
       2,
       "error: unknown duration unit 'x' (use s/m/h/d)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only cases meant to reach a failing server install a fault; a null fault leaves the
    // simulator as seeded.
    if (!c.fault.is_null()) {
      sim.add_fault(c.fault);
    }
    const RunResult run = kelto(c.args);
    EXPECT_EQ(run.status, c.want_status);
    EXPECT_EQ(run.err, c.want_err);
    EXPECT_EQ(run.out, "");
  }
  // In JSON mode a usage error goes to stderr as an envelope with code usage, with exit 2 as in
  // human mode.
  const RunResult json = kelto({"--json", "app", "logs", "--since", "1h", "--until", "99:99"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.err, R"({"command":"app.logs","error":{"code":"usage","message":)"
                      R"("not a time of day: '99:99'"},"ok":false})"
                      "\n");
}

TEST_F(Logs, OddAnswersRenderWithoutCursorOrMeta) {
  // The answer mixes a float createdAt and a string createdAt with a bare number and a null. Its
  // headers carry a link whose cursor holds a control character and a space, and a meta that is
  // not JSON. All four entries still come out as rows, neither header is taken up, and the run
  // succeeds.
  sim.add_fault({{"path", "^/v1/logs\\?"},
                 {"status", 200},
                 {"body", JsonValue::parse(R"([{"createdAt": 1.5, "message": "float"},
                                               {"createdAt": "7", "message": "text"},
                                               3, null])")},
                 {"headers", {{"link", "<x?cursor=a\x7f b>"}, {"x-kelto-log-meta", "{not json"}}}});
  const RunResult run = kelto({"--json", "app", "logs", "--since", "1h"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  // Four rows and the envelope; the first row printed has every field null.
  ASSERT_EQ(lines.size(), 5U) << run.out;
  EXPECT_EQ(lines[0], R"({"attributes":null,"component":null,"id":null,"instance":null,)"
                      R"("level":null,"message":null,"node":null,"process":null,"resource":null,)"
                      R"("severity":null,"source":null,"span_id":null,"stream":null,"time":null,)"
                      R"("trace_id":null,"ts":null,"ts_observed":null,"ts_origin":null})");
  EXPECT_EQ(lines[4], R"({"command":"app.logs","data":{"cursor":null,"partial":false,"rows":4},)"
                      R"("ok":true})");
  // The unreadable meta header leaves meta null in the summary.
  EXPECT_NE(run.err.find(R"("meta":null)"), std::string::npos);
}

// A message is the app's own text: a stack trace and CRLF-ended lines keep their lines, while the
// fields before it and any other control character stay visible on the row's first line.
TEST_F(Logs, AMessageIsWrittenAsItsLines) {
  // Rows arrive newest first and print oldest first. The stack trace keeps its lines, and the CRLF
  // message keeps a carriage return before each newline. A control character in the process or on
  // the message's first line prints as a \x escape, and the process column is padded after
  // escaping.
  const JsonValue rows = JsonValue::parse(R"([
    {"createdAt": 1700000002000000000, "process": "w\neb", "message": "50%\r\u001b[2J100%"},
    {"createdAt": 1700000001000000000, "process": "web", "message": "served\r\nGET /\r"},
    {"createdAt": 1700000000000000000, "level": "error", "process": "web",
     "message": "TypeError: x is undefined\n    at f app.js:1\n    at g app.js:2"}
  ])");
  // A count of 2 lets the fault answer both the text run and the JSON run.
  sim.add_fault({{"path", "^/v1/logs\\?"}, {"status", 200}, {"count", 2}, {"body", rows}});
  const RunResult text = kelto({"app", "logs", "--since", "1h"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "22:13:20 ERROR  web            TypeError: x is undefined\n"
                      "    at f app.js:1\n"
                      "    at g app.js:2\n"
                      "22:13:21 INFO   web            served\r\n"
                      "GET /\r\n"
                      "22:13:22 INFO   w\\x0aeb        50%\\x0d\\x1b[2J100%\n");

  const RunResult json = kelto({"--json", "app", "logs", "--since", "1h"});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto lines = lines_of(json.out);
  ASSERT_EQ(lines.size(), 4U) << json.out;
  // JSON keeps each message exactly, only JSON-escaped.
  const std::string want[] = {
      R"("message":"TypeError: x is undefined\n    at f app.js:1\n    at g app.js:2")",
      R"("message":"served\r\nGET /\r")",
      R"("message":"50%\r\u001b[2J100%")",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  }
}

TEST_F(Logs, ColourOnlyOnATerminalAndWithoutNoColor) {
  // `script` gives the program a terminal for standard output.
  const auto on_terminal = [this](const std::string& extra) {
    // The flags are joined into one command line because script runs it through a shell; k_since
    // and k_until hold no spaces.
    const std::string command = std::string(KELTO_BIN) + " app logs --level warn --since " +
                                k_since + " --until " + k_until + extra;
    return run_process({.argv = {"/usr/bin/script", "-qec", command, "/dev/null"},
                        .env = user.env,
                        .cwd = user.work()});
  };
  const RunResult coloured = on_terminal("");
  EXPECT_EQ(coloured.status, 0) << coloured.err;
  // On a terminal the level sits inside an escape sequence with the reset after its padding, so
  // the columns line up with the plain output.
  EXPECT_NE(coloured.out.find("22:13:30 \x1b[33mWARN  \x1b[0m web/1          upstream timeout"),
            std::string::npos)
      << coloured.out;
  const RunResult plain = on_terminal(" --no-color");
  EXPECT_NE(plain.out.find("22:13:30 WARN   web/1          upstream timeout"), std::string::npos)
      << plain.out;
  // With --no-color no escape byte appears anywhere.
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  const RunResult piped =
      kelto({"app", "logs", "--level", "warn", "--since", k_since, "--until", k_until});
  EXPECT_EQ(piped.out, "22:13:30 WARN   web/1          upstream timeout\n");
}

// Rows that cannot be written are passed over for the next, but a read whose rows were lost ends
// with the failed-write exit once its page is done, and a follow ends at once rather than poll for
// a reader that is not there.
TEST_F(Logs, AFullStandardOutputEndsWithTheFailedWriteExit) {
  // A follow that kept polling would run into this limit, which the timed_out check then catches.
  user.timeout = std::chrono::seconds(20);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::size_t reads;
  } cases[] = {
      {"text rows", {"app", "logs", "--since", k_since}, 1},
      {"NDJSON rows", {"--json", "app", "logs", "--since", k_since}, 1},
      {"rows around hits",
       {"app", "logs", "--since", k_since, "--until", k_until, "-q", "timeout", "--context", "30s"},
       3},
      {"a follow's first rows", {"app", "logs", "-f", "--since", k_since, "--until", k_until}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell sends stdout to /dev/full, where every write fails with ENOSPC, then execs the
    // binary passed as $0 with the case's arguments.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", KELTO_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::size_t reads_before = paths(sim, "/v1/logs").size();
    const RunResult run = user.run_program(argv);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("kelto: failed writing to stdout: No space left on device\n"),
              std::string::npos)
        << run.err;
    // The plain reads and the follow make one read each, so the follow never polls; the context
    // case still makes its search and both window reads.
    EXPECT_EQ(paths(sim, "/v1/logs").size(), reads_before + c.reads);
  }
}

// A follow that picks up rows appended while it runs. The simulator answers the third read with a
// budget error, which ends a follow as a reader that leaves does.
TEST_F(Logs, FollowPrintsNewRowsUntilAReadFails) {
  // Rows are given by age ("ago") rather than by time, and l3 becomes visible only after one poll;
  // fail_after makes the third read answer 403 with a scan_budget code.
  JsonValue live = seed();
  live["logs"]["rows"] = JsonValue::parse(R"([
    {"id": "l1", "project": "demo", "app": "web", "ago": 30, "message": "first"},
    {"id": "l2", "project": "demo", "app": "web", "ago": 20, "message": "second"},
    {"id": "l3", "project": "demo", "app": "web", "ago": 1, "visible_after_polls": 1,
     "message": "appended"}
  ])");
  live["logs"]["fail_after"] = {
      {"reads", 2},
      {"status", 403},
      {"body", {{"code", "scan_budget"}, {"detail", "log scan budget exhausted"}}}};
  const SimProcess server{live};
  user.use_api(server.base_url(), k_token);
  const RunResult run = kelto({"--json", "app", "logs", "-f", "--since", "10m", "--until", "-1h",
                               "--cursor", "0", "--limit", "5"});
  // The budget code maps to exit 9 and code budget_exhausted. The envelope is stderr's last line,
  // found by searching back from before the final newline.
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1),
            R"({"command":"app.logs","error":{"code":"budget_exhausted",)"
            R"("message":"log scan budget exhausted"},"ok":false})"
            "\n");
  // l1 and l2 come from the first page, l3 from the poll.
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3U) << run.out;
  std::vector<std::string> ids;
  for (const std::string& line : lines) {
    ids.push_back(parse_json(line).value_or(JsonValue())["id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"l1", "l2", "l3"}));

  // The poll starts just after the newest row printed and drops the bound and the cursor.
  const std::int64_t newest = parse_json(lines[1]).value_or(JsonValue())["ts"].get<std::int64_t>();
  const auto sent = paths(server, "/v1/logs");
  // Three reads: the first page, one poll bringing l3, then the failing read.
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_NE(sent[0].find("&cursor=0&"), std::string::npos);
  EXPECT_NE(sent[0].find("&until="), std::string::npos);
  EXPECT_EQ(sent[1], "/v1/logs?scope=app&scopeId=demo&app=web&excludeAudit=true&limit=5&since=" +
                         std::to_string(newest + 1));
  // The poll's page has its own summary: its since, no bound, no cursor, no meta.
  const auto summaries = lines_of(run.err);
  ASSERT_EQ(summaries.size(), 3U) << run.err;
  const JsonValue poll = parse_json(summaries[1]).value_or(JsonValue());
  EXPECT_EQ(poll["rows"], 1);
  EXPECT_EQ(poll["until"], nullptr);
  EXPECT_EQ(poll["cursor"], nullptr);
  EXPECT_EQ(poll["meta"], nullptr);
}

} // namespace
} // namespace kelto::test
