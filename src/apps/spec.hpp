#pragma once
// The desired-state body that a deploy posts, the compiled-in size catalog, and the duration reader
// shared by the health checks, `--timeout` and the VM waits.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "apps/manifest.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelto {

// One size an app may run at.
struct SizePreset {
  std::string_view name;
  std::int64_t cpu_millis = 0; // thousandths of a virtual CPU
  std::int64_t memory_mb = 0;
};

// The sizes the platform offers, smallest first.
std::span<const SizePreset> size_catalog();

// The (`cpu_millis`, `memory_mb`) of the catalog row named exactly `name`; (0, 0) without a name
// or for a name that is not in the catalog.
std::pair<std::int64_t, std::int64_t> size_preset(std::optional<std::string_view> name);

// The seconds of the duration `text`: an optionally signed whole number, bare or followed by `s`,
// `m` or `h`, with white space allowed only around it; none when it does not read or when the
// seconds do not fit a signed 64-bit number.
std::optional<std::int64_t> parse_duration_secs(std::string_view text);

// The body {"spec": …} that asks the platform to run `manifest`, with `image` (when given) in place
// of the manifest's image. Fails with `usage` when the chosen image is missing or blank.
Result<JsonValue> build_spec(const AppToml& manifest, std::optional<std::string_view> image);

} // namespace kelto
