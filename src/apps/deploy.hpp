#pragma once
// The main road: `app init` writes a manifest, `app deploy` posts its desired state and follows
// the app until it runs, fails or the deadline passes, and `app launch` is the two in a row.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/api_client.hpp"
#include "platform/waits.hpp"

namespace kelto {

// Writes a fresh app.toml in the current directory; refuses when one exists.
Status app_init(const std::optional<std::string>& name, const std::optional<std::string>& image,
                std::optional<std::int64_t> port, const std::string& kind,
                const OutputContext& ctx);

// Deploys the current directory's app.toml, replacing its image with `image` when given, and
// unless `detach` waits up to the `timeout` text for the app to run.
Status app_deploy(const Cli& cli, const std::optional<std::string>& image, bool detach,
                  std::string_view timeout, const OutputContext& ctx);

// Follows the app `app_id` of `project` until Running, Failed or `deadline`; returns the last read.
Result<JsonValue> wait_for_app(const ApiClient& client, std::string_view project,
                               std::string_view app_id,
                               std::chrono::steady_clock::time_point deadline,
                               const OutputContext& ctx);

} // namespace kelto
