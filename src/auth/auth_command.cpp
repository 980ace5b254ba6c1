// The auth verbs: sign-in by one of its three routes, logout, whoami and the Docker wiring.
#include <fmt/format.h>

#include "auth/browser_login.hpp"
#include "auth/device_login.hpp"
#include "auth/docker_wiring.hpp"
#include "auth/handlers.hpp"
#include "auth/sign_in.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/credentials.hpp"

namespace kelto {
namespace {

bool has_service_account_key(const RunContext& run) {
  return service_account_key(run.env("KELTO_API_TOKEN")).has_value();
}

bool over_ssh(const RunContext& run) {
  return run.env("SSH_CONNECTION").has_value() || run.env("SSH_TTY").has_value();
}

// The session line of whoami and its two values for the token `session_token`.
struct SessionState {
  std::string line;
  std::string state;
  JsonValue expires_in_secs;
};

// `now` is in whole seconds since the Unix epoch.
SessionState session_state(const std::string& session_token, std::int64_t now) {
  const auto exp = jwt_exp(session_token);
  if (!exp) {
    return {"Session:  unknown", "unknown", nullptr};
  }
  const std::int64_t remaining = *exp - now;
  if (remaining >= 1) {
    return {fmt::format("Session:  valid for {}m (auto-refreshes)", remaining / 60), "valid",
            remaining};
  }
  return {"Session:  expired (will refresh on next use)", "expired", remaining};
}

} // namespace

Status handle(RunContext& run, const AuthLogin& cmd) {
  const std::string api_base = chosen_api_base(run.options.api, run.environment());
  if (has_service_account_key(run)) {
    print_line(run.out, LineKind::ok,
               "Using the KELTO_API_TOKEN service-account key — no browser login needed.");
    emit_result(run.out, {{"api", api_base}, {"mode", "service-account-key"}});
    return {};
  }
  if (cmd.no_browser || over_ssh(run)) {
    return device_login(run, api_base, cmd.email);
  }
  return browser_login(run, api_base, cmd.email);
}

Status handle(RunContext& run, const AuthLogout&) {
  // A session that is refused is not sent anywhere; it is removed below where it can be.
  if (const auto saved = load_credentials().value_or(std::nullopt);
      saved && !saved->refresh_token.empty()) {
    // Revoking is a courtesy to the platform: the session is forgotten here whatever it answers.
    const JsonValue body = {{"refresh_token", saved->refresh_token}};
    [[maybe_unused]] const auto ignored =
        http_send({.method = "POST",
                   .url = api_url(saved->api_base, "/v1/auth/cli/logout"),
                   .headers = {{"Content-Type", "application/json"}},
                   .body = dump_compact(body),
                   .roots = run.roots()});
  }
  if (auto deleted = delete_credentials(); !deleted) {
    return fail(ErrorKind::failure, "could not clear credentials: " + deleted.error());
  }
  print_line(run.out, LineKind::ok, "Logged out.");
  emit_result(run.out, {{"logged_out", true}});
  return {};
}

Status handle(RunContext& run, const AuthWhoami&) {
  const auto resolved = resolve_credentials(run.options.api, run.environment());
  if (!resolved) {
    return fail(ErrorKind::auth, resolved.error());
  }
  if (!*resolved) {
    return fail(ErrorKind::auth, std::string(k_not_logged_in));
  }
  const auto& credentials = *resolved;
  if (credentials->refresh_token.empty() && !credentials->session_token.empty()) {
    print_human_line(run.out, "Account:  service-account key (KELTO_API_TOKEN)");
    print_human_line(run.out, "API:      " + credentials->api_base);
    emit_result(run.out, {{"api", credentials->api_base}, {"mode", "service-account-key"}});
    return {};
  }

  // Either step may fail (a refused refresh, an unreachable platform); whoami then shows less.
  std::optional<JsonValue> identity;
  if (const auto client = run.client()) {
    if (auto me = api_get(**client, "/v1/me")) {
      identity = std::move(*me);
    }
  }
  JsonValue label = nullptr;
  if (identity) {
    label = account_label(*identity, credentials->account);
    print_human_line(
        run.out, fmt::format("Account:  {}  ({})", label.get<std::string>(), credentials->account));
  } else {
    print_human_line(run.out, "Account:  " + credentials->account);
  }
  print_human_line(run.out, "API:      " + credentials->api_base);
  // The token as it was before any refresh above: whoami reports the session it found.
  const SessionState session = session_state(credentials->session_token, run.clock.wall());
  print_human_line(run.out, session.line);
  emit_result(run.out, {{"account", credentials->account},
                        {"api", credentials->api_base},
                        {"expires_in_secs", session.expires_in_secs},
                        {"label", label},
                        {"mode", "session"},
                        {"session", session.state}});
  return {};
}

Status handle(RunContext& run, const AuthDocker& cmd) {
  const auto docker_dir = docker_config_dir(run.environment());
  if (!docker_dir) {
    return fail(ErrorKind::failure,
                "could not determine home directory (set HOME on Unix or USERPROFILE on Windows)");
  }
  const std::filesystem::path config = docker_dir->path / "config.json";
  if (auto made = make_folder(docker_dir->path); !made) {
    return fail(
        ErrorKind::failure,
        fmt::format("cannot create {}: {}",
                    docker_dir->from_environment ? path_text(docker_dir->path) : "~/.docker",
                    made.error()));
  }
  KELTO_TRY_ASSIGN(lock, lock_docker_config(docker_dir->path));
  KELTO_TRY(set_cred_helper(config, cmd.registry));

  const auto link = link_credential_helper();
  print_line(
      run.out, LineKind::ok,
      link ? fmt::format("Configured docker/podman to use the kelto credential helper for {}.",
                         cmd.registry)
           : fmt::format("Configured credHelpers for {}, but could not create the "
                         "docker-credential-kelto shim ({}).",
                         cmd.registry, link.error()));
  print_line(run.out, LineKind::detail,
             link ? "helper: " + path_text(*link)
                  : "Create it by hand next to kelto: ln -s kelto docker-credential-kelto");
  // Scripts read the two lines above by their place; the file is named only where DOCKER_CONFIG
  // moved it from where they expect it.
  if (docker_dir->from_environment) {
    print_line(run.out, LineKind::detail, "config: " + path_text(config));
  }
  emit_result(run.out, {{"config", config.string()},
                        {"helper", "kelto"},
                        {"registry", cmd.registry},
                        {"shim", link ? JsonValue(link->string()) : JsonValue(nullptr)}});
  return {};
}

} // namespace kelto
