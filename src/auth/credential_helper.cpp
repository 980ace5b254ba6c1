// The Docker/Podman credential helper: `get` answers with the signed-in user's current session
// token (or service-account key), so a push to the platform's registry authenticates as them.
#include <cstdio>

#include <fmt/format.h>

#include "auth/handlers.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/credentials.hpp"

namespace kelto {
namespace {

// The helper reads a registry's address: a few hundred bytes at most.
constexpr std::size_t k_input_limit = k_mib;

int get_credentials(RunContext& run) {
  // A failed read counts as empty input, as text that is not UTF-8 does; only an input too large
  // to hold is refused.
  const auto input = read_stream(run.out.streams.in, k_input_limit);
  if (!input && input.error().kind == ErrorKind::usage) {
    write_err(run.out, "standard input is " + input.error().message + "\n");
    return 3;
  }
  const std::string server_url(input && is_valid_utf8(*input) ? trim(*input) : std::string_view());

  auto resolved = resolve_credentials(std::nullopt, run.environment());
  if (!resolved || !*resolved) {
    write_err(run.out,
              (resolved ? std::string(k_not_logged_in) : visible_text(resolved.error())) + "\n");
    return 3;
  }
  auto& credentials = *resolved;
  const bool service_key =
      credentials->refresh_token.empty() && !credentials->session_token.empty();
  const std::string_view username = service_key ? "_apikey" : "_token";
  // Its only request: no session to keep.
  const auto secret = fresh_session_token(*credentials, run.clock.wall(), run.roots(), nullptr);
  if (!secret) {
    write_err(run.out, visible_text(secret.error()) + "\n");
    return 3;
  }
  // The keys in the order the protocol's readers expect. The answer goes out even when nobody
  // reads it: a failed write changes nothing.
  write_ignoring_errors(run.out.streams.out,
                        fmt::format("{{\"Secret\":{},\"ServerURL\":{},\"Username\":{}}}\n",
                                    dump_compact(*secret), dump_compact(server_url),
                                    dump_compact(std::string(username))));
  return 0;
}

} // namespace

int credential_helper(RunContext& run, std::string_view verb) {
  if (verb == "get") {
    return get_credentials(run);
  }
  if (verb == "list") {
    write_ignoring_errors(run.out.streams.out, "{}");
    return 0;
  }
  if (verb == "store" || verb == "erase") {
    return 0;
  }
  write_err(run.out,
            fmt::format("docker-credential-kelto: unknown verb '{}'\n", visible_text(verb)));
  return 2;
}

} // namespace kelto
