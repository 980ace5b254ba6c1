#pragma once
// The desired-state body that a deploy posts.

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "manifest/manifest.hpp"

namespace kelto {

// Whether the command building a spec takes an `--image` option, which its "no image" failure then
// suggests.
enum class ImageOption : bool { absent, offered };

// The body {"spec": …} that asks the platform to run `manifest`, with `image` (when given) in place
// of the manifest's image. Fails with `usage` when the chosen image is missing or blank.
Result<JsonValue> build_spec(const AppToml& manifest, std::optional<std::string_view> image,
                             ImageOption option = ImageOption::offered);

} // namespace kelto
