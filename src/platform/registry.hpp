#pragma once
// The push side of the OCI distribution protocol, as far as a static site needs it: a registry
// token from the API, blob uploads (HEAD, POST, PUT) and the artifact's image manifest.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "platform/http.hpp"

namespace kelto {

// A registry request may carry a whole site archive, so it gets far longer than an API call.
inline constexpr std::chrono::milliseconds k_registry_request_timeout{300'000};

inline constexpr std::string_view k_site_layer_media_type =
    "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr std::string_view k_empty_config_media_type = "application/vnd.oci.empty.v1+json";
inline constexpr std::string_view k_oci_manifest_media_type =
    "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view k_site_artifact_type = "application/vnd.kelto.static-site.v1";

// One push to one repository of one registry.
struct RegistrySession {
  std::string base;       // "https://HOST"
  std::string repository; // "PROJECT/APP"
  std::string token;      // sent as a bearer token with every registry request
  std::chrono::milliseconds timeout = k_registry_request_timeout;
  TrustedRoots roots;
  // The kept connections every request of the push goes through; each request opens its own
  // without one.
  std::shared_ptr<HttpSession> http;
};

// A blob's content: bytes in memory, or a file read while it is sent, for a layer larger than
// memory.
using BlobContent = std::variant<std::string_view, FileBody>;

// The layer of a packed site: the archive in a file, its digest, and the number of files it holds
// (an annotation of the manifest).
struct SiteLayer {
  FileBody archive;
  std::string digest;
  std::uint64_t files = 0;
};

struct PushedManifest {
  std::string digest;
  std::string reference; // "HOST/PROJECT/APP@DIGEST"
};

// The Authorization header value of HTTP Basic for `user` with `password`.
std::string basic_credentials(std::string_view user, std::string_view password);

// "PROJECT/APP" from `project` and `app`, or why they cannot name a repository: each must be one
// path segment of visible ASCII, so that neither can reach another repository or resource.
TextResult<std::string> registry_repository(std::string_view project, std::string_view app);

// "https://HOST" from the registry host `registry_host` as the API gives it (every leading
// "https://" and trailing "/" removed), or why it is no host.
TextResult<std::string> registry_base(std::string_view registry_host);

// Builds the session for `project`/`app` on `registry_host`, with a push token obtained from the
// API at `api_base` by HTTP Basic with the API token `api_token`; its requests, the token's among
// them, trust `roots` and keep their connections in `http` (the API client's, so that the token
// comes over the connection the command already holds).
TextResult<RegistrySession> registry_session(std::string_view api_base, std::string_view api_token,
                                             std::string_view registry_host,
                                             std::string_view project, std::string_view app,
                                             const TrustedRoots& roots,
                                             std::shared_ptr<HttpSession> http);

// The URL that completes an upload started on `base` whose answer carried `location`, with
// `digest` as its query value; refuses a location on another origin, where the bearer token and
// the site must not go.
TextResult<std::string> upload_completion_url(std::string_view base, std::string_view location,
                                              std::string_view digest);

// Uploads `content` as the blob `digest` unless the registry already has it; `label` names the
// blob in messages.
TextResult<void> push_blob(const RegistrySession& session, std::string_view digest,
                           std::string_view label, const BlobContent& content);

// The exact bytes of the image manifest of the site layer `layer`.
std::string site_manifest(const SiteLayer& layer);

// Pushes `layer`, the empty config and the manifest under each of `tags` and then its own digest.
TextResult<PushedManifest> push_site_manifest(const RegistrySession& session,
                                              const SiteLayer& layer,
                                              const std::vector<std::string>& tags);

} // namespace kelto
