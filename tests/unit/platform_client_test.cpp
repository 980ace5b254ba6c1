/*
 * Tests the platform HTTP client and session code against a scripted local server: how requests
 * are shaped, how statuses and bodies become values or kinded errors, transport failures,
 * redirects, proxies, TLS roots, log pages, token refresh and the credentials file. Each test
 * registers routes on `server_` before calling `start()`, then calls the client functions and
 * checks the requests the server recorded, in arrival order. The fixture gives each test its own
 * temporary HOME, so credentials saved by one test are never read by another. Refresh tests pass a
 * fixed clock value, so expiry windows are exact to the second.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entry/handlers.hpp"
#include "platform/api_client.hpp"
#include "platform/credentials.hpp"
#include "platform/waits.hpp"
#include "process.hpp"
#include "run/run_context.hpp"
#include "scoped_env.hpp"
#include "scripted_server.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "tls.hpp"

namespace kelto {
namespace {

using test::file_mode;
using test::token_expiring_at;

// Every test runs with a fresh HOME, no key in the environment and no proxy in the way.
class PlatformClient : public testing::Test {
protected:
  // The run's wall clock where a test does not care which moment it is.
  static constexpr std::int64_t k_now = 1'900'000'000;

  // Keyed to `home_`, so `credentials_file()` and everything `save_credentials` writes fall inside
  // this test's temporary directory.
  void SetUp() override { test::isolate_client_environment(home_.path()); }

  // Where saved credentials are expected to land; the tests compare its bytes and its mode bits.
  std::filesystem::path credentials_file() const {
    return home_.path() / ".config" / "kelto" / "credentials.json";
  }

  // An empty base falls back to the scripted server. Passing a base points the client elsewhere,
  // as the proxy test does with a refused port. The token "tok" is checked later as the header
  // "Bearer tok".
  ApiClient client(std::string base = {}) const {
    return ApiClient{.base_url = base.empty() ? server_.url() : base,
                     .token = "tok",
                     .roots = test::compiled_in_roots()};
  }

  // Members are destroyed in reverse order, so `server_` stops before the temporary HOME is
  // removed.
  test::TempDir home_;
  test::ScriptedServer server_;
};

TEST_F(PlatformClient, SendsEachMethodWithTokenAndJsonBody) {
  server_.server().Get("/v1/orgs", [](const auto&, auto& res) {
    res.set_content(R"([{"a":1}])", "application/json");
  });
  server_.server().Post("/v1/things", [](const auto&, auto& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  server_.server().Patch("/v1/things/1", [](const auto&, auto& res) {
    res.set_content(" {\"patched\":1}\n", "application/json");
  });
  // A 204 with no body yields JSON null, not an error.
  server_.server().Delete("/v1/things/1", [](const auto&, auto& res) { res.status = 204; });
  server_.start();

  // The base ends in "//", yet the recorded paths below read "/v1/orgs", so base and path are
  // joined without a doubled slash.
  const ApiClient api = client(server_.url() + "//");
  EXPECT_EQ(api_get(api, "/v1/orgs").value(), JsonValue::parse(R"([{"a":1}])"));
  // Keys are given as zeta, then alpha; the expected body has alpha first, with "ü" written raw
  // rather than escaped. Serialisation therefore sorts keys and keeps UTF-8 as it is.
  const JsonValue body = {{"zeta", 1}, {"alpha", "ü"}};
  EXPECT_EQ(api_post(api, "/v1/things", body).value(), JsonValue::parse(R"({"ok":true})"));
  EXPECT_EQ(api_patch(api, "/v1/things/1", body).value(), JsonValue::parse(R"({"patched":1})"));
  EXPECT_EQ(api_delete(api, "/v1/things/1").value(), JsonValue(nullptr));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4U);
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } want[] = {{"GET", "/v1/orgs", ""},
              {"POST", "/v1/things", R"({"alpha":"ü","zeta":1})"},
              {"PATCH", "/v1/things/1", R"({"alpha":"ü","zeta":1})"},
              {"DELETE", "/v1/things/1", ""}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(want[i].method);
    const auto& request = requests[i];
    EXPECT_EQ(request.method, want[i].method);
    EXPECT_EQ(request.path, want[i].path);
    EXPECT_EQ(request.body, want[i].body);
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_FALSE(request.has_header("User-Agent"));
    EXPECT_FALSE(request.has_header("Expect"));
    // Content-Type appears only when there is a body, so GET and DELETE expect an empty header.
    EXPECT_EQ(request.header("Content-Type"), *want[i].body ? "application/json" : "");
  }
}

TEST_F(PlatformClient, AnswersBecomeValuesOrKindedErrors) {
  // What a request gives: the answer, or the error; "bad response: " stands for any message that
  // begins so (the parser's own words follow it).
  using Want = Result<JsonValue>;
  // Builds the error side of a `Want`, so expected failures sit in the table beside expected
  // values.
  const auto error = [](const char* message, ErrorKind kind) -> Want {
    return std::unexpected(CliError{message, kind});
  };
  const Want bad = error("bad response: ", ErrorKind::failure);
  const JsonValue no_rows = JsonValue::array();
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* content_type;
    Want want_get;
    Want want_rows; // the rows of the log page as one array
  };
  // Each case is served at /v1/case/<index>, so a case's position in this vector is its URL. The
  // table covers several behaviours. `api_get` accepts any JSON, but `logs_get` refuses an object.
  // A 404 with a non-string detail falls back to the status line. A 429, or a 402 carrying the
  // budget code, is a plain failure for `api_get` but budget_exhausted for the log page.
  const std::vector<Case> cases = {
      {"empty 204", 204, "", "text/plain", JsonValue(nullptr), no_rows},
      {"blank 200", 200, "  \n \n", "text/plain", JsonValue(nullptr), no_rows},
      {"not json 200", 200, "hello", "text/plain", bad, bad},
      {"a byte-order mark is not white space", 200, "\xEF\xBB\xBF{}", "application/json", bad, bad},
      {"nesting deeper than the bound", 200, std::string(100000, '[') + std::string(100000, ']'),
       "application/json", bad, bad},
      {"json other than an array 200", 200, R"({"rows": []})", "application/json",
       JsonValue::parse(R"({"rows": []})"),
       error("bad response: expected an array of log rows, got a JSON object", ErrorKind::failure)},
      // Text that is not UTF-8 is repaired, never refused: log rows above all must stay readable.
      {"invalid utf-8 200", 200, "[{\"message\":\"a\xff\"}]", "application/json",
       JsonValue::parse(R"([{"message":"a\uFFFD"}])"),
       JsonValue::parse(R"([{"message":"a\uFFFD"}])")},
      {"truncated sequence is one replacement", 200, "[\"a\xE2\x82z\"]", "application/json",
       JsonValue::parse(R"(["a\uFFFDz"])"), JsonValue::parse(R"(["a\uFFFDz"])")},
      {"surrogate bytes are one replacement each", 200, "[\"\xED\xA0\x80\"]", "application/json",
       JsonValue::parse(R"(["\uFFFD\uFFFD\uFFFD"])"),
       JsonValue::parse(R"(["\uFFFD\uFFFD\uFFFD"])")},
      {"404 detail", 404, R"({"detail":"app 'x' gone","code":"nope"})", "application/json",
       error("app 'x' gone", ErrorKind::not_found), error("app 'x' gone", ErrorKind::not_found)},
      {"404 numeric detail", 404, R"({"detail":404})", "application/json",
       error("HTTP 404 Not Found", ErrorKind::not_found),
       error("HTTP 404 Not Found", ErrorKind::not_found)},
      {"404 html", 404, "<html><body>Not here</body></html>", "text/html",
       error("HTTP 404 Not Found", ErrorKind::not_found),
       error("HTTP 404 Not Found", ErrorKind::not_found)},
      {"422", 422, R"({"detail":"bad size"})", "application/json",
       error("bad size", ErrorKind::usage), error("bad size", ErrorKind::usage)},
      {"401", 401, "", "text/plain", error("HTTP 401 Unauthorized", ErrorKind::auth),
       error("HTTP 401 Unauthorized", ErrorKind::auth)},
      {"412", 412, "", "text/plain", error("HTTP 412 Precondition Failed", ErrorKind::conflict),
       error("HTTP 412 Precondition Failed", ErrorKind::conflict)},
      {"429", 429, "", "text/plain", error("HTTP 429 Too Many Requests", ErrorKind::failure),
       error("HTTP 429 Too Many Requests", ErrorKind::budget_exhausted)},
      {"402 budget code", 402, R"({"code":"log_budget_exceeded"})", "application/json",
       error("HTTP 402 Payment Required", ErrorKind::failure),
       error("HTTP 402 Payment Required", ErrorKind::budget_exhausted)},
      {"599", 599, "", "text/plain", error("HTTP 599 <unknown status code>", ErrorKind::failure),
       error("HTTP 599 <unknown status code>", ErrorKind::failure)},
  };
  // The captured digits pick the case; `cases.at` throws rather than reading past the table on a
  // bad index.
  server_.server().Get(R"(/v1/case/(\d+))", [&](const httplib::Request& req, auto& res) {
    const Case& c = cases.at(std::stoul(req.matches[1].str()));
    res.status = c.status;
    res.set_content(c.body, c.content_type);
  });
  server_.start();

  const auto expect_answer = [](const Want& got, const Want& want) {
    // An ASSERT inside the lambda returns only from the lambda, so the loop still checks the log
    // page for the same case.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->dump() : got.error().message);
    if (want) {
      EXPECT_EQ(*got, *want);
      return;
    }
    EXPECT_EQ(got.error().kind, want.error().kind);
    if (want.error().message == "bad response: ") {
      EXPECT_TRUE(got.error().message.starts_with("bad response: ")) << got.error().message;
      // "bad response: " is 14 characters, so this demands at least one character of parser detail
      // after the prefix.
      EXPECT_GT(got.error().message.size(), 14U);
    } else {
      EXPECT_EQ(got.error().message, want.error().message);
    }
  };
  const ApiClient api = client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/v1/case/{}", i);
    expect_answer(api_get(api, path), c.want_get);
    const auto page = logs_get(api, path);
    // The page's rows are wrapped as one JSON array, and its error is passed through unchanged.
    // One expected `Want` can then judge both calls.
    expect_answer(page ? Want(JsonValue(page->rows)) : std::unexpected(page.error()), c.want_rows);
  }
}

TEST_F(PlatformClient, TransportFailuresAreNetworkErrors) {
  // This route exists so the TLS case hits a live plain-HTTP port; the other cases fail before any
  // route is reached.
  server_.server().Get("/v1/orgs", [](const auto&, auto& res) { res.set_content("[]", "a/b"); });
  server_.server().Get("/v1/loop", [](const auto&, auto& res) { res.set_redirect("/v1/loop"); });
  server_.start();
  const test::SilentListener silent;
  const struct {
    const char* name;
    std::string base;
    const char* path;
  } cases[] = {
      {"refused", fmt::format("http://127.0.0.1:{}", test::refused_port()), "/v1/orgs"},
      {"never answers", fmt::format("http://127.0.0.1:{}", silent.port()), "/v1/orgs"},
      {"tls to a plain port", fmt::format("https://127.0.0.1:{}", server_.port()), "/v1/orgs"},
      {"too many redirects", server_.url(), "/v1/loop"},
      {"empty base", "", "/v1/orgs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 500 ms timeout bounds the "never answers" case, so it fails fast instead of hanging.
    ApiClient api{.base_url = c.base,
                  .token = "t",
                  .timeout = std::chrono::milliseconds(500),
                  .roots = test::compiled_in_roots()};
    const auto got = api_get(api, c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::network);
    EXPECT_TRUE(got.error().message.starts_with("request failed: ")) << got.error().message;
    // The log-page call must report the same network kind for every transport failure.
    const auto page = logs_get(api, c.path);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, ErrorKind::network);
  }
}

TEST_F(PlatformClient, FollowsRedirectsAndReportsACutOffSuccess) {
  server_.server().Get("/v1/old", [](const auto&, auto& res) { res.set_redirect("/v1/new"); });
  server_.server().Get("/v1/new", [](const auto&, auto& res) { res.set_content("[1]", "a/b"); });
  // The status and headers arrive, then the connection drops 10 bytes into a 100-byte body.
  for (const int status : {200, 404}) {
    server_.server().Get(fmt::format("/v1/cut/{}", status), [status](const auto&, auto& res) {
      res.status = status;
      // The provider promises 100 bytes, writes 10, then returns false, which ends the response
      // short of its declared length.
      res.set_content_provider(100, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write("{\"detail\":", 10);
                                 return false;
                               });
    });
  }
  server_.start();
  EXPECT_EQ(api_get(client(), "/v1/old").value(), JsonValue::parse("[1]"));
  // A success read in part is no success; an error's unreadable body counts as empty.
  const auto cut_success = api_get(client(), "/v1/cut/200");
  ASSERT_FALSE(cut_success);
  // A 200 whose body was cut off counts as a network failure, not a parse error.
  EXPECT_EQ(cut_success.error().kind, ErrorKind::network);
  EXPECT_TRUE(cut_success.error().message.starts_with("request failed: "));
  const auto cut = api_get(client(), "/v1/cut/404");
  ASSERT_FALSE(cut);
  // The cut 404 body is treated as empty, so the message is the status line rather than a detail.
  EXPECT_EQ(cut.error().message, "HTTP 404 Not Found");
}

TEST_F(PlatformClient, UpperCaseHttpProxyIsHonoured) {
  server_.server().Get(".*", [](const auto&, auto& res) { res.set_content("{}", "a/b"); });
  server_.start();
  ::setenv("HTTP_PROXY", server_.url().c_str(), 1);
  // Nothing listens at the target: only the proxy can answer for it.
  const std::string target = fmt::format("http://127.0.0.1:{}", test::refused_port());
  const auto got = api_get(client(target), "/v1/orgs");
  ASSERT_TRUE(got) << got.error().message;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, target + "/v1/orgs");

  // NO_PROXY still sends the request straight to the (refusing) target.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  const auto direct = api_get(client(target), "/v1/orgs");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, ErrorKind::network);
  EXPECT_EQ(server_.requests().size(), 1U);
}

// The roots TLS trusts are the run's, read from its environment as its API base and key are: the
// process's own SSL_CERT_FILE neither widens nor replaces them, and an empty one names no file.
TEST_F(PlatformClient, TrustsTheRootFileTheRunsEnvironmentNames) {
  const test::TestCa ca;
  test::TlsServer server(ca.issue("IP:127.0.0.1"));
  server.server().Get("/v1/orgs", [](const auto&, auto& res) { res.set_content("[]", "a/b"); });
  server.start();
  const struct {
    const char* name;
    std::optional<std::string> run_file;
    std::optional<std::string> process_file;
    bool trusted;
  } cases[] = {
      {"named by the run alone", ca.ca_file().string(), std::nullopt, true},
      {"named by the process alone", std::nullopt, ca.ca_file().string(), false},
      {"named empty by the run", "", ca.ca_file().string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets or clears the process's own SSL_CERT_FILE for this iteration only, so it can be shown
    // not to count.
    const test::ScopedEnv process({{"SSL_CERT_FILE", c.process_file}});
    // The run's environment answers three names. Its SSL_CERT_FILE is the per-case `run_file`,
    // which may be absent or empty.
    const EnvReader env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "KELTO_API") {
        return server.url();
      }
      if (name == "KELTO_API_TOKEN") {
        return "kelto_sa_key";
      }
      return name == "SSL_CERT_FILE" ? c.run_file : std::nullopt;
    };
    test::Streams streams;
    // The run reads its API base, key and root file through `Surroundings::env`, not through the
    // process environment.
    RunContext run({}, streams.context("projects.list", false), system_clock(),
                   Surroundings{.env = env});
    const auto api = run.client();
    ASSERT_TRUE(api) << api.error().message;
    // `api` holds a handle to the client, hence the two dereferences.
    const auto got = api_get(**api, "/v1/orgs");
    // Only the first case, where the run itself names the CA file, may connect.
    EXPECT_EQ(got.has_value(), c.trusted) << (got ? "" : got.error().message);
  }
}

TEST_F(PlatformClient, LogsPageReadsRowsCursorAndMeta) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> link;
    std::optional<std::string> meta;
    std::size_t want_rows;
    std::optional<std::string> want_cursor;
    std::optional<JsonValue> want_meta;
  };
  // The cases also cover edge inputs. An empty `cursor=` gives an empty cursor, not none. Meta
  // that is not JSON is dropped without failing the page. A Link or meta header with non-ASCII
  // bytes yields no cursor and no meta, while the body " [1] " still gives one row.
  const std::vector<Case> cases = {
      {"rows and headers", R"([{"n":2},{"n":1}])", "</v1/logs?cursor=c2&limit=2>; rel=\"next\"",
       R"({"scanned":5})", 2, "c2", JsonValue{{"scanned", 5}}},
      {"empty array", "[]", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt},
      {"empty cursor, unreadable meta", "[]", "<?cursor=>", "not json", 0, "", std::nullopt},
      {"non-ascii link", " [1] ", "<?cursor=\xc3\xa9>", "{\"a\":\"\xc3\xa9\"}", 1, std::nullopt,
       std::nullopt},
  };
  // Link and meta headers are set only when the case has them, so absent headers can be told apart
  // from empty ones.
  server_.server().Get(R"(/v1/logs/(\d+))", [&](const httplib::Request& req, auto& res) {
    const Case& c = cases.at(std::stoul(req.matches[1].str()));
    if (c.link) {
      res.set_header("Link", *c.link);
    }
    if (c.meta) {
      res.set_header("X-Kelto-Log-Meta", *c.meta);
    }
    res.set_content(c.body, "application/json");
  });
  server_.start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto page = logs_get(client(), fmt::format("/v1/logs/{}", i));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->rows.size(), c.want_rows);
    EXPECT_EQ(page->cursor, c.want_cursor);
    EXPECT_EQ(page->meta, c.want_meta);
  }
  // The log-page call authenticates the same way the other requests do.
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer tok");
}

// The refresh endpoint answers with `status` and `body`, counting its calls.
void serve_refresh(test::ScriptedServer& server, int status, std::string body) {
  // Captures `status` and `body` by value, since the handler runs after this function returns. The
  // server's recorded requests show how many refreshes were made.
  server.server().Post("/v1/auth/cli/refresh", [=](const auto&, auto& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  // Gives callers a second route on the same server; the refresh tests themselves only hit the
  // refresh endpoint.
  server.server().Get("/v1/orgs", [](const auto&, auto& res) { res.set_content("[]", "a/b"); });
}

TEST_F(PlatformClient, SessionRefreshWindow) {
  serve_refresh(server_, 200, R"({"token":"fresh","extra":1})");
  server_.start();
  // The client reads the test's clock, so no second can pass between the token's expiry and the
  // time it is measured from.
  const std::int64_t now = 1'900'000'000;
  const struct {
    const char* name;
    std::optional<std::int64_t> expires_in;
    const char* fixed_token;
    std::string refresh_token;
    bool refreshes;
  } cases[] = {
      {"120 seconds ahead", 120, nullptr, "r", true},
      {"121 seconds ahead", 121, nullptr, "r", false},
      {"expired", -5, nullptr, "r", true},
      {"unreadable expiry", std::nullopt, "opaque", "r", true},
      {"no refresh token", -5, nullptr, "", false},
      {"both empty", std::nullopt, "", "", true},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session_token =
        c.expires_in ? token_expiring_at(now + *c.expires_in) : c.fixed_token;
    ASSERT_TRUE(save_credentials({server_.url() + "/", "me", session_token, c.refresh_token}));
    const auto api =
        api_client_new("http://ignored.invalid", env_var, test::compiled_in_roots(), now);
    ASSERT_TRUE(api) << api.error().message;
    EXPECT_EQ(api->base_url, server_.url() + "/");
    // The window is 120 seconds. A token expiring 120 s from now is refreshed, but one expiring
    // 121 s from now is kept. An expired token with no refresh token is kept as it is.
    EXPECT_EQ(api->token, c.refreshes ? "fresh" : session_token);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size() - seen, c.refreshes ? 1U : 0U);
    if (c.refreshes) {
      const auto& request = requests.back();
      EXPECT_EQ(request.path, "/v1/auth/cli/refresh");
      // Even an empty refresh token is sent, as {"refresh_token":""}.
      EXPECT_EQ(request.body, fmt::format(R"({{"refresh_token":"{}"}})", c.refresh_token));
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      EXPECT_FALSE(request.has_header("Authorization"));
      // The file is rewritten with the fresh token and the same refresh token; the response's
      // "extra" field is not kept.
      EXPECT_EQ(test::read_file(credentials_file()),
                credentials_json({server_.url() + "/", "me", "fresh", c.refresh_token}));
      EXPECT_EQ(file_mode(credentials_file()), 0600U);
    }
    seen = requests.size();
  }
}

TEST_F(PlatformClient, FailedRefreshLeavesTheFileAlone) {
  const struct {
    const char* name;
    int status;
    const char* body;
    std::string want;
  } cases[] = {
      {"rejected", 401, R"({"detail":"revoked"})",
       "refresh rejected (401 Unauthorized) — run `kelto auth login`"},
      {"odd status", 599, "",
       "refresh rejected (599 <unknown status code>) — run `kelto auth login`"},
      {"token not a string", 200, R"({"token":5})", "bad refresh response: "},
      {"not json", 200, "ok", "bad refresh response: "},
      // Saved, such a token would add header lines to every later request.
      {"token with a line break", 200, R"({"token":"abc\r\nX-Injected: yes"})",
       "bad refresh response: the token holds a line break or NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, because a route's status and body are fixed when it is
    // registered.
    test::ScriptedServer server;
    serve_refresh(server, c.status, c.body);
    server.start();
    // "old" has no readable expiry, so building the client always attempts a refresh here.
    ASSERT_TRUE(save_credentials({server.url(), "me", "old", "r"}));
    const std::string before = test::read_file(credentials_file());
    const auto api = api_client_new(std::nullopt, env_var, test::compiled_in_roots(), k_now);
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().kind, ErrorKind::auth);
    EXPECT_TRUE(api.error().message.starts_with(c.want)) << api.error().message;
    // Byte for byte the same: a failed refresh leaves the saved session untouched.
    EXPECT_EQ(test::read_file(credentials_file()), before);
  }

  // The saved base points at a port that refuses, so the refresh itself cannot be sent; the error
  // is still of the auth kind expected by the caller.
  ASSERT_TRUE(save_credentials(
      {fmt::format("http://127.0.0.1:{}", test::refused_port()), "me", "old", "r"}));
  const auto unreachable = api_client_new(std::nullopt, env_var, test::compiled_in_roots(), k_now);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("refresh request failed: "));

  ASSERT_TRUE(delete_credentials());
  // With no credentials file and no key in the fixture's environment, there is nothing to
  // authenticate with.
  const auto none = api_client_new(std::nullopt, env_var, test::compiled_in_roots(), k_now);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "not logged in — run `kelto auth login` or set KELTO_API_TOKEN");
  EXPECT_EQ(none.error().kind, ErrorKind::auth);
}

TEST_F(PlatformClient, SavedFileIsPrivateWhateverTheUmask) {
  // With a zero umask, a default file creation would be world-readable, yet the file must still
  // come out 0600.
  const mode_t old_mask = ::umask(0);
  const auto saved = save_credentials({"https://a", "me", "s", "r"});
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(file_mode(credentials_file()), 0600U);
  // The saved JSON ends at its closing brace, with no trailing newline.
  EXPECT_EQ(test::read_file(credentials_file()).back(), '}');
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(credentials_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

} // namespace
} // namespace kelto
