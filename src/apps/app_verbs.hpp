#pragma once
// What the everyday app verbs (list, status, open, scale, one-off runs, destroy, events) and the
// history verbs share: the app found on the platform.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/api_client.hpp"
#include "run/run_context.hpp"

namespace kelto {

// What a verb knows about its app once it has been found on the platform.
struct AppContext {
  std::string project;
  std::string app;
  const ApiClient& client;
  std::string app_id;
  // "/v1/projects/{project}/apps/{id}".
  std::string path;
};

// The API path of the app `app_id` in `project`.
std::string app_path(std::string_view project, std::string_view app_id);

// Finds the run's app on the platform: project, app name (global option first), client and id.
Result<AppContext> load_app_context(RunContext& run);

// `words` without the "--" words at their front; a "--" after another word stays.
std::vector<std::string> run_command_args(std::span<const std::string> words);

} // namespace kelto
