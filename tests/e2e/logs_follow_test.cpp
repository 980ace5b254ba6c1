// The follow loop of `app logs` run in process on a simulated clock against the simulator, whose
// faults hand out one page per read: what each poll asks for and what it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ranges>
#include <unistd.h>

#include "core/json.hpp"
#include "entry/handlers.hpp"
#include "logs/command.hpp"
#include "session.hpp"
#include "sim.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

class LogsFollow : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("KELTO_API", sim.base_url().c_str(), 1);
    ::setenv("KELTO_API_TOKEN", "tok-1", 1);
  }
  void TearDown() override {
    ::unsetenv("KELTO_API");
    ::unsetenv("KELTO_API_TOKEN");
  }

  // Queues one answer of the feed per element of `pages` (a JSON array is a page, an object a
  // failure {"status", "body"}); `use` says whether the follow must read them all.
  void queue(const std::vector<JsonValue>& pages, FaultUse use = FaultUse::required) const {
    for (const JsonValue& page : pages) {
      if (page.is_array()) {
        sim.add_fault({{"path", "^/v1/logs\\?"}, {"status", 200}, {"body", page}}, use);
      } else {
        sim.add_fault(
            {{"path", "^/v1/logs\\?"}, {"status", page["status"]}, {"body", page["body"]}}, use);
      }
    }
  }

  // Runs `app logs -f` (or, without `tail`, `app logs --no-follow`) for the app web of project
  // demo with `json` output to `out`, taking `now` as the current time; the simulated clock records
  // each pause.
  Status follow(bool json, std::FILE* out, std::int64_t now) {
    Clock clock{.now = [] { return std::chrono::steady_clock::time_point{}; },
                .sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }};
    RunContext run({.json = json, .project = "demo", .app = "web"},
                   OutputContext{.command = "app.logs",
                                 .json = json,
                                 .streams = {.in = stdin, .out = out, .err = err}},
                   clock);
    AppLogs cmd;
    cmd.args.follow = tail;
    cmd.args.no_follow = !tail;
    cmd.args.limit = limit;
    return logs_command(run, cmd, now);
  }

  // The `since` values of the feed reads `server` received so far.
  static std::vector<std::string> sinces(const SimProcess& server) {
    std::vector<std::string> found;
    for (const JsonValue& request : server.requests()) {
      const std::string path = request["path"].get<std::string>();
      const std::size_t at = path.find("&since=");
      found.push_back(at == std::string::npos ? "" : path.substr(at + 7));
    }
    return found;
  }
  std::vector<std::string> sinces() const { return sinces(sim); }

  // The `message` of each NDJSON row printed to `out`.
  static std::vector<std::string> messages(std::FILE* out) {
    std::vector<std::string> found;
    for (const std::string line :
         std::views::split(stream_text(out), '\n') |
             std::views::transform([](auto r) { return std::string(r.begin(), r.end()); })) {
      if (!line.empty()) {
        found.push_back(parse_json(line).value_or(JsonValue())["message"].get<std::string>());
      }
    }
    return found;
  }

  SimProcess sim{JsonValue{{"tokens", {{"tok-1", {{"email", "ada@acme.example"}}}}}}};
  std::FILE* err = std::tmpfile();
  std::vector<std::chrono::milliseconds> pauses;
  std::int64_t limit = k_default_log_limit;
  bool tail = true;
};

