#pragma once
// The everyday verbs of `kelto app` that look up one app on the platform and act on it: list,
// status, open, scale, one-off runs, destroy and the event feed, and the context they share.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/manifest.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/table.hpp"
#include "core/error.hpp"
#include "platform/api_client.hpp"

namespace kelto {

// What a verb knows about its app once it has been found on the platform.
struct AppContext {
  // The current directory's app.toml, when it could be read.
  std::optional<AppToml> manifest;
  std::string project;
  std::string app;
  ApiClient client;
  std::string app_id;
  // "/v1/projects/{project}/apps/{id}".
  std::string path;
};

// The current directory's app.toml, or none when it is missing, unreadable or invalid.
std::optional<AppToml> load_manifest_quietly();

// The API path of the app `app_id` in `project`.
std::string app_path(std::string_view project, std::string_view app_id);

// Builds the full context: manifest, project, app name (global option first), client and app id.
Result<AppContext> load_app_context(const Cli& cli);

// `words` without the "--" words at their front; a "--" after another word stays.
std::vector<std::string> run_command_args(std::span<const std::string> words);

// Lists the project's apps under the project heading; the answer is the result.
Status app_list(const Cli& cli, const OutputContext& ctx);

// Shows the app's phase, version, replicas, URL and message; the answer is the result.
Status app_status(const Cli& cli, const OutputContext& ctx);

// Prints the app's URL and, for people, opens it in the browser.
Status app_open(const Cli& cli, const OutputContext& ctx);

// Changes the replicas and/or size of the app per `scale`.
Status app_scale(const Cli& cli, const AppScale& scale, const OutputContext& ctx);

// Starts a one-off run of `run`'s command in the app.
Status app_run(const Cli& cli, const AppRun& run, const OutputContext& ctx);

// Lists the app's one-off runs.
Status app_runs_list(const Cli& cli, const OutputContext& ctx);

// Deletes the app after confirmation (or with `destroy`'s --yes).
Status app_destroy(const Cli& cli, const AppDestroy& destroy, const OutputContext& ctx);

// Prints the app's events once each; with `events`' --follow keeps polling until stopped.
Status app_events(const Cli& cli, const AppEvents& events, const OutputContext& ctx);

} // namespace kelto
