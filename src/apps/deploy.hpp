#pragma once
// The main road: `app init` writes a manifest, `app deploy` posts its desired state and follows
// the app until it runs, fails or the deadline passes, and `app launch` is the two in a row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "run/run_context.hpp"

namespace kelto {

// Writes a fresh app.toml in the current directory; refuses when one exists.
Status app_init(RunContext& run, const std::optional<std::string>& name,
                const std::optional<std::string>& image, std::optional<std::int64_t> port,
                const std::string& kind);

// Deploys the current directory's app.toml, replacing its image with `image` when given, and
// unless `detach` waits up to the `timeout` text for the app to run.
Status app_deploy(RunContext& run, const std::optional<std::string>& image, bool detach,
                  std::string_view timeout);

} // namespace kelto
