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

// The API path of the app `app_id` in `project`: "/v1/projects/{project}/apps/{id}".
std::string app_path(std::string_view project, std::string_view app_id);

// The API path of the app of `app`, a target resolved with `TargetScope::app`.
std::string app_path(const Target& app);

// `words` without the "--" words at their front; a "--" after another word stays.
std::vector<std::string> run_command_args(std::span<const std::string> words);

} // namespace kelto
