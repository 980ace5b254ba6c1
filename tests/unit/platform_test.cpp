/*
 * Table-driven unit tests for the pure platform helpers. These cover URL and token parsing, HTTP
 * status mapping, error messages, list lookups, network choice, headings, home directory,
 * credentials, project and app resolution, and wait deadlines. Each table row runs under
 * SCOPED_TRACE so a failure names its case. Tests that read the environment wrap each case in a
 * ScopedEnv, which sets or unsets variables and restores the previous values when it goes out of
 * scope. That keeps cases independent and leaves the process environment as it found it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/api_client.hpp"
#include "platform/context.hpp"
#include "platform/credentials.hpp"
#include "platform/http.hpp"
#include "platform/waits.hpp"
#include "process.hpp"

namespace kelto {
namespace {

// Sets (or, for none, unsets) environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
  // The old value is recorded before the new one is applied, so the destructor can put back
  // exactly what was there, including absence.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  // Restores every touched variable. Nested ScopedEnvs unwind in reverse, so an inner one returns
  // a variable to the outer one's value.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      apply(name, value);
    }
  }
  // Copies are deleted so the restore runs once per construction.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // A nullopt entry means the variable was unset on entry, and the destructor unsets it again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Only ASCII letters, digits and -._~ pass through. Every other byte is encoded on its own in
// uppercase hex, so ü's two UTF-8 bytes become %C3%BC and '%' itself becomes %25.
TEST(Urlencode, EscapesAllButUnreservedBytes) {
  const struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"unreserved", "AZaz09-._~", "AZaz09-._~"},
      {"space and slash", "a b/c", "a%20b%2Fc"},
      {"multi-byte", "ü", "%C3%BC"},
      {"reserved", "?&=+%#", "%3F%26%3D%2B%25%23"},
      {"control and high", std::string("\x01\xff", 2), "%01%FF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(urlencode(c.input), c.want);
  }
}

// The payload is the second dot-separated part and may run to the end of the token. It must be
// unpadded base64url with no leftover bits and a length that can occur. It must decode to an
// object whose "exp" is an integer that fits int64. Negatives are accepted; fractions, strings and
// values past INT64_MAX are not.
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

// The value starts after the first "cursor=" and stops at the next '&'. Otherwise it runs to the
// end, less a trailing '>' or '"'. Nothing is unescaped, and an empty value gives "" rather than
// nullopt.
TEST(CursorFromLink, TakesTheValueAfterTheFirstCursor) {
  const struct {
    const char* name;
    const char* link;
    std::optional<std::string> want;
  } cases[] = {
      {"further parameter and relation", "</v1/logs?cursor=abc&limit=5>; rel=\"next\"", "abc"},
      {"cursor ends the url", "</v1/logs?limit=5&cursor=abc>", "abc"},
      {"relation after the url", "</v1/logs?cursor=abc>; rel=\"next\"", "abc>; rel=\"next"},
      {"empty value", "</v1/logs?cursor=", ""},
      {"second cursor cuts the first", "<?cursor=one&cursor=two>", "one"},
      {"not unescaped", "<?cursor=a%2Fb>", "a%2Fb"},
      {"no cursor", "</v1/logs?limit=5>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cursor_from_link(c.link), c.want);
  }
}

// Known codes get their standard reason phrase. Codes without one, even within a known class such
// as 299, get "<unknown status code>".
TEST(StatusText, CanonicalReasonOrUnknown) {
  const struct {
    long code;
    const char* want;
  } cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(status_text(c.code), c.want);
  }
}

// Both tables agree on usage, auth, not_found and conflict. Only the log-feed mapping turns 429,
// or a 402 or 403 carrying the code "log_budget_spent" or "quota", into budget_exhausted. "Budget"
// matches neither code. Everything else, including 3xx and 1xx, is failure.
TEST(StatusKinds, ApiAndLogFeedTables) {
  const struct {
    long status;
    std::optional<std::string> code;
    ErrorKind api;
    ErrorKind logs;
  } cases[] = {
      {400, std::nullopt, ErrorKind::usage, ErrorKind::usage},
      {422, std::nullopt, ErrorKind::usage, ErrorKind::usage},
      {401, std::nullopt, ErrorKind::auth, ErrorKind::auth},
      {403, std::nullopt, ErrorKind::auth, ErrorKind::auth},
      {404, std::nullopt, ErrorKind::not_found, ErrorKind::not_found},
      {409, std::nullopt, ErrorKind::conflict, ErrorKind::conflict},
      {412, std::nullopt, ErrorKind::conflict, ErrorKind::conflict},
      {429, std::nullopt, ErrorKind::failure, ErrorKind::budget_exhausted},
      {402, "log_budget_spent", ErrorKind::failure, ErrorKind::budget_exhausted},
      {403, "quota", ErrorKind::auth, ErrorKind::budget_exhausted},
      {402, "Budget", ErrorKind::failure, ErrorKind::failure},
      {500, std::nullopt, ErrorKind::failure, ErrorKind::failure},
      {302, std::nullopt, ErrorKind::failure, ErrorKind::failure},
      {101, std::nullopt, ErrorKind::failure, ErrorKind::failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(error_kind_for_status(c.status), c.api);
    EXPECT_EQ(exit_kind_for_status(c.status, c.code), c.logs);
  }
}

// Only a string "detail" in a top-level JSON object is used, with whitespace around the body
// allowed. Anything else falls back to "HTTP " plus status_text.
TEST(ErrorMessage, DetailStringElseStatus) {
  const struct {
    const char* name;
    long status;
    const char* body;
    const char* want;
  } cases[] = {
      {"detail string", 404, R"({"detail":"app gone"})", "app gone"},
      {"detail with spaces around body", 409, " {\"detail\":\"taken\"}\n", "taken"},
      {"numeric detail", 404, R"({"detail":5})", "HTTP 404 Not Found"},
      {"html", 404, "<html>nope</html>", "HTTP 404 Not Found"},
      {"array", 500, R"([{"detail":"x"}])", "HTTP 500 Internal Server Error"},
      {"empty", 599, "", "HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_message_for(c.status, c.body), c.want);
  }
}

// Every trailing slash of the base is dropped before the path is appended; a base of only slashes
// leaves just the path.
TEST(ApiUrl, DropsEveryTrailingSlashOfTheBase) {
  EXPECT_EQ(api_url("http://h:1//", "/v1/orgs"), "http://h:1/v1/orgs");
  EXPECT_EQ(api_url("http://h", "/v1/orgs?x=1"), "http://h/v1/orgs?x=1");
  EXPECT_EQ(api_url("///", "/v1/orgs"), "/v1/orgs");
}

// Builds a list entry shaped like the API's, with spec.name and metadata.id, leaving out whichever
// part is nullopt.
JsonValue item(std::optional<std::string> name, std::optional<std::string> id) {
  JsonValue value = JsonValue::object();
  if (name) {
    value["spec"]["name"] = *name;
  }
  if (id) {
    value["metadata"]["id"] = *id;
  }
  return value;
}

// A key matches either an item's name or its id, case-sensitively, and the first matching item in
// list order decides. A match with no string id yields nullopt without searching further. A
// non-array list finds nothing.
TEST(FindByNameOrId, FirstMatchInListOrder) {
  const JsonValue list = {item("web", "app_1"), item("app_1", "app_2"), item("api", std::nullopt),
                          item(std::nullopt, "app_4")};
  const struct {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"web", "app_1"},      {"app_1", "app_1"}, // the first item's id beats the second item's name
      {"app_4", "app_4"},    {"api", std::nullopt}, // matched, but without a string id
      {"WEB", std::nullopt}, {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(find_by_name_or_id(list, c.key), c.want);
  }
  EXPECT_EQ(find_by_name_or_id(JsonValue::object(), "web"), std::nullopt);
}

TEST(SelectNetwork, NamedOrDefaultChoice) {
  // Adds spec.default only when a non-null value is passed, so "absent" and "false" can both be
  // tested.
  const auto net = [](const char* name, const char* id, JsonValue is_default = nullptr) {
    JsonValue value = item(name, id);
    if (!is_default.is_null()) {
      value["spec"]["default"] = is_default;
    }
    return value;
  };
  const CliError several{"multiple networks — pass --network", ErrorKind::usage};
  const CliError none{"no network in this project — create one first or pass --network",
                      ErrorKind::usage};
  // Without --network, a spec.default of boolean true picks that network, a network named "paas"
  // is picked, and a lone network is picked. Several otherwise is a usage error. An empty or
  // non-array list is the "no network" error. With --network, a match by id or name wins even over
  // a default. A miss is not_found naming the project. A chosen network without an id yields "".
  const struct {
    const char* name;
    JsonValue list;
    std::optional<std::string> network;
    Result<std::string> want;
  } cases[] = {
      {"default flag", {net("a", "n1", false), net("b", "n2", true)}, {}, "n2"},
      {"paas", {net("a", "n1"), net("paas", "n2")}, {}, "n2"},
      {"single", {net("a", "n1")}, {}, "n1"},
      {"several", {net("a", "n1"), net("b", "n2"), net("c", "n3")}, {}, std::unexpected(several)},
      {"default flag not a boolean",
       {net("a", "n1"), net("b", "n2", "true")},
       {},
       std::unexpected(several)},
      {"default without id",
       {net("a", "n1"), {{"spec", {{"name", "b"}, {"default", true}}}}},
       {},
       ""},
      {"empty", JsonValue::array(), {}, std::unexpected(none)},
      {"not a list", JsonValue::object(), {}, std::unexpected(none)},
      {"named by id", {net("a", "n1"), net("b", "n2")}, "n2", "n2"},
      {"named by name", {net("a", "n1"), net("b", "n2", true)}, "a", "n1"},
      {"named without id", {item("a", std::nullopt)}, "a", ""},
      {"named missing",
       {net("a", "n1")},
       "zz",
       std::unexpected(CliError{"network 'zz' not found in proj", ErrorKind::not_found})},
      {"named in no list", JsonValue::object(), "a",
       std::unexpected(CliError{"network 'a' not found in proj", ErrorKind::not_found})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = select_network(c.list, "proj", c.network);
    // Comparing presence first means the value or error is only read on the side both results
    // share.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want.error().message);
      EXPECT_EQ(got.error().kind, c.want.error().kind);
    }
  }
}

// The full form is "<kind> in <org> / <Name> (<slug>)". The org label is the looked-up org name,
// else the org id without its "org_" prefix ("org_acme" gives "acme"). When the project request
// failed, only the slug remains.
TEST(ProjectHeading, LabelsFromProjectAndOrg) {
  const JsonValue named = {{"spec", {{"name", "Shop"}, {"org", "org_acme"}}}};
  const JsonValue same_name = {{"spec", {{"name", "shop"}, {"org", "acme"}}}};
  const struct {
    const char* name;
    std::optional<JsonValue> answer;
    std::optional<std::string> org_name;
    const char* want;
  } cases[] = {
      {"org name", named, "Acme Inc", "Apps in Acme Inc / Shop (shop)"},
      {"org lookup failed", named, std::nullopt, "Apps in acme / Shop (shop)"},
      {"org id without prefix", same_name, std::nullopt, "Apps in shop"},
      {"project request failed", std::nullopt, std::nullopt, "Apps in shop"},
      {"no org", JsonValue{{"spec", {{"name", "Shop"}}}}, std::nullopt, "Apps in Shop (shop)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_project_heading("Apps", "shop", c.answer, c.org_name), c.want);
  }
}

// HOME wins if non-empty, then a non-empty USERPROFILE. Then HOMEDRIVE and HOMEPATH are joined
// when both are set, even if both are empty. With neither pair complete there is no home.
TEST(HomeDir, SourcesInOrder) {
  using Env = std::map<std::string, std::optional<std::string>>;
  const struct {
    const char* name;
    Env env;
    std::optional<std::string> want;
  } cases[] = {
      {"home", {{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h"},
      {"empty home", {{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u"},
      {"drive and path",
       {{"HOME", std::nullopt}, {"USERPROFILE", ""}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\me"}},
       "C:\\me"},
      {"empty drive and path",
       {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"HOMEDRIVE", ""}, {"HOMEPATH", ""}},
       ""},
      {"drive alone",
       {{"HOME", std::nullopt},
        {"USERPROFILE", std::nullopt},
        {"HOMEDRIVE", "C:"},
        {"HOMEPATH", std::nullopt}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four variables start unset for each case, so the host's own values cannot leak in; the
    // case then overrides some.
    Env env = {{"HOME", std::nullopt},
               {"USERPROFILE", std::nullopt},
               {"HOMEDRIVE", std::nullopt},
               {"HOMEPATH", std::nullopt}};
    for (const auto& [key, value] : c.env) {
      env[key] = value;
    }
    const ScopedEnv scoped(env);
    const auto got = home_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
  }
}

TEST(CredentialsRecord, ExactFormAndStrictReading) {
  // The quote in the token checks that writing escapes it and reading restores it.
  const Credentials creds{"https://api.x", "me@x", "tok\"en", "ref"};
  // Fields are written in fixed order with two-space indent and no trailing newline.
  EXPECT_EQ(credentials_json(creds), "{\n  \"api_base\": \"https://api.x\",\n  \"account\": "
                                     "\"me@x\",\n  \"session_token\": \"tok\\\"en\",\n  "
                                     "\"refresh_token\": \"ref\"\n}");
  const auto round_trip = parse_credentials(credentials_json(creds));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(round_trip->session_token, "tok\"en");

  // Reading accepts any field order and ignores unknown keys, even repeated ones or ones whose
  // nested values reuse field names. Each of the four fields must appear exactly once as a string
  // inside a top-level object.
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
  // cases[1] and cases[3] are the duplicate and missing rows, so these indices must follow the
  // table order.
  EXPECT_EQ(parse_credentials(cases[1].text).error(), "duplicate field `account`");
  EXPECT_EQ(parse_credentials(cases[3].text).error(), "missing field `refresh_token`");
}

// A token that is non-blank after trimming and valid UTF-8 wins, with empty account and refresh
// token. Its base is the explicit option, else KELTO_API (even empty), else the default, with
// trailing slashes dropped. Otherwise the saved session is used as stored, ignoring both base
// sources.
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
  // The session is saved once under a temporary HOME, before any case's environment is applied.
  const ScopedEnv scoped_home({{"HOME", home.path().string()}});
  ASSERT_TRUE(save_credentials(saved));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv scoped({{"KELTO_API_TOKEN", c.key}, {"KELTO_API", c.kelto_api}});
    const auto got = resolve_credentials(c.explicit_base);
    ASSERT_TRUE(got);
    // Compared through the serialised form so all four fields are checked at once.
    EXPECT_EQ(credentials_json(*got), credentials_json(*c.want));
  }
  ASSERT_TRUE(delete_credentials());
  // Deleting again when no file exists still succeeds.
  ASSERT_TRUE(delete_credentials()); // a missing file is fine
  const ScopedEnv no_key({{"KELTO_API_TOKEN", std::nullopt}});
  // With no token and no saved file, resolution fails.
  EXPECT_FALSE(resolve_credentials(std::nullopt));
}

// Option, manifest and saved context are tried in that order, and the first one present decides.
// If it is empty or whitespace it is the usage error, not a fall-through. A saved value is kept
// untrimmed. A non-string value or unreadable context file gives the same error.
TEST(ResolveProject, FirstPresentSourceMustNotBeBlank) {
  test::TempDir home;
  const ScopedEnv scoped({{"HOME", home.path().string()}});
  const auto context_file = home.path() / ".config" / "kelto" / "context.json";
  const std::string no_project =
      "no project — pass --project, set it in app.toml, or `kelto projects use <p>`";
  const struct {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> manifest;
    std::optional<std::string> context;
    std::optional<std::string> want;
  } cases[] = {
      {"option first", "opt", "man", R"({"project":"ctx"})", "opt"},
      {"manifest second", std::nullopt, "man", R"({"project":"ctx"})", "man"},
      {"saved default", std::nullopt, std::nullopt, R"({"project":"ctx"})", "ctx"},
      {"kept untrimmed", std::nullopt, std::nullopt, R"({"project":" ctx "})", " ctx "},
      {"blank option does not fall through", "", "man", R"({"project":"ctx"})", std::nullopt},
      {"blank manifest", std::nullopt, " ", R"({"project":"ctx"})", std::nullopt},
      {"blank saved", std::nullopt, std::nullopt, R"({"project":"  "})", std::nullopt},
      {"number saved", std::nullopt, std::nullopt, R"({"project":5})", std::nullopt},
      {"saved not json", std::nullopt, std::nullopt, "project=ctx", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context file is removed each round so a previous case's file cannot answer this one.
    std::filesystem::remove(context_file);
    if (c.context) {
      test::write_file(context_file, *c.context);
    }
    const auto got = resolve_project(c.option, c.manifest);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, no_project);
      EXPECT_EQ(got.error().kind, ErrorKind::usage);
    }
  }
}

// A blank option is an error even with a manifest name available, matching how resolve_project
// treats a blank first source.
TEST(ResolveAppName, OptionThenManifest) {
  const std::optional<std::string> manifest = "from-manifest";
  EXPECT_EQ(resolve_app_name("opt", manifest).value(), "opt");
  EXPECT_EQ(resolve_app_name(std::nullopt, manifest).value(), "from-manifest");
  for (const auto& [option, with_manifest] :
       {std::pair<std::optional<std::string>, bool>{" ", true}, {std::nullopt, false}}) {
    const auto got = resolve_app_name(option, with_manifest ? manifest : std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              "no app — pass -a/--app or run inside a directory with an app.toml");
    EXPECT_EQ(got.error().kind, ErrorKind::usage);
  }
}

// Given seconds are used, and zero or negatives are raised to 1. An unreadable value means 300.
// Anything above k_max_wait_secs is capped there, so INT64_MAX seconds is never added to the
// clock.
TEST(DeadlineAfter, DefaultFloorAndCap) {
  const auto now = std::chrono::steady_clock::now();
  const struct {
    const char* name;
    std::optional<std::int64_t> seconds;
    std::int64_t want;
  } cases[] = {
      {"given", 90, 90},
      {"zero", 0, 1},
      {"negative", -60, 1},
      {"unreadable", std::nullopt, 300},
      {"huge", INT64_MAX, k_max_wait_secs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured from the same now that was passed in, so the difference is exact.
    EXPECT_EQ(deadline_after(c.seconds, now) - now, std::chrono::seconds(c.want));
  }
}

} // namespace
} // namespace kelto
