#include "apps/site_push.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "archive/site_archive.hpp"
#include "core/text.hpp"
#include "platform/api_path.hpp"
#include "platform/context.hpp"
#include "platform/registry.hpp"

namespace kelto {
namespace {

constexpr std::string_view k_default_site_dir = "dist";
constexpr std::string_view k_no_registry =
    "this platform has no OCI registry configured, so there is nowhere to store the site artifact "
    "(an operator must set it under Admin → Registry)";

// The version the deploy after this push will get: one past the app's current one, or 1 for a new
// app or when the apps cannot be listed (the tag is a convenience; the digest is what deploys).
std::int64_t next_version(const ApiClient& client, const std::string& project,
                          const std::string& app) {
  const auto apps = api_get(client, api_path("/v1/projects/{}/apps", project));
  const JsonValue* entry = apps ? find_by_name(*apps, app) : nullptr;
  const auto current = entry ? i64_at(*entry, "/status/currentVersion") : std::nullopt;
  return current && *current < INT64_MAX ? *current + 1 : 1;
}

} // namespace

Result<std::string> push_static_site(const ApiClient& client, const std::string& project,
                                     const AppToml& manifest, const OutputContext& ctx) {
  const std::string dir = manifest.static_.dir.value_or(std::string(k_default_site_dir));
  const std::string& app = manifest.app;
  if (auto repository = registry_repository(project, app); !repository) {
    return fail(ErrorKind::usage, std::move(repository).error());
  }

  KELTO_TRY_ASSIGN(registry, api_get(client, api_path("/v1/projects/{}/registry", project)));
  const auto host = str_at(registry, "/spec/domain");
  if (!host || trim(*host).empty()) {
    return fail(ErrorKind::failure, std::string(k_no_registry));
  }
  // Like a missing registry, a registry named by more than a host is the platform's
  // misconfiguration, not a question of who is signed in.
  if (auto base = registry_base(*host); !base) {
    return fail(ErrorKind::failure, std::move(base).error());
  }

  KELTO_TRY_ASSIGN(site, pack_static_dir(dir));
  emit_event(
      ctx, LineKind::progress,
      fmt::format("packed {} — {} files, {} KiB compressed", dir, site.files, site.bytes / 1024),
      {{"bytes", site.bytes}, {"digest", site.digest}, {"files", site.files}, {"phase", "packed"}});

  const std::vector<std::string> tags = {fmt::format("v{}", next_version(client, project, app)),
                                         "latest"};

  auto session = registry_session(client.base_url, client.token, *host, project, app, client.roots,
                                  client.session);
  if (!session) {
    return fail(ErrorKind::auth, std::move(session).error());
  }
  const SiteLayer layer{.archive = {.fd = site.archive.get(), .size = site.bytes},
                        .digest = site.digest,
                        .files = site.files};
  auto pushed = push_site_manifest(*session, layer, tags);
  if (!pushed) {
    return fail(ErrorKind::failure, std::move(pushed).error());
  }
  emit_event(ctx, LineKind::progress,
             fmt::format("pushed {}/{}/{} @ {}", *host, project, app, pushed->digest.substr(0, 19)),
             {{"digest", pushed->digest}, {"phase", "pushed"}, {"reference", pushed->reference}});
  return pushed->reference;
}

} // namespace kelto
