#pragma once
// Wiring Docker and Podman to the platform's registry: the `credHelpers` entry in the user's
// Docker configuration and the `docker-credential-kelto` link beside the executable, through
// which those tools reach the credential helper.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelto {

// The Docker configuration `config_text` (none when the file does not exist yet) with
// credHelpers[`registry`] set to "kelto", pretty-printed with sorted keys; every other entry is
// kept. A text that is not a JSON object is refused, so the user's other logins are never erased.
TextResult<std::string> merge_cred_helper(const std::optional<std::string>& config_text,
                                          std::string_view registry);

// Puts a relative link named docker-credential-kelto beside the running executable, replacing
// whatever was there; gives its path, or why it could not be made.
TextResult<std::filesystem::path> link_credential_helper();

} // namespace kelto
