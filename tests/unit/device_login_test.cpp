// The device sign-in's poll loop in-process against the simulator, on a simulated clock: how
// often it claims, when it sleeps, when it reads a code, and how each answer ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/json.hpp"
#include "entry/handlers.hpp"
#include "nonblocking_input.hpp"
#include "process.hpp"
#include "sim.hpp"
#include "stepped_clock.hpp"
#include "test_terminal.hpp"

namespace kelto {
namespace {

using std::chrono::milliseconds;
using test::SimProcess;
using test::TempDir;

// The run's environment names only the API of `sim`: a service-account key or SSH session of
// whoever runs the tests stays out of the sign-in.
EnvReader only_api_of(const SimProcess& sim) {
  // The base URL is captured once into the lambda. Any name other than KELTO_API reads as unset,
  // so the runner's own settings never reach the sign-in.
  return [api = sim.base_url()](std::string_view name) -> std::optional<std::string> {
    return name == "KELTO_API" ? std::optional<std::string>(api) : std::nullopt;
  };
}

// Writes the text to an anonymous temporary file and rewinds it, so the sign-in reads from the
// first byte. The caller closes the returned stream.
std::FILE* file_with(const std::string& text) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  return file;
}

// The identity's username "ada" is what the sign-in later prints in "Logged in as ada".
JsonValue seed_with_pairing(JsonValue pairing) {
  return {{"auth", {{"pairing", std::move(pairing)}, {"identity", {{"username", "ada"}}}}}};
}

// Each test gets a fresh temporary HOME and a stepped clock. `output` holds whatever the last
// sign-in wrote.
class DeviceLogin : public ::testing::Test {
protected:
  // Signs in with --no-browser against `sim`, with `stdin_text` as standard input.
  Status login(const SimProcess& sim, const std::string& stdin_text, bool json = false) {
    // login_from does not close its input, so the temporary file is closed here once the sign-in
    // returns.
    std::FILE* in = file_with(stdin_text);
    Status status = login_from(sim, in, json);
    std::fclose(in);
    return status;
  }

  // Signs in with --no-browser against `sim`, reading standard input from `in`.
  Status login_from(const SimProcess& sim, std::FILE* in, bool json = false) {
    ::setenv("HOME", home.path().c_str(), 1);
    // HOME points at the temporary directory, so credentials land where the tests read them. Proxy
    // variables are removed so the requests go straight to the simulator whatever the runner's
    // environment holds.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    std::FILE* out = std::tmpfile();
    // Standard output and error share one temporary file, so `output` keeps both in the order
    // written. The stepped clock records each sleep in time.pauses instead of waiting.
    RunContext run(GlobalOptions{.json = json},
                   OutputContext{.command = "auth.login",
                                 .json = json,
                                 .streams = {.in = in, .out = out, .err = out}},
                   time.clock(), Surroundings{.env = only_api_of(sim)});
    Status status = handle(run, AuthLogin{.email = std::nullopt, .no_browser = true});
    output = test::stream_text(out);
    std::fclose(out);
    return status;
  }

  // The bodies of the claims `sim` received, parsed.
  static std::vector<JsonValue> claims(const SimProcess& sim) {
    std::vector<JsonValue> bodies;
    for (const JsonValue& request : sim.requests()) {
      if (request["path"] == "/v1/auth/cli/claim") {
        // A body that does not parse becomes a null value, so it still counts as a claim.
        bodies.push_back(parse_json(request["body"].get<std::string>()).value_or(JsonValue()));
      }
    }
    return bodies;
  }

