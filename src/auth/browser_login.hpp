#pragma once
// The browser sign-in: a listener on a loopback port receives the one request the browser makes
// after the platform's sign-in page, answers it with a small page, and hands the tokens it
// carried to the common end of sign-in. Any local user can reach that port, so only a request to
// the unguessable path given to the platform is taken as the callback; that path reaches the
// browser through a page only the user can read, never through a process's arguments, and the
// port is held until the sign-in is settled.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "run/run_context.hpp"

namespace kelto {

// What a callback request carries; each value is optional.
struct CallbackValues {
  std::optional<std::string> token;
  std::optional<std::string> refresh;
  std::optional<std::string> account;
  std::optional<std::string> error;
};

// The callback values in the query of the request line of `request` (whatever its method and
// path): pieces `token`, `refresh`, `account` and `error`, each value URL-decoded, the last of
// a repeated key winning.
CallbackValues parse_callback_request(std::string_view request);

// True when the target of the request line of `request`, without its query, is exactly `path`.
// The comparison takes the same time whatever the target holds, so it leaks nothing of `path`.
bool request_names_path(std::string_view request, std::string_view path);

// The paragraph the page shows for `values`: failed, signed in, or unexpected.
std::string callback_paragraph(const CallbackValues& values);

// The whole HTTP answer to the browser: status 200 and the fixed page holding `paragraph`.
std::string callback_reply(std::string_view paragraph);

// Signs in through the browser at `api_base`, passing `email` as the login hint when given.
Status browser_login(RunContext& run, const std::string& api_base,
                     const std::optional<std::string>& email);

} // namespace kelto
