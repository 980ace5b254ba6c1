/*
 * Builds and reads the JSON records of the pairing exchange, and closes a sign-in. Requests are
 * assembled by hand as compact JSON so their keys keep field order, with every string value
 * escaped by dumping it through the JSON library. Replies go to parse_record with a fixed list of
 * accepted names, and each field is then taken as required or optional text or integer.
 * finish_login runs last: it asks /v1/me who the new token belongs to, picks a label, saves the
 * credentials, and only then prints and emits the result.
 */
#include "auth/sign_in.hpp"

#include <array>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/system.hpp"
#include "core/text.hpp"
#include "platform/api_client.hpp"
#include "platform/credentials.hpp"

namespace kelto {
namespace {

// Dumping a JsonValue that holds the text gives a quoted, escaped JSON string literal, so a quote
// or backslash in a value cannot break the hand-built body.
std::string json_text(std::string_view text) {
  return dump_compact(JsonValue(std::string(text)));
}

} // namespace

std::string client_info() {
  return fmt::format("{} {}", k_build_os, k_build_arch);
}

std::string serialize_pair_req(const PairReq& request) {
  // An absent hint is written as the literal null rather than left out, unlike user_code in a
  // claim. For example, no hint and client info "linux x86_64" give
  // {"login_hint":null,"client_info":"linux x86_64"}.
  const std::string hint = request.login_hint ? json_text(*request.login_hint) : "null";
  return "{\"login_hint\":" + hint + ",\"client_info\":" + json_text(request.client_info) + "}";
}

std::string serialize_claim_req(const ClaimReq& request) {
  std::string body = "{\"pairing_id\":" + json_text(request.pairing_id) +
                     ",\"secret\":" + json_text(request.secret);
  // The user_code key appears only when a code is held, so a plain poll carries just pairing_id
  // and secret.
  if (request.user_code) {
    body += ",\"user_code\":" + json_text(*request.user_code);
  }
  body += "}";
  return body;
}

TextResult<PairResp> parse_pair_resp(std::string_view body) {
  // The reply's names are camelCase, while the request keys built above are snake_case.
  static constexpr std::array<std::string_view, 5> k_fields = {
      "pairingId", "secret", "verificationUrl", "interval", "expiresIn"};
  KELTO_TRY_ASSIGN(record, parse_record(body, k_fields, "struct PairResp"));
  KELTO_TRY_ASSIGN(pairing_id, required_text(record, "pairingId"));
  KELTO_TRY_ASSIGN(secret, required_text(record, "secret"));
  KELTO_TRY_ASSIGN(verification_url, required_text(record, "verificationUrl"));
  // interval and expiresIn are taken as given here, with no range check; any integer passes.
  KELTO_TRY_ASSIGN(interval, required_i64(record, "interval"));
  KELTO_TRY_ASSIGN(expires_in, required_i64(record, "expiresIn"));
  return PairResp{.pairing_id = std::move(pairing_id),
                  .secret = std::move(secret),
                  .verification_url = std::move(verification_url),
                  .interval = interval,
                  .expires_in = expires_in};
}

TextResult<ClaimResp> parse_claim_resp(std::string_view body) {
  static constexpr std::array<std::string_view, 4> k_fields = {"status", "token", "refresh",
                                                               "account"};
  KELTO_TRY_ASSIGN(record, parse_record(body, k_fields, "struct ClaimResp"));
  // Only status must be present. The other three come back as empty optionals when absent or null.
  KELTO_TRY_ASSIGN(status, required_text(record, "status"));
  KELTO_TRY_ASSIGN(token, optional_text(record, "token"));
  KELTO_TRY_ASSIGN(refresh, optional_text(record, "refresh"));
  KELTO_TRY_ASSIGN(account, optional_text(record, "account"));
  return ClaimResp{.status = std::move(status),
                   .token = std::move(token),
                   .refresh = std::move(refresh),
                   .account = std::move(account)};
}

std::string account_label(const JsonValue& identity, std::string_view fallback) {
  if (identity.is_object()) {
    // The keys are tried in this order and the first non-blank string wins. For example,
    // {"displayName":"  ","username":"dev1"} gives "dev1", because the display name trims to
    // empty.
    for (const char* key : {"displayName", "display_name", "username", "email"}) {
      const auto found = identity.find(key);
      if (found != identity.end() && found->is_string()) {
        // The string is read by reference only after the is_string check above.
        const std::string_view label = trim(found->get_ref<const std::string&>());
        if (!label.empty()) {
          return std::string(label);
        }
      }
    }
  }
  return std::string(fallback);
}

Status finish_login(RunContext& run, const std::string& api_base, const std::string& session_token,
                    const std::string& refresh_token, const std::string& account) {
  // The client carries the new session token, so /v1/me describes the account just signed in.
  const ApiClient client{.base_url = api_base, .token = session_token, .roots = run.roots()};
  const auto identity = api_get(client, "/v1/me");
  // A failed lookup only swaps the label for the account text; the sign-in still goes on to save.
  const std::string label = identity ? account_label(*identity, account) : account;
  const Credentials session{.api_base = api_base,
                            .account = account,
                            .session_token = session_token,
                            .refresh_token = refresh_token};
  // Saving comes before any output, so "Logged in" is printed only once the credentials are
  // stored. A failed save ends the command with its reason.
  if (auto saved = save_credentials(session); !saved) {
    return fail(ErrorKind::failure, "could not save credentials: " + saved.error());
  }
  print_line(run.out, LineKind::ok, fmt::format("Logged in as {}.", label));
  // The label can differ from the account, so both are emitted along with the API base.
  emit_result(run.out, {{"account", account}, {"api", api_base}, {"label", label}});
  return {};
}

} // namespace kelto