  TempDir home;
  test::SteppedClock time;
  std::string output;
};

// The interval and lifetime are clamped before polling. For {0, 5}, the interval rises to 1 s and
// the deadline to 30 s, giving claims at 0..30, which is 31. For {-5, 31}, it is 1 s up to 31 s,
// giving 32. For {60, 5}, the interval is cut to 10 s with a 30 s deadline: 0, 10, 20, 30 gives 4.
// For {60, 7200}, the deadline is cut to 1800 s: 1800/10 + 1 gives 181.
TEST_F(DeviceLogin, PollsAtTheClampedIntervalUntilTheClampedDeadline) {
  struct Case {
    std::int64_t interval;
    std::int64_t expires_in;
    std::size_t claims; // one at every interval from 0 up to and including the deadline
    milliseconds pause;
  };
  const Case cases[] = {
      {0, 5, 31, milliseconds(1000)},
      {-5, 31, 32, milliseconds(1000)},
      {60, 5, 4, milliseconds(10'000)},
      {60, 7200, 181, milliseconds(10'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " " << c.expires_in);
    SimProcess sim(seed_with_pairing(
        {{"interval", c.interval}, {"expiresIn", c.expires_in}, {"flow", {"pending"}}}));
    // Resetting the clock keeps earlier cases' pauses out of this count.
    time = test::SteppedClock{};
    const Status status = login(sim, "");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::auth);
    EXPECT_EQ(status.error().message, "login timed out — run `kelto auth login` again");
    EXPECT_EQ(claims(sim).size(), c.claims);
    // Every claim, the one at the deadline included, is followed by one pause before the timeout
    // is reported.
    ASSERT_EQ(time.pauses.size(), c.claims);
    EXPECT_EQ(time.pauses.front(), c.pause);
  }
}

TEST_F(DeviceLogin, AsksForTheCodeAndRetriesAWrongOneWithoutSleeping) {
  SimProcess sim(seed_with_pairing({{"flow", {"pending", "code_ready", "ready"}}}));
  // The wrong code "nope" is refused, then the padded second line is trimmed before it is sent, as
  // sent[3] shows.
  const Status status = login(sim, "nope\n  WXYZ-1234  \n");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(output, "To sign in, open this URL in a browser on any device:\n"
                    "\n"
                    "  https://app.kelto.example/device\n"
                    "\n"
                    "Waiting for you to finish signing in… (Ctrl-C to cancel)\n"
                    "\n"
                    "✓ Authenticated. To finish, enter the code shown in your browser:\n"
                    "That code didn't match. Try again, or check the code shown in your browser.\n"
                    "✓ Logged in as ada.\n");
  // Only the pending answer waits; the code answers are followed at once.
  EXPECT_EQ(time.pauses, std::vector<milliseconds>{milliseconds(1000)});
  const auto sent = claims(sim);
  // The pending and code_ready answers come from claims without a code, then one claim is sent per
  // code typed.
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_FALSE(sent[0].contains("user_code"));
  EXPECT_FALSE(sent[1].contains("user_code"));
  EXPECT_EQ(sent[2]["user_code"], "nope");
  EXPECT_EQ(sent[3]["user_code"], "WXYZ-1234");
  EXPECT_EQ(sent[3]["pairing_id"], "pair_1");
  EXPECT_EQ(sent[3]["secret"], "secret_1");

  const auto saved = parse_json(test::read_file(home.path() / ".config/kelto/credentials.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["account"], "acct_ada");
  EXPECT_EQ((*saved)["api_base"], sim.base_url());
}

// Only code_ready is ever answered. Empty input ends at once, and "WRONG\n" is refused with
// nothing left to read. Both end with the same error, and no pause is taken, since no pending
// answer comes.
TEST_F(DeviceLogin, InputAtItsEndCannotGiveACode) {
  SimProcess sim(seed_with_pairing({{"flow", {"code_ready"}}}));
  for (const char* input : {"", "WRONG\n"}) {
    SCOPED_TRACE(input);
    const Status status = login(sim, input);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::auth);
    EXPECT_EQ(status.error().message, "could not read the code from stdin");
  }
  EXPECT_TRUE(time.pauses.empty());
}

TEST_F(DeviceLogin, WaitsForTheCodeOnInputLeftNonBlocking) {
  SimProcess sim(seed_with_pairing({{"flow", {"code_ready", "ready"}}}));
  // The code arrives in two separate writes. The sign-in must join them into one code instead of
  // ending at the gap between them.
  const std::string outcome = test::read_in_two_pieces(
      [&](int fd) -> std::string {
        // The descriptor is duplicated so that fclose closes only the copy, leaving the helper's
        // own descriptor open.
        std::FILE* in = ::fdopen(::dup(fd), "r");
        const Status status = login_from(sim, in);
        std::fclose(in);
        return status ? "signed in" : status.error().message;
      },
      "WXYZ", "-1234\n");
  EXPECT_EQ(outcome, "signed in");
  const auto sent = claims(sim);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["user_code"], "WXYZ-1234");
}

// A code typed on a terminal and ended by Ctrl-D instead of Enter stays on its line without a
// newline: the next line starts on a line of its own.
TEST_F(DeviceLogin, ACodeEndedWithoutEnterOnATerminalHasItsLineEnded) {
  // With a newline, the success line follows directly. With Ctrl-D twice, the first hands over the
  // partial line and the second ends input. The cursor then still sits after the code, so an extra
  // newline is expected before the success line.
  const struct {
    const char* typed;
    const char* shown; // the end of the output
  } cases[] = {
      {"WXYZ-1234\n", "your browser:\n✓ Logged in as ada.\n"},
      {"WXYZ-1234\x04\x04", "your browser:\n\n✓ Logged in as ada.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    SimProcess sim(seed_with_pairing({{"flow", {"code_ready", "ready"}}}));
    test::TestTerminal term;
    term.type(c.typed);
    // The input is a duplicate of the terminal's tty side, so fclose does not close the terminal.
    std::FILE* in = ::fdopen(::dup(term.tty()), "r");
    const Status status = login_from(sim, in);
    std::fclose(in);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(output.ends_with(c.shown)) << output;
  }
}

TEST_F(DeviceLogin, JsonModeShowsTheUrlAsOneEventAndNothingHuman) {
  SimProcess sim(seed_with_pairing({{"flow", {"code_ready", "ready"}}}));
  const Status status = login(sim, "WXYZ-1234\n", true);
  ASSERT_TRUE(status) << status.error().message;
  // Only two lines are written: an event carrying the verification URL, then the command's result
  // object with sorted keys.
  EXPECT_EQ(output, "{\"data\":{\"verification_url\":\"https://app.kelto.example/device\"},"
                    "\"event\":\"auth.login\"}\n"
                    "{\"command\":\"auth.login\",\"data\":{\"account\":\"acct_ada\",\"api\":\"" +
                        sim.base_url() + "\",\"label\":\"ada\"},\"ok\":true}\n");
}

// Claim-side endings send exactly one claim. When pairing fails, no claim is ever sent. A fault on
// a path replaces the simulator's flow answer for that request. Status words match exactly, so
// "Ready" is unknown. Only the start of each message is fixed, since the "bad claim response" and
// "could not start remote login" reasons vary.
TEST_F(DeviceLogin, EndsOnAFailedPairingOrATerminalClaimAnswer) {
  constexpr const char* k_pair = "^/v1/auth/cli/pair$";
  constexpr const char* k_claim = "^/v1/auth/cli/claim$";
  struct Case {
    const char* name;
    JsonValue flow;
    const char* fault_path; // where `fault` applies, or null for no fault
    JsonValue fault;
    ErrorKind kind;
    std::string message; // the start of the error
    std::size_t claims;  // claims sent before the end: none when the pairing never started
  };
  const Case cases[] = {
      {"declined",
       {"declined"},
       nullptr,
       nullptr,
       ErrorKind::auth,
       "the sign-in was declined in the browser — run `kelto auth login` again to retry",
       1},
      {"expired",
       {"expired"},
       nullptr,
       nullptr,
       ErrorKind::auth,
       "login expired — run `kelto auth login` again",
       1},
      {"unknown status",
       {"Ready"},
       nullptr,
       nullptr,
       ErrorKind::failure,
       "unexpected claim status: Ready",
       1},
      {"ready without account",
       {"pending"},
       k_claim,
       {{"status", 200}, {"body", {{"status", "ready"}, {"token", "t"}, {"refresh", "r"}}}},
       ErrorKind::failure,
       "server returned an incomplete login result",
       1},
      {"line break in the token",
       {"pending"},
       k_claim,
       {{"status", 200},
        {"body",
         {{"status", "ready"}, {"token", "t\r\nX-Evil: 1"}, {"refresh", "r"}, {"account", "a"}}}},
       ErrorKind::failure,
       "bad claim response: the token holds a line break or NUL character",
       1},
      {"NUL in the token",
       {"pending"},
       k_claim,
       {{"status", 200},
        {"body",
         {{"status", "ready"},
          {"token", std::string("t\0u", 3)},
          {"refresh", "r"},
          {"account", "a"}}}},
       ErrorKind::failure,
       "bad claim response: the token holds a line break or NUL character",
       1},
      {"unreadable answer",
       {"pending"},
       k_claim,
       {{"status", 200}, {"body", "<html>"}},
       ErrorKind::failure,
       "bad claim response: ",
       1},
      {"pairing refused",
       {"ready"},
       k_pair,
       {{"status", 503}},
       ErrorKind::network,
       "could not start remote login: HTTP 503 Service Unavailable",
       0},
      {"pairing without secret",
       {"ready"},
       k_pair,
       {{"status", 200},
        {"body",
         {{"pairingId", "p"}, {"verificationUrl", "u"}, {"interval", 1}, {"expiresIn", 60}}}},
       ErrorKind::failure,
       "bad pairing response: missing field `secret`",
       0},
      {"pairing dropped",
       {"ready"},
       k_pair,
       {{"drop", true}},
       ErrorKind::network,
       "could not start remote login: ",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim(seed_with_pairing({{"flow", c.flow}}));
    if (c.fault_path != nullptr) {
      // The case is const, so the fault is copied before its path regex is added.
      JsonValue fault = c.fault;
      fault["path"] = c.fault_path;
      sim.add_fault(fault);
    }
    const Status status = login(sim, "");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, c.kind);
    EXPECT_TRUE(status.error().message.starts_with(c.message)) << status.error().message;
    EXPECT_EQ(claims(sim).size(), c.claims);
    // No failure may leave a credentials file behind.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/kelto/credentials.json"));
  }
}

// The three claim faults, a dropped connection, a 500 and a 401, are each waited out at the 2 s
// interval. Exactly three pauses then precede the flow's ready answer and success.
TEST_F(DeviceLogin, TransportFailuresAndOtherStatusesAreWaitedOut) {
  SimProcess sim(seed_with_pairing({{"flow", {"ready"}}, {"interval", 2}}));
  sim.add_fault({{"path", "^/v1/auth/cli/claim$"}, {"drop", true}});
  sim.add_fault({{"path", "^/v1/auth/cli/claim$"}, {"status", 500}});
  sim.add_fault({{"path", "^/v1/auth/cli/claim$"}, {"status", 401}});
  const Status status = login(sim, "");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(time.pauses, std::vector<milliseconds>(3, milliseconds(2000)));
}

} // namespace
} // namespace kelto
