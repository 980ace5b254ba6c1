// The pure parts of sign-in and Docker wiring: the callback request parse, the page, the pairing
// records, the account label, the poll timing and the credHelpers merge.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <sys/utsname.h>

#include "auth/browser_login.hpp"
#include "auth/device_login.hpp"
#include "auth/docker_wiring.hpp"
#include "auth/sign_in.hpp"
#include "core/json.hpp"

namespace kelto {
namespace {

using Opt = std::optional<std::string>;

// Each row gives one request and the token, refresh, account and error values
// parse_callback_request must find; absent ones are empty optionals.
TEST(CallbackRequest, KeepsTheFourValuesOfTheRequestLineQuery) {
  struct Case {
    const char* name;
    std::string request;
    Opt token, refresh, account, error;
  };
  // Only the request line's query counts, and each piece splits at its first "=". So "token" alone
  // is skipped, "refresh=" gives an empty value rather than none, and "account==x" gives "=x".
  // Keys must match exactly and are not decoded, and a later piece replaces an earlier one. A "+"
  // is a space, "%zz" stays as written, and "%FF", not valid UTF-8 alone, becomes the replacement
  // character.
  const Case cases[] = {
      {"decoded values",
       "GET /callback?token=a&refresh=b&account=team%2Fa HTTP/1.1\r\nHost: x\r\n",
       "a",
       "b",
       "team/a",
       {}},
      {"error on any path", "GET /?error=access_denied HTTP/1.1\r\n", {}, {}, {}, "access_denied"},
      {"plus is a space, later piece wins",
       "GET /cb?error=a+b&error=c%20d HTTP/1.1",
       {},
       {},
       {},
       "c d"},
      {"piece without = ignored, empty value counts",
       "GET /cb?token&refresh=&account==x HTTP/1.0",
       {},
       "",
       "=x",
       {}},
      {"keys are not decoded", "GET /cb?%74oken=a&token%3D=b HTTP/1.1", {}, {}, {}, {}},
      {"only the request line counts",
       "GET /cb HTTP/1.1\r\nX: ?token=a\r\n\r\ntoken=b",
       {},
       {},
       {},
       {}},
      {"runs of white space", "  GET \t /cb?account=z   HTTP/1.1", {}, {}, "z", {}},
      {"no target", "GET\r\n\r\n", {}, {}, {}, {}},
      {"empty request", "", {}, {}, {}, {}},
      {"line feed alone ends the line", "POST /x?token=t\nrefresh=r", "t", {}, {}, {}},
      {"invalid escapes in values", "GET /?account=%zz%FF HTTP/1.1", {}, {}, "%zz\xEF\xBF\xBD", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallbackValues values = parse_callback_request(c.request);
    EXPECT_EQ(values.token, c.token);
    EXPECT_EQ(values.refresh, c.refresh);
    EXPECT_EQ(values.account, c.account);
    EXPECT_EQ(values.error, c.error);
  }
}

// The match is exact and case-sensitive, on the request target alone. A prefix, one more
// character, a trailing slash, upper-case hex, the path inside a query or a header, and a line
// with no method before the path all fail.
TEST(CallbackRequest, OnlyTheExactPathIsTheCallback) {
  const std::string path = "/callback/0123456789abcdef0123456789abcdef";
  const struct {
    std::string request;
    bool want;
  } cases[] = {
      {"GET " + path + "?token=a&refresh=b&account=c HTTP/1.1\r\n", true},
      {"GET " + path + " HTTP/1.1\r\n", true},
      {"GET " + path + "?error=access_denied\n", true},
      {"GET /callback?token=a&refresh=b&account=c HTTP/1.1\r\n", false},
      {"GET /callback/?token=a HTTP/1.1\r\n", false},
      {"GET " + path.substr(0, path.size() - 1) + "?token=a HTTP/1.1\r\n", false},
      {"GET " + path + "0?token=a HTTP/1.1\r\n", false},
      {"GET " + path + "/ HTTP/1.1\r\n", false},
      {"GET /callback/0123456789ABCDEF0123456789ABCDEF HTTP/1.1\r\n", false},
      {"GET /x?r=" + path + " HTTP/1.1\r\n", false},
      {"GET /x HTTP/1.1\r\nReferer: " + path + "\r\n", false},
      {path, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(request_names_path(c.request, path), c.want);
  }
}

// An error wins over a token, and a token counts even when it is empty. Without either, the
// callback is unexpected, whatever else it holds.
TEST(CallbackRequest, PageParagraphFollowsErrorThenToken) {
  EXPECT_EQ(callback_paragraph({.token = "t", .error = "e"}),
            "Login failed. You can close this tab and try again.");
  EXPECT_EQ(callback_paragraph({.token = ""}),
            "You're signed in to kelto. You can close this tab and return to the terminal.");
  EXPECT_EQ(callback_paragraph({.refresh = "r", .account = "a"}),
            "Unexpected callback. You can close this tab.");
}

// Content-Length counts bytes, so "é", two bytes in UTF-8, counts as two. The page wraps the given
// paragraph in fixed markup.
TEST(CallbackRequest, ReplyIsTheFixedPageWithItsLength) {
  const std::string page =
      "<!doctype html><meta charset=utf-8><title>kelto</title><body "
      "style=\"font-family:system-ui;max-width:32rem;margin:4rem auto;text-align:center\">"
      "<h2>kelto CLI</h2><p>Hi é</p></body>";
  EXPECT_EQ(callback_reply("Hi é"), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                    "Content-Length: " +
                                        std::to_string(page.size()) +
                                        "\r\nConnection: close\r\n\r\n" + page);
}

// Fields come out in declared order. An absent login_hint is written as null, while an absent
// user_code is left out and an empty one is written.
TEST(PairingRecords, RequestsKeepTheirFieldOrder) {
  EXPECT_EQ(serialize_pair_req({.login_hint = std::nullopt, .client_info = "linux x86_64"}),
            R"({"login_hint":null,"client_info":"linux x86_64"})");
  EXPECT_EQ(serialize_pair_req({.login_hint = "a\"b@x", .client_info = "c"}),
            R"({"login_hint":"a\"b@x","client_info":"c"})");
  EXPECT_EQ(serialize_claim_req({.pairing_id = "p", .secret = "s"}),
            R"({"pairing_id":"p","secret":"s"})");
  EXPECT_EQ(serialize_claim_req({.pairing_id = "p", .secret = "s", .user_code = ""}),
            R"({"pairing_id":"p","secret":"s","user_code":""})");
}

// client_info is uname's system name in lower case, a space, and the machine name.
TEST(PairingRecords, ClientInfoNamesThisMachine) {
  utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  std::string os = host.sysname;
  for (char& c : os) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(client_info(), os + " " + host.machine);
}

// Unknown keys such as "x" are ignored, and a negative interval is accepted at this stage;
// clamping is tested separately.
TEST(PairingRecords, PairReplyNeedsEveryFieldOnce) {
  const auto ok = parse_pair_resp(
      R"({"pairingId":"p","secret":"s","verificationUrl":"u","interval":-5,"expiresIn":9,"x":[]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->pairing_id, "p");
  EXPECT_EQ(ok->verification_url, "u");
  EXPECT_EQ(ok->interval, -5);
  EXPECT_EQ(ok->expires_in, 9);

  struct Case {
    const char* body;
    const char* error_part;
  };
  // Missing, repeated, fractional, oversized and wrongly typed fields fail, as do a top-level
  // array and an empty body. Only part of each message is checked.
  const Case cases[] = {
      {R"({"pairingId":"p","verificationUrl":"u","interval":1,"expiresIn":9})",
       "missing field `secret`"},
      {R"({"pairingId":"p","secret":"s","secret":"t","verificationUrl":"u","interval":1,
           "expiresIn":9})",
       "duplicate field `secret`"},
      {R"({"pairingId":"p","secret":"s","verificationUrl":"u","interval":1.5,"expiresIn":9})",
       "`interval`"},
      {R"({"pairingId":"p","secret":"s","verificationUrl":"u","interval":1,
           "expiresIn":18446744073709551615})",
       "`expiresIn`"},
      {R"({"pairingId":7,"secret":"s","verificationUrl":"u","interval":1,"expiresIn":9})",
       "`pairingId`"},
      {R"([1])", "expected struct PairResp"},
      {"", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto parsed = parse_pair_resp(c.body);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

// For text fields, null and an absent key both give an empty optional, but a number where text
// belongs fails.
TEST(PairingRecords, ClaimReplyOptionalTextsMayBeNull) {
  const auto ready = parse_claim_resp(R"({"status":"ready","token":"t","refresh":null})");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->status, "ready");
  EXPECT_EQ(ready->token, "t");
  EXPECT_EQ(ready->refresh, std::nullopt);
  EXPECT_EQ(ready->account, std::nullopt);

  EXPECT_EQ(parse_claim_resp(R"({"token":"t"})").error(), "missing field `status`");
  EXPECT_EQ(parse_claim_resp(R"({"status":"a","status":"b"})").error(), "duplicate field `status`");
  EXPECT_FALSE(parse_claim_resp(R"({"status":"ready","account":5})"));
}

// Names are trimmed, and a blank or non-text one is passed over. "  ada  " gives ada, and a
// numeric displayName falls through to email. Keys outside those shown, and identities that are
// not objects, give the fallback.
TEST(AccountLabel, FirstNonBlankNameWins) {
  struct Case {
    const char* identity;
    const char* want;
  };
  const Case cases[] = {
      {R"({"displayName":"  ","username":"  ada  ","email":"e"})", "ada"},
      {R"({"display_name":"Ada L","username":"ada"})", "Ada L"},
      {R"({"displayName":7,"email":"ada@x"})", "ada@x"},
      {R"({"name":"ignored"})", "acct_fallback"},
      {R"("ada")", "acct_fallback"},
      {"null", "acct_fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    // account_label takes an already parsed value, so a string or null can reach it as well as an
    // object.
    EXPECT_EQ(account_label(JsonValue::parse(c.identity), "acct_fallback"), c.want);
  }
}

// Intervals are clamped to 1 through 10 and lifetimes to 30 through 1800: 60 gives 10, -5 gives 1,
// 5 gives 30 and 7200 gives 1800. The int64 extremes show that the clamp does not overflow.
TEST(PollTiming, IntervalAndLifetimeAreClamped) {
  const std::pair<std::int64_t, std::int64_t> intervals[] = {
      {0, 1}, {-5, 1}, {1, 1}, {7, 7}, {10, 10}, {60, 10}, {INT64_MIN, 1}, {INT64_MAX, 10}};
  for (const auto& [given, want] : intervals) {
    EXPECT_EQ(claim_interval(given).count(), want) << given;
  }
  const std::pair<std::int64_t, std::int64_t> lifetimes[] = {
      {5, 30}, {-1, 30}, {30, 30}, {600, 600}, {1800, 1800}, {7200, 1800}};
  for (const auto& [given, want] : lifetimes) {
    EXPECT_EQ(pairing_lifetime(given).count(), want) << given;
  }
}

// The registry's entry is set in credHelpers, replacing any old value, and every other key stays.
// A credHelpers that is not an object is replaced by one in its place, still ahead of "z". The
// output is indented by two spaces.
TEST(DockerConfig, MergesTheOneEntryAndKeepsTheRest) {
  struct Case {
    const char* name;
    Opt before;
    const char* want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "{\n  \"credHelpers\": {\n    \"reg.example\": \"kelto\"\n  }\n}"},
      {"other logins kept",
       R"({"auths":{"ghcr.io":{"auth":"eA=="}},"credHelpers":{"other.example":"gcloud"}})",
       "{\n  \"auths\": {\n    \"ghcr.io\": {\n      \"auth\": \"eA==\"\n    }\n  },\n"
       "  \"credHelpers\": {\n    \"other.example\": \"gcloud\",\n    \"reg.example\": \"kelto\"\n"
       "  }\n}"},
      {"same registry replaced", R"({"credHelpers":{"reg.example":"old"}})",
       "{\n  \"credHelpers\": {\n    \"reg.example\": \"kelto\"\n  }\n}"},
      {"helpers not an object", R"({"credHelpers":"desktop","z":1})",
       "{\n  \"credHelpers\": {\n    \"reg.example\": \"kelto\"\n  },\n  \"z\": 1\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional stands for no file at all, which is unlike empty text: empty text fails
    // below.
    const auto merged = merge_cred_helper(c.before, "reg.example");
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(*merged, c.want);
    // Merging again gives the same file: one entry per registry.
    EXPECT_EQ(merge_cred_helper(*merged, "reg.example"), *merged);
  }
  // Text that is not a single JSON object is an error rather than being overwritten. That covers
  // empty text, an array, a string, a cut-short object and two objects.
  for (const char* unusable : {"", "[]", "\"x\"", "{\"auths\":", "{} {}"}) {
    SCOPED_TRACE(unusable);
    EXPECT_FALSE(merge_cred_helper(std::string(unusable), "reg.example"));
  }
}

} // namespace
} // namespace kelto