TEST_F(LogsFollow, PrintsOnlyUnseenRowsAndNeverMovesTheWatermarkBack) {
  queue({
      JsonValue::parse(R"([{"id": "a", "createdAt": 100, "message": "a"}])"),
      // Only a row already printed: nothing at all is written for this poll.
      JsonValue::parse(R"([{"id": "a", "createdAt": 100, "message": "a"}])"),
      JsonValue::parse(R"([{"id": "b", "createdAt": 300, "message": "b"},
                          {"id": "a", "createdAt": 100, "message": "a"},
                          {"createdAt": 50, "message": "no id"}])"),
      // An older new row is printed, and the next poll still starts after the newest.
      JsonValue::parse(R"([{"id": "d", "createdAt": 200, "message": "d"}])"),
      JsonValue{{"status", 429}, {"body", nullptr}},
  });
  std::FILE* out = std::tmpfile();
  const Status status = follow(true, out, 7'000'000'000);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, ErrorKind::budget_exhausted);

  EXPECT_EQ(messages(out), (std::vector<std::string>{"a", "no id", "b", "d"}));
  EXPECT_EQ(sinces(), (std::vector<std::string>{"-3593000000000", "101", "101", "301", "301"}));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, k_follow_poll));
  // One summary per printed page: the first page and the two polls that printed rows.
  const std::string summaries = stream_text(err);
  EXPECT_EQ(std::count(summaries.begin(), summaries.end(), '\n'), 3);
  EXPECT_NE(summaries.find(R"("rows":1,"scope":{"app":"web","kind":"app"},)"
                           R"("since":"1970-01-01T00:00:00.000Z")"),
            std::string::npos);
  std::fclose(out);
}

// Rows the feed repeats long after they were printed: one far behind the watermark, and one
// without a time at all.
TEST_F(LogsFollow, RowsRepeatedLongAfterArePrintedOnce) {
  constexpr std::int64_t later = 400 * k_nanos_per_second;
  queue({
      JsonValue::parse(R"([{"id": "a", "createdAt": 100, "message": "a"},
                          {"id": "x", "message": "untimed"}])"),
      JsonValue::array({{{"id", "b"}, {"createdAt", later}, {"message", "b"}}}),
      JsonValue::parse(R"([{"id": "x", "message": "untimed"},
                          {"id": "a", "createdAt": 100, "message": "a"}])"),
      JsonValue{{"status", 429}, {"body", nullptr}},
  });
  std::FILE* out = std::tmpfile();
  const Status status = follow(true, out, 7'000'000'000);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, ErrorKind::budget_exhausted);
  EXPECT_EQ(messages(out), (std::vector<std::string>{"untimed", "a", "b"}));
  std::fclose(out);
}

// A feed that filters `since` by arrival sends a row that happened long before the watermark: it
// was never printed, so it is, and only once though two polls return it.
TEST_F(LogsFollow, ALateRowIsPrintedOnce) {
  constexpr std::int64_t now = 1'000 * k_nanos_per_second;
  const auto row = [](const char* id, std::int64_t ago) {
    return JsonValue{{"id", id}, {"createdAt", now - ago * k_nanos_per_second}, {"message", id}};
  };
  queue({
      JsonValue::array({row("a", 5)}),
      JsonValue::array({row("b", 1), row("late", 900)}),
      JsonValue::array({row("late", 900)}),
      JsonValue{{"status", 429}, {"body", nullptr}},
  });
  std::FILE* out = std::tmpfile();
  const Status status = follow(true, out, now);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, ErrorKind::budget_exhausted);
  EXPECT_EQ(messages(out), (std::vector<std::string>{"a", "late", "b"}));
  std::fclose(out);
}

