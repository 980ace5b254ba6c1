/*
 * Tests the credential helpers: reading the exp claim of a JWT, the exact written form of the
 * saved credentials record and strict parsing of it, and the choice between an API key from the
 * environment and a saved session. The saved record lives under a temporary HOME set through
 * ScopedEnv.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "entry/handlers.hpp"
#include "platform/credentials.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "streams.hpp"

namespace kelto {
namespace {

using test::ScopedEnv;

// Only the second dot-separated part is read, and it may run to the end of the token. It must be
// unpadded base64url of a JSON object holding an integer "exp" that fits in int64. Padding, the
// standard alphabet's '+', nonzero leftover bits, a length no encoding produces, a fraction, a
// string, or a value one past INT64_MAX each give nullopt. A negative value is accepted.
TEST(JwtExp, ReadsOnlyAStrictPayload) {
  const struct {
    const char* name;
    const char* token;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"three parts", "h.eyJleHAiOjE3MDAwMDAwMDB9.sig", 1700000000},
      {"payload to the end", "h.eyJleHAiOjE3MDAwMDAwMDB9", 1700000000},
      {"unpadded short payload", "h.eyJleHAiOjEyfQ.s", 12},
      {"padding", "h.eyJleHAiOjEyfQ==.s", std::nullopt},
      {"stray bits", "h.eyJleHAiOjEyfR.s", std::nullopt},
      {"standard alphabet", "h.eyJle+AiOjEyfQ.s", std::nullopt},
      {"impossible length", "h.eyJleHAiOjEyf.s", std::nullopt},
      {"negative", "h.eyJleHAiOi01fQ.s", -5},
      {"fraction", "h.eyJleHAiOjEuNX0.s", std::nullopt},
      {"largest", "h.eyJleHAiOjkyMjMzNzIwMzY4NTQ3NzU4MDd9.s", INT64_MAX},
      {"too large", "h.eyJleHAiOjkyMjMzNzIwMzY4NTQ3NzU4MDh9.s", std::nullopt},
      {"string claim", "h.eyJleHAiOiIxIn0.s", std::nullopt},
      {"array payload", "h.WzFd.s", std::nullopt},
      {"no claim", "h.eyJzdWIiOiJ4In0.s", std::nullopt},
      {"no dot", "eyJleHAiOjE3MDAwMDAwMDB9", std::nullopt},
      {"empty payload", "h..s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jwt_exp(c.token), c.want);
  }
}

// The written form is fixed: two-space indent, keys in the order api_base, account, session_token,
// refresh_token, and the quote inside the token escaped, which the round trip reads back
// unchanged.
TEST(CredentialsRecord, ExactFormAndStrictReading) {
  const Credentials creds{"https://api.x", "me@x", "tok\"en", "ref"};
  EXPECT_EQ(credentials_json(creds), "{\n  \"api_base\": \"https://api.x\",\n  \"account\": "
                                     "\"me@x\",\n  \"session_token\": \"tok\\\"en\",\n  "
                                     "\"refresh_token\": \"ref\"\n}");
  const auto round_trip = parse_credentials(credentials_json(creds));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(round_trip->session_token, "tok\"en");

  // Key order and unknown keys, even repeated ones, are accepted, and an empty account is fine. A
  // repeated known field, a missing one, a non-string value, a non-object or text that is not JSON
  // makes the record unusable.
  const struct {
    const char* name;
    const char* text;
    bool usable;
  } cases[] = {
      {"any order, extra key",
       R"({"refresh_token":"r","x":{"api_base":1},"session_token":"s","account":"","api_base":"b"})",
       true},
      {"duplicate field",
       R"({"api_base":"b","account":"","session_token":"s","refresh_token":"r","account":"a"})",
       false},
      {"duplicate unknown key",
       R"({"api_base":"b","account":"","session_token":"s","refresh_token":"r","x":1,"x":2})",
       true},
      {"missing field", R"({"api_base":"b","account":"","session_token":"s"})", false},
      {"non-string field",
       R"({"api_base":"b","account":null,"session_token":"s","refresh_token":"r"})", false},
      {"not an object", R"(["b","","s","r"])", false},
      {"not json", "api_base=b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_credentials(c.text).has_value(), c.usable);
  }
  // cases[1] is the duplicate field and cases[3] the missing one; the error names the field.
  EXPECT_EQ(parse_credentials(cases[1].text).error(), "duplicate field `account`");
  EXPECT_EQ(parse_credentials(cases[3].text).error(), "missing field `refresh_token`");
}

// A non-blank key from KELTO_API_TOKEN is trimmed and paired with a base taken from the explicit
// option, else KELTO_API, else the built-in default, with trailing slashes removed and account and
// refresh token left empty. An empty KELTO_API is kept as an empty base. A blank key or one that
// is not valid UTF-8 falls back to the saved session, which ignores both bases.
TEST(ResolveCredentials, KeyFromEnvironmentOrSavedSession) {
  test::TempDir home;
  const Credentials saved{"https://saved.x", "me", "s", "r"};
  const struct {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> kelto_api;
    std::optional<std::string> explicit_base;
    std::optional<Credentials> want;
  } cases[] = {
      {"key with explicit base", " k ", "http://env/", "http://opt///",
       Credentials{"http://opt", "", "k", ""}},
      {"key with env base", "k", "http://env/", std::nullopt,
       Credentials{"http://env", "", "k", ""}},
      {"key with empty env base", "k", "", std::nullopt, Credentials{"", "", "k", ""}},
      {"key with default base", "k", std::nullopt, std::nullopt,
       Credentials{"https://api.kelto.example", "", "k", ""}},
      {"blank key uses the session", " \t", "http://env", "http://opt", saved},
      {"invalid utf-8 key uses the session", "\xff", std::nullopt, std::nullopt, saved},
      {"session ignores the option", std::nullopt, "http://env", "http://opt", saved},
  };
  const ScopedEnv scoped_home({{"HOME", home.path().string()}});
  // Saved after HOME is redirected, so the record goes into the temporary directory.
  ASSERT_TRUE(save_credentials(saved));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = [&c](std::string_view name) {
      return name == "KELTO_API_TOKEN" ? c.key : name == "KELTO_API" ? c.kelto_api : std::nullopt;
    };
    const auto got = resolve_credentials(c.explicit_base, env);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(credentials_json(**got), credentials_json(*c.want));
  }
  // Deleting twice shows a missing file is not an error; with no file and no key, the result is
  // nullopt rather than an error.
  ASSERT_TRUE(delete_credentials());
  ASSERT_TRUE(delete_credentials()); // a missing file is fine
  EXPECT_EQ(resolve_credentials(std::nullopt, [](std::string_view) { return std::nullopt; }),
            std::nullopt);
}

// A run reads the key and its API from its own environment, not the process's: the auth verbs and
// the client of one run agree on them.
TEST(ResolveCredentials, TheRunsEnvironmentNamesTheKeyAndItsApi) {
  // The process environment names a different key and API on purpose, so any read of it would show
  // up as "process" values.
  test::TempDir home;
  const ScopedEnv process({{"HOME", home.path().string()},
                           {"KELTO_API_TOKEN", "process-key"},
                           {"KELTO_API", "http://process.example"}});
  const EnvReader env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KELTO_API_TOKEN") {
      return "run-key";
    }
    return name == "KELTO_API" ? std::optional<std::string>("http://run.example") : std::nullopt;
  };
  test::Streams streams;
  // The run's own env reader is given through Surroundings; whoami's JSON output and the client
  // built for this run must both take the base and key from it.
  RunContext run({.json = true}, streams.context("auth.whoami", true), system_clock(),
                 Surroundings{.env = env});
  ASSERT_TRUE(handle(run, AuthWhoami{}));
  const auto shown = parse_json(streams.out());
  ASSERT_TRUE(shown) << streams.out();
  EXPECT_EQ((*shown)["data"]["api"], "http://run.example");
  const auto client = run.client();
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->base_url, "http://run.example");
  EXPECT_EQ((*client)->token, "run-key");
}

} // namespace
} // namespace kelto
