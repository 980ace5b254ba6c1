#include "apps/deploy.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "apps/manifest.hpp"
#include "apps/spec.hpp"
#include "core/text.hpp"
#include "platform/context.hpp"

namespace kelto {
namespace {

constexpr std::string_view k_manifest_file = "app.toml";

// The name `app init` gives an app without `--name`: the current directory's own name.
std::string default_app_name() {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error || !cwd.has_filename() || cwd.filename().empty()) {
    return "app";
  }
  return to_valid_utf8(cwd.filename().native());
}

} // namespace

Status app_init(const std::optional<std::string>& name, const std::optional<std::string>& image,
                std::optional<std::int64_t> port, const std::string& kind,
                const OutputContext& ctx) {
  // Only an entry the look-up can see counts as existing; when the look-up itself fails (a
  // directory we may not search), the write below reports why.
  std::error_code error;
  const std::filesystem::file_type existing =
      std::filesystem::symlink_status(k_manifest_file, error).type();
  if (existing != std::filesystem::file_type::not_found &&
      existing != std::filesystem::file_type::none) {
    return fail(ErrorKind::conflict, "app.toml already exists (edit it, or delete it to re-init)");
  }
  AppToml manifest;
  manifest.app = name ? *name : default_app_name();
  manifest.kind = kind;
  manifest.deploy.image = image;
  if (kind == "web") {
    manifest.http.port = port.value_or(8080);
  }
  manifest.scale.replicas = 1;
  KELTO_TRY_ASSIGN(text, write_app_toml(manifest));

  std::ofstream out{std::string(k_manifest_file), std::ios::binary | std::ios::trunc};
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
    return fail(ErrorKind::failure, fmt::format("cannot write app.toml: {}", std::strerror(errno)));
  }
  print_human_line(ctx, fmt::format("✓ Wrote {} for app '{}'.", k_manifest_file, manifest.app));
  emit_result(ctx, {{"app", manifest.app}, {"file", k_manifest_file}, {"kind", manifest.kind}});
  return {};
}

Result<JsonValue> wait_for_app(const ApiClient& client, std::string_view project,
                               std::string_view app_id,
                               std::chrono::steady_clock::time_point deadline,
                               const OutputContext& ctx) {
  return wait_app_converged(client, fmt::format("/v1/projects/{}/apps/{}", project, app_id),
                            deadline, ctx);
}

Status app_deploy(const Cli& cli, const std::optional<std::string>& image, bool detach,
                  std::string_view timeout, const OutputContext& ctx) {
  KELTO_TRY_ASSIGN(manifest, load_app_toml());
  KELTO_TRY_ASSIGN(project, resolve_project(cli, &manifest));
  KELTO_TRY_ASSIGN(client, api_client_new(cli));
  if (manifest.kind == "static") {
    // Static sites are pushed to the registry before their spec is posted; until that push
    // exists, refusing here keeps a half-deployed site off the platform.
    return fail(ErrorKind::failure, "not implemented yet: static-site push");
  }
  KELTO_TRY_ASSIGN(body, build_spec(manifest, image));
  KELTO_TRY_ASSIGN(reply, api_post(client, fmt::format("/v1/projects/{}/apps", project), body));
  const auto id = str_at(reply, "/metadata/id");
  if (!id) {
    return fail(ErrorKind::failure, "deploy response missing id");
  }
  const std::int64_t version = i64_at(reply, "/status/currentVersion").value_or(0);
  const std::string& app = manifest.app;
  emit_event(ctx, fmt::format("→ deploying {} v{} …", app, version),
             {{"app", app}, {"phase", "deploying"}, {"version", version}});
  if (detach) {
    emit_result(ctx, {{"app", app}, {"detached", true}, {"id", *id}, {"version", version}});
    return {};
  }

  const auto deadline = deadline_after(parse_duration_secs(timeout));
  KELTO_TRY_ASSIGN(last, wait_for_app(client, project, *id, deadline, ctx));
  const std::string phase = str_at(last, "/status/phase").value_or("Unknown");
  const auto url = str_at(last, "/status/url");
  if (phase == "Failed") {
    return fail(ErrorKind::deploy_failed,
                str_at(last, "/status/message").value_or("deploy failed"));
  }
  if (phase != "Running") {
    return fail(ErrorKind::timeout, fmt::format("app did not converge (last phase: {})", phase));
  }
  print_human_line(ctx, fmt::format("✓ {} is Running.{}", app,
                                    url ? fmt::format(" URL: {}", *url) : std::string()));
  emit_result(ctx, {{"app", app},
                    {"id", *id},
                    {"phase", "Running"},
                    {"url", url ? JsonValue(*url) : JsonValue(nullptr)},
                    {"version", version}});
  return {};
}

} // namespace kelto