// A follow whose reader has gone ends with the failed-write exit before it polls again, whether
// the rows it had could not be written or it had none to write; a single read whose rows could
// not be written ends the same way.
TEST_F(LogsFollow, AClosedReaderEndsTheReadWithTheFailedWriteExit) {
  const struct {
    const char* name;
    JsonValue first;
    bool tail;
  } cases[] = {
      {"a row it could not write", JsonValue::parse(R"([{"id": "x", "message": "x"}])"), true},
      {"nothing to write", JsonValue::array(), true},
      {"a single read", JsonValue::parse(R"([{"id": "x", "message": "x"}])"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tail = c.tail;
    const std::size_t earlier = sinces().size();
    // The first read asks for the hour before the start; a poll asks after it, and is answered
    // with an error so that a follow going on wrongly still ends.
    sim.add_fault({{"path", "^/v1/logs\\?.*&since=-"}, {"status", 200}, {"body", c.first}});
    sim.add_fault({{"path", "^/v1/logs\\?.*&since=[0-9]"}, {"status", 500}, {"body", nullptr}},
                  FaultUse::optional);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::FILE* out = ::fdopen(fds[1], "w");
    EXPECT_EXIT(
        {
          std::signal(SIGPIPE, SIG_IGN);
          [[maybe_unused]] const Status status = follow(false, out, 5'000'000'000);
        },
        ::testing::ExitedWithCode(1), "kelto: failed writing to stdout: Broken pipe");
    std::fclose(out);
    EXPECT_EQ(sinces().size(), earlier + 1);
  }
}

TEST_F(LogsFollow, AnUnreadablePageEndsTheFollow) {
  queue({
      JsonValue::parse(R"([{"id": "a", "createdAt": 100, "message": "a"}])"),
      JsonValue{{"status", 200}, {"body", "<html>upstream error</html>"}},
  });
  // Read only by a follow that goes on past the unreadable page: a row it would print, then an
  // end, so such a follow fails here instead of polling for ever.
  queue(
      {
          JsonValue::parse(R"([{"id": "b", "createdAt": 200, "message": "b"}])"),
          JsonValue{{"status", 503}, {"body", nullptr}},
      },
      FaultUse::optional);
  std::FILE* out = std::tmpfile();
  const Status status = follow(true, out, 7'000'000'000);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, ErrorKind::failure);
  EXPECT_TRUE(status.error().message.starts_with("bad response: ")) << status.error().message;
  EXPECT_EQ(messages(out), std::vector<std::string>{"a"});
  EXPECT_EQ(sinces().size(), 2U);
  std::fclose(out);
}

// Five rows arrive between two polls of a follow that reads two rows a page: the poll reads the
// pages after its first one at once, before it pauses again, and prints all five oldest first.
TEST_F(LogsFollow, APollReadsEveryFullPageBeforeThePause) {
  JsonValue rows = JsonValue::array();
  rows.push_back({{"id", "old"},
                  {"project", "demo"},
                  {"app", "web"},
                  {"createdAt", 6'000'000'000},
                  {"message", "old"}});
  for (int i = 1; i <= 5; ++i) {
    rows.push_back({{"id", "n" + std::to_string(i)},
                    {"project", "demo"},
                    {"app", "web"},
                    {"createdAt", 6'000'000'000 + i},
                    {"visible_after_polls", 1},
                    {"message", "n" + std::to_string(i)}});
  }
  const SimProcess busy{
      JsonValue{{"tokens", {{"tok-1", {{"email", "ada@acme.example"}}}}},
                {"logs", {{"rows", rows}, {"fail_after", {{"reads", 4}, {"status", 500}}}}}}};
  ::setenv("KELTO_API", busy.base_url().c_str(), 1);
  std::FILE* out = std::tmpfile();
  limit = 2;
  const Status status = follow(true, out, 7'000'000'000);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "HTTP 500 Internal Server Error");

  EXPECT_EQ(messages(out), (std::vector<std::string>{"old", "n1", "n2", "n3", "n4", "n5"}));
  // The pages after the first of the poll keep its since and follow the cursor; the next poll
  // starts after the newest row.
  std::vector<std::string> cursors;
  for (const JsonValue& request : busy.requests()) {
    const std::string path = request["path"].get<std::string>();
    const std::size_t at = path.find("&cursor=");
    cursors.push_back(at == std::string::npos ? "" : path.substr(at + 8, 1));
  }
  EXPECT_EQ(sinces(busy), (std::vector<std::string>{"-3593000000000", "6000000001", "6000000001",
                                                    "6000000001", "6000000006"}));
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "", "2", "4", ""}));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(2, k_follow_poll));
  // The five rows are one printed page with one summary.
  const std::string summaries = stream_text(err);
  EXPECT_EQ(std::count(summaries.begin(), summaries.end(), '\n'), 2);
  EXPECT_NE(summaries.find(R"("cursor":null,"meta":null,"partial":false,"rows":5,)"),
            std::string::npos)
      << summaries;
  std::fclose(out);
}

// A feed that pages on without end ends the follow instead of holding an ever larger backlog.
TEST_F(LogsFollow, AFeedThatOutrunsTheFollowEndsIt) {
  JsonValue page = JsonValue::array();
  for (int i = 0; i < 1'000; ++i) {
    page.push_back({{"id", "r" + std::to_string(i)}, {"createdAt", 6'000'000'000 + i}});
  }
  queue({JsonValue::array()});
  sim.add_fault({{"path", "^/v1/logs\\?"},
                 {"status", 200},
                 {"body", page},
                 {"headers", {{"link", "</v1/logs?cursor=more>; rel=\"next\""}}},
                 {"count", k_max_follow_backlog / 1'000}});
  // Read only by a follow that pages on past the backlog it may hold: it ends such a follow with
  // another error instead of letting it poll for ever.
  queue({JsonValue{{"status", 503}, {"body", nullptr}}}, FaultUse::optional);
  std::FILE* out = std::tmpfile();
  const Status status = follow(true, out, 7'000'000'000);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, ErrorKind::failure);
  EXPECT_EQ(status.error().message,
            "more than 100000 new log rows since the last poll — the follow cannot keep up; "
            "narrow it with --level, --process or -q");
  EXPECT_EQ(messages(out), std::vector<std::string>{});
  EXPECT_EQ(sinces().size(), 1U + k_max_follow_backlog / 1'000);
  std::fclose(out);
}

// Followers of the real binary whose reader goes away: the app's rows and its events, with one
// page already printed and nothing new to come.
class FollowReader : public SimFixture {
protected:
  FollowReader()
      : SimFixture(base_seed(R"({
          "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web"},
                    "events": [{"at": 1, "kind": "A", "message": "one"},
                               {"at": 2, "kind": "B", "message": "two"}]}],
          "logs": {"rows": [
            {"id": "r1", "project": "demo", "app": "web", "ago": 30, "message": "one"},
            {"id": "r2", "project": "demo", "app": "web", "ago": 20, "message": "two"}]}
        })")) {}

  void SetUp() override { user.write("app.toml", "app = \"web\"\nproject = \"demo\"\n"); }
};

TEST_F(FollowReader, AFollowEndsSoonAfterItsReaderLeaves) {
  // Longer than any follow needs to notice, far shorter than for ever.
  user.timeout = std::chrono::seconds(30);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string feed;
    std::string first_line;
  } cases[] = {
      {"rows", {"app", "logs"}, "/v1/logs?", "one"},
      {"events", {"app", "events", "--follow"}, "/v1/projects/demo/apps/app_web/events", "A  one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Once `head` has its line the reader's end of the pipe is closed, and the project list marks
    // in the simulator's journal the moment the reader was gone.
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        R"("$0" "$@" | { head -n 1; exec <&-; "$0" projects list >/dev/null 2>&1; })", KELTO_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::size_t earlier = journal(sim).size();
    const RunResult run = user.run_program(argv);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_TRUE(run.out.ends_with(c.first_line + "\n")) << run.out;
    EXPECT_NE(run.err.find("kelto: failed writing to stdout: Broken pipe\n"), std::string::npos)
        << run.err;
    const std::vector<std::string> sent = journal(sim);
    const auto gone =
        std::find(sent.begin() + static_cast<std::ptrdiff_t>(earlier), sent.end(), "GET /v1/orgs");
    ASSERT_NE(gone, sent.end());
    EXPECT_TRUE(std::none_of(gone, sent.end(), [&c](const std::string& request) {
      return request.find(c.feed) != std::string::npos;
    })) << ::testing::PrintToString(sent);
  }
}

} // namespace
} // namespace kelto::test
