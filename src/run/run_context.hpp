#pragma once
// The per-run context every handler receives: where output goes, the clock, the environment, the
// roots TLS trusts, and the pieces most commands need (app.toml, the project, the app name, the API
// client, the app's id). Each piece is produced the first time a handler asks for it and kept, so a
// handler asks at the step where its command needs it (a bad command line is refused before any
// file or network work) and never pays twice.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/system.hpp"
#include "platform/api_client.hpp"
#include "platform/transport_rules.hpp"

namespace kelto {

struct AppToml; // manifest/manifest.hpp; only the app handlers read its tables

// The global options of the command line.
struct GlobalOptions {
  bool json = false;
  std::optional<std::string> api;
  std::optional<std::string> project;
  std::optional<std::string> app;
};

// What a run reads of the process around it besides its command line. Tests hand in their own.
struct Surroundings {
  // The value of an environment variable; none when it is unset.
  EnvReader env = env_var;
  // Whether standard output is a terminal, decided once at start-up.
  bool out_is_terminal = false;
};

// How much of the target a verb works on: its project, also its app's name, or also the app's id
// on the platform.
enum class TargetScope { project, app_name, app };

// What a verb works on, as `RunContext::target` resolves it.
struct Target {
  std::string project;
  const ApiClient& client;
  // Empty below `TargetScope::app_name`.
  std::string app;
  // Empty below `TargetScope::app`.
  std::string app_id;
};

class RunContext {
public:
  RunContext(GlobalOptions options, OutputContext out, Clock clock = system_clock(),
             Surroundings surroundings = {});
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const GlobalOptions options;
  const OutputContext out;
  const Clock clock;

  // The current directory's app.toml; null when it is missing, unreadable or invalid (most
  // commands treat such a manifest as none).
  const AppToml* manifest();

  // The current directory's app.toml, or the loader's error for a missing or invalid one.
  Result<const AppToml*> manifest_required();

  // The project: the global option, else app.toml's `project`, else the saved default.
  Result<std::string> project();

  // The app name: the global option, else app.toml's `app`.
  Result<std::string> app_name();

  // The authenticated API client (credentials resolved, the session refreshed when due).
  Result<const ApiClient*> client();

  // The id of the app named by `app_name()` in `project()`, found by listing the project's apps.
  Result<std::string> app_id();

  // The preamble of a verb: the project, then (from `TargetScope::app_name`) the app name, then the
  // client, then (for `TargetScope::app`) the app id, so the first missing piece is the error.
  Result<Target> target(TargetScope scope = TargetScope::project);

  // The value of the environment variable `name`; none when it is unset.
  std::optional<std::string> env(std::string_view name) const;
  // The same, for the layers below that read a variable or two themselves.
  const EnvReader& environment() const { return surroundings_.env; }

  // Whether standard output is a terminal.
  bool out_is_terminal() const { return surroundings_.out_is_terminal; }

  // The roots every connection of the run trusts: the PEM file SSL_CERT_FILE names when it is set
  // and not empty, else the compiled-in roots. Decided here alone, so that no connection can miss
  // the user's choice.
  const TrustedRoots& roots() const { return roots_; }

private:
  const Surroundings surroundings_;
  const TrustedRoots roots_;
  std::unique_ptr<Result<AppToml>> manifest_;
  std::optional<Result<std::string>> project_;
  std::optional<Result<std::string>> app_name_;
  std::optional<Result<ApiClient>> client_;
  std::optional<Result<std::string>> app_id_;
};

} // namespace kelto
