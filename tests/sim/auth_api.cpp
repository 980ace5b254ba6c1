// Sign-in: the browser sign-in page (a redirect back to the caller's loopback address), device
// pairing with its claim polls, and the logout revoke.
#include <fmt/format.h>

#include "base64url.hpp"
#include "core/url.hpp"
#include "world.hpp"

namespace kelto::sim {
namespace {

// Tokens that never expire within a test run (2100-01-01), so clients do not refresh at once.
constexpr std::int64_t k_far_expiry = 4'102'444'800;

const JsonValue& settings(const World& world) {
  static const JsonValue none = JsonValue::object();
  const JsonValue* auth = json_at(world.seed, "/auth");
  return auth != nullptr && auth->is_object() ? *auth : none;
}

JsonValue& state(World& world) {
  JsonValue& auth = world.state["auth"];
  if (!auth.is_object()) {
    auth = {
        {"pairings", JsonValue::object()}, {"next_pairing", 1}, {"revoked", JsonValue::array()}};
  }
  return auth;
}

std::string account(const World& world) {
  return str_at(settings(world), "/account").value_or("acct_ada");
}

// The session the platform hands out at the end of a sign-in, made usable for later calls: the
// token answers /v1/me with the seeded identity and the refresh token renews it.
struct Session {
  std::string token;
  std::string refresh;
};

Session issue_session(World& world) {
  const JsonValue& seeded = settings(world);
  const std::string who = account(world);
  const std::string claims = dump_compact({{"exp", k_far_expiry}, {"sub", who}});
  Session session{
      .token = str_at(seeded, "/session_token")
                   .value_or(test::base64url_encode(R"({"alg":"none"})") + "." +
                             test::base64url_encode(claims) + ".sim"),
      .refresh = str_at(seeded, "/refresh_token").value_or("refresh-" + who),
  };
  const JsonValue* identity = json_at(seeded, "/identity");
  world.tokens[session.token] = identity != nullptr
                                    ? *identity
                                    : JsonValue{{"username", "ada"}, {"email", "ada@acme.example"}};
  world.refresh_tokens[session.refresh] = session.token;
  return session;
}

// The decoded value of query parameter `name` in `query`, when present.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::string_view piece = query.substr(0, query.find('&'));
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return url_decode(piece.substr(eq + 1));
    }
    query.remove_prefix(std::min(query.size(), piece.size() + 1));
  }
  return std::nullopt;
}

// The sign-in page: the user is taken to be signed in at once and sent back to `return_to`.
Reply hrd(World& world, const Call& call) {
  const auto return_to = query_value(call.query, "return_to");
  if (!return_to) {
    return detail_reply(400, "return_to is required");
  }
  const char separator = return_to->find('?') == std::string::npos ? '?' : '&';
  std::string location;
  if (const auto error = str_at(settings(world), "/hrd_error")) {
    location = fmt::format("{}{}error={}", *return_to, separator, urlencode(*error));
  } else {
    const Session session = issue_session(world);
    location = fmt::format("{}{}token={}&refresh={}&account={}", *return_to, separator,
                           urlencode(session.token), urlencode(session.refresh),
                           urlencode(account(world)));
  }
  Reply reply = json_reply(302, nullptr);
  reply.headers["Location"] = location;
  return reply;
}

JsonValue pairing_settings(const World& world) {
  JsonValue pairing = {{"interval", 1},
                       {"expiresIn", 600},
                       {"flow", {"pending", "code_ready", "ready"}},
                       {"code", "WXYZ-1234"},
                       {"verificationUrl", "https://app.kelto.example/device"}};
  if (const JsonValue* seeded = json_at(settings(world), "/pairing");
      seeded != nullptr && seeded->is_object()) {
    pairing.update(*seeded);
  }
  return pairing;
}

Reply pair(World& world, const Call& call) {
  JsonValue& auth = state(world);
  const std::int64_t number = auth["next_pairing"].get<std::int64_t>();
  auth["next_pairing"] = number + 1;
  const std::string id = fmt::format("pair_{}", number);
  const std::string secret = fmt::format("secret_{}", number);
  auth["pairings"][id] = {{"secret", secret},
                          {"step", 0},
                          {"awaiting_code", false},
                          {"login_hint", call.body.is_object() && call.body.contains("login_hint")
                                             ? call.body["login_hint"]
                                             : JsonValue()}};
  const JsonValue seeded = pairing_settings(world);
  return json_reply(200, {{"pairingId", id},
                          {"secret", secret},
                          {"verificationUrl", seeded["verificationUrl"]},
                          {"interval", seeded["interval"]},
                          {"expiresIn", seeded["expiresIn"]}});
}

// One poll of a pairing. The seed's `flow` lists the statuses it goes through, one per poll, the
// last repeating; after "code_ready" it waits for the seeded code (a wrong one is refused with
// 403) before moving on. "expired" answers 410; any other text is answered as the status.
Reply claim(World& world, const Call& call) {
  const auto id = str_at(call.body, "/pairing_id");
  JsonValue& pairings = state(world)["pairings"];
  if (!id || !pairings.contains(*id) ||
      str_at(call.body, "/secret") != str_at(pairings[*id], "/secret")) {
    return detail_reply(404, "unknown pairing");
  }
  JsonValue& pairing = pairings[*id];
  const JsonValue seeded = pairing_settings(world);
  if (pairing["awaiting_code"].get<bool>()) {
    const auto code = str_at(call.body, "/user_code");
    if (!code) {
      return json_reply(200, {{"status", "code_ready"}});
    }
    if (*code != str_at(seeded, "/code")) {
      return detail_reply(403, "the code does not match");
    }
    pairing["awaiting_code"] = false;
    pairing["step"] = pairing["step"].get<std::int64_t>() + 1;
  }
  const JsonValue* flow = array_at(seeded, "/flow");
  if (flow == nullptr || flow->empty()) {
    return detail_reply(500, "seed: auth.pairing.flow must be a non-empty array");
  }
  const auto step = static_cast<std::size_t>(pairing["step"].get<std::int64_t>());
  const JsonValue& entry = (*flow)[std::min(step, flow->size() - 1)];
  const std::string status = entry.is_string() ? entry.get<std::string>() : "pending";
  if (status == "pending") {
    pairing["step"] = step + 1;
  } else if (status == "code_ready") {
    pairing["awaiting_code"] = true;
  } else if (status == "expired") {
    return detail_reply(410, "the pairing has expired");
  } else if (status == "ready") {
    const Session session = issue_session(world);
    return json_reply(200, {{"status", "ready"},
                            {"token", session.token},
                            {"refresh", session.refresh},
                            {"account", account(world)}});
  }
  return json_reply(200, {{"status", status}});
}

Reply logout(World& world, const Call& call) {
  if (const auto refresh = str_at(call.body, "/refresh_token")) {
    world.refresh_tokens.erase(*refresh);
    state(world)["revoked"].push_back(*refresh);
  }
  return json_reply(200, JsonValue::object());
}

const RouteTable k_routes{{
    {"GET", "/v1/auth/cli/hrd", hrd, false},
    {"POST", "/v1/auth/cli/pair", pair, false},
    {"POST", "/v1/auth/cli/claim", claim, false},
    {"POST", "/v1/auth/cli/logout", logout, false},
}};

} // namespace
} // namespace kelto::sim
