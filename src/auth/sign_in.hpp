#pragma once
// What the browser and device sign-in routes share: the API base they sign in to, the fixed
// records of the pairing exchange, and the common end that looks up the account's label and
// saves the session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "run/run_context.hpp"

namespace kelto {

// The body of the pairing request.
struct PairReq {
  std::optional<std::string> login_hint;
  std::string client_info;
};

// The pairing reply.
struct PairResp {
  std::string pairing_id;
  std::string secret;
  std::string verification_url;
  std::int64_t interval = 0;
  std::int64_t expires_in = 0;
};

// The body of one claim poll; `user_code` is left out of the body when absent.
struct ClaimReq {
  std::string pairing_id;
  std::string secret;
  std::optional<std::string> user_code;
};

// The claim reply.
struct ClaimResp {
  std::string status;
  std::optional<std::string> token;
  std::optional<std::string> refresh;
  std::optional<std::string> account;
};

// "OS ARCH" of this build, such as "linux x86_64".
std::string client_info();

// `request` as compact JSON with its keys in field order: login_hint (null when absent), then
// client_info.
std::string serialize_pair_req(const PairReq& request);

// `request` as compact JSON with its keys in field order, user_code only when present.
std::string serialize_claim_req(const ClaimReq& request);

// `body` read as a pairing reply; the error names a missing, repeated or mistyped field.
TextResult<PairResp> parse_pair_resp(std::string_view body);

// `body` read as a claim reply; `token`, `refresh` and `account` may be absent or null.
TextResult<ClaimResp> parse_claim_resp(std::string_view body);

// The display label of `identity`: the first of displayName, display_name, username and email
// that is a non-blank string, trimmed; else `fallback`.
std::string account_label(const JsonValue& identity, std::string_view fallback);

// Ends a browser or device sign-in: looks up the identity of `session_token` at `api_base`
// (a failed lookup only loses the label), saves the session with `refresh_token` and `account`,
// and reports who is signed in.
Status finish_login(RunContext& run, const std::string& api_base, const std::string& session_token,
                    const std::string& refresh_token, const std::string& account);

} // namespace kelto
