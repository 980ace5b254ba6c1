#pragma once
// Which credentials a command runs with, the saved session in credentials.json and its refresh,
// and the strict reading of a JWT's expiry that the refresh and whoami share. The home directory,
// the environment and Unix time are in `core/system.hpp`, query escaping in `core/url.hpp`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/system.hpp"
#include "core/url.hpp"
#include "platform/http.hpp"

namespace kelto {

// The saved session, or a service-account key held in memory.
struct Credentials {
  std::string api_base;
  std::string account;
  std::string session_token;
  std::string refresh_token;

  bool operator==(const Credentials&) const = default;
};

// A session token is refreshed when its expiry is at most this far ahead (or unreadable).
inline constexpr std::int64_t k_refresh_window_secs = 120;

// What every command says when `resolve_credentials` finds none.
inline constexpr std::string_view k_not_logged_in =
    "not logged in — run `kelto auth login` or set KELTO_API_TOKEN";

// The service-account key in `value` (KELTO_API_TOKEN's), trimmed; none when it is unset, not
// valid UTF-8 or blank.
std::optional<std::string> service_account_key(const std::optional<std::string>& value);

// The credentials to use: a service-account key from KELTO_API_TOKEN in `env` (with
// `explicit_base`, else KELTO_API, else the compiled default as its API base), else the saved
// session, else none; the error is the refusal of a saved session another user could have put in
// place (see `load_credentials`).
TextResult<std::optional<Credentials>>
resolve_credentials(const std::optional<std::string>& explicit_base, const EnvReader& env);

// The API base named for a command: `explicit_base` when given (even empty), else KELTO_API in
// `env` when set and valid UTF-8, else the compiled default; trailing slashes removed.
std::string chosen_api_base(const std::optional<std::string>& explicit_base, const EnvReader& env);

// The saved session, or none when the file is missing, unreadable or not a valid record; the error,
// naming the file, when it is read only where it would be written and is not (see
// `read_state_file`).
TextResult<std::optional<Credentials>> load_credentials();

// The path of credentials.json under the home directory.
TextResult<std::filesystem::path> credentials_path();

// Writes `credentials` atomically to credentials.json (or the file a link there leads to) with mode
// 0600 whatever the umask, one save or removal of the session at a time.
TextResult<void> save_credentials(const Credentials& credentials);

// Removes credentials.json (the file a link there leads to, keeping the link) and the temporary
// files interrupted saves left beside it; a missing file is success. A refresh running meanwhile
// then leaves it removed.
TextResult<void> delete_credentials();

// The session token to send for `credentials`, refreshing it first (and saving the new token into
// `credentials`, and into the file while it still holds the session refreshed) when it expires
// within the refresh window of `now` (the run's wall clock, in seconds since the epoch); the
// refresh request trusts `roots`, goes out in `session` (the command's, so that its later requests
// reuse the connection; null for one of its own) and is bounded by `timeout`.
TextResult<std::string>
fresh_session_token(Credentials& credentials, std::int64_t now, const TrustedRoots& roots,
                    std::shared_ptr<HttpSession> session,
                    std::chrono::milliseconds timeout = k_default_request_timeout);

// The `exp` claim of the JWT `token`, or none when it cannot be read strictly.
std::optional<std::int64_t> jwt_exp(std::string_view token);

// The bytes of the URL-safe, unpadded Base64 `text`, or none when it is not exactly that.
std::optional<std::string> base64url_decode(std::string_view text);

// The pretty JSON text of `credentials` as saved: four keys in field order, no final newline.
std::string credentials_json(const Credentials& credentials);

// `text` parsed as a saved session: an object with the four fields as strings, each exactly once.
TextResult<Credentials> parse_credentials(std::string_view text);

} // namespace kelto
