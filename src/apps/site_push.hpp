#pragma once
// The static-site road of a deploy: the site directory packed and published as an OCI artifact in
// the project's registry, whose reference then stands where a container image would.

#include <string>

#include "cli/output.hpp"
#include "core/error.hpp"
#include "manifest/manifest.hpp"
#include "platform/api_client.hpp"

namespace kelto {

// Packs the site of `manifest` and pushes it to the registry of `project` through `client`,
// reporting progress on `ctx`; gives the artifact reference "HOST/PROJECT/APP@DIGEST".
Result<std::string> push_static_site(const ApiClient& client, const std::string& project,
                                     const AppToml& manifest, const OutputContext& ctx);

} // namespace kelto
