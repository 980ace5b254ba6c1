/*
 * Creates and deploys the app.toml manifest. app_init fills an AppToml with defaults, serialises
 * it and writes it atomically. app_deploy reads the manifest through RunContext, posts the spec
 * built from it, then polls the returned app id until it converges or the deadline passes. For a
 * static site, the reference returned by the site push takes the image's place in the spec. The
 * handlers at the end only map command fields onto these two functions, and launch runs them in a
 * row.
 */
#include "apps/deploy.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "apps/handlers.hpp"
#include "apps/site_push.hpp"
#include "apps/spec.hpp"
#include "core/duration.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "manifest/manifest.hpp"
#include "platform/api_path.hpp"
#include "platform/context.hpp"
#include "platform/waits.hpp"

namespace kelto {
namespace {

constexpr std::string_view k_manifest_file = "app.toml";

// The name `app init` gives an app without `--name`: the current directory's own name.
std::string default_app_name() {
  // The error_code overload turns a missing or unreadable working directory into "app" instead of
  // an exception. A root path such as "/" has no filename and also gets "app".
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error || !cwd.has_filename() || cwd.filename().empty()) {
    return "app";
  }
  // The native directory name may hold bytes that are not UTF-8; to_valid_utf8 makes it usable as
  // manifest text.
  return to_valid_utf8(cwd.filename().native());
}

} // namespace

Status app_init(RunContext& run, const std::optional<std::string>& name,
                const std::optional<std::string>& image, std::optional<std::int64_t> port,
                const std::string& kind) {
  const OutputContext& ctx = run.out;
  // Only an entry the look-up can see counts as existing; when the look-up itself fails (a
  // directory we may not search), the write below reports why.
  std::error_code error;
  // symlink_status does not follow links, so a dangling link named app.toml still counts as
  // existing. An error from the look-up gives type none, which falls through to the write.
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
  // Only web apps get a port, 8080 by default. Other kinds leave http.port empty even when --port
  // is passed.
  if (kind == "web") {
    manifest.http.port = port.value_or(8080);
  }
  manifest.scale.replicas = 1;
  // Serialisation can fail, and then nothing is written.
  KELTO_TRY_ASSIGN(text, write_app_toml(manifest));

  if (auto written = write_file_atomic(k_manifest_file, text, k_user_file); !written) {
    return fail(ErrorKind::failure, std::move(written).error());
  }
  print_line(ctx, LineKind::ok,
             fmt::format("Wrote {} for app '{}'.", k_manifest_file, manifest.app));
  emit_result(ctx, {{"app", manifest.app}, {"file", k_manifest_file}, {"kind", manifest.kind}});
  return {};
}

Status app_deploy(RunContext& run, const std::optional<std::string>& image, bool detach,
                  std::string_view timeout) {
  const OutputContext& ctx = run.out;
  // This fails unless an app.toml is present.
  KELTO_TRY_ASSIGN(manifest_ptr, run.manifest_required());
  const AppToml& manifest = *manifest_ptr;
  KELTO_TRY_ASSIGN(target, run.target());
  const std::string& project = target.project;
  const ApiClient& client = target.client;
  // --image overrides the manifest's image. For a static app it is replaced by the push reference
  // anyway, so --image has no effect there.
  std::optional<std::string> deployed_image = image;
  if (manifest.kind == "static") {
    // The site is published first; its artifact reference is what the platform deploys.
    KELTO_TRY_ASSIGN(reference, push_static_site(client, project, manifest, ctx));
    deployed_image = std::move(reference);
  }
  KELTO_TRY_ASSIGN(body, build_spec(manifest, deployed_image));
  // Every deploy posts to the collection path. The reply's metadata id, not manifest.app, names
  // the app that is polled below.
  KELTO_TRY_ASSIGN(reply, api_post(client, api_path("/v1/projects/{}/apps", project), body));
  const auto id = str_at(reply, "/metadata/id");
  if (!id) {
    return fail(ErrorKind::failure, "deploy response missing id");
  }
  // A reply without a version prints and reports v0.
  const std::int64_t version = i64_at(reply, "/status/currentVersion").value_or(0);
  const std::string& app = manifest.app;
  emit_event(ctx, LineKind::progress, fmt::format("deploying {} v{} …", app, version),
             {{"app", app}, {"phase", "deploying"}, {"version", version}});
  // With --detach the command returns right after the post, reporting the id and version without
  // polling.
  if (detach) {
    emit_result(ctx, {{"app", app}, {"detached", true}, {"id", *id}, {"version", version}});
    return {};
  }

  // The timeout text is parsed as seconds, and the deadline is that many seconds after
  // run.clock.now().
  const auto deadline = deadline_after(parse_duration_secs(timeout), run.clock.now());
  KELTO_TRY_ASSIGN(last,
                   wait_app_converged(client, api_path("/v1/projects/{}/apps/{}", project, *id),
                                      deadline, ctx, run.clock));
  // There are three outcomes. Failed gives deploy_failed with the server's message. Any other
  // phase than Running, including a missing phase read as "Unknown", gives timeout. Running is
  // success.
  const std::string phase = str_at(last, "/status/phase").value_or("Unknown");
  const auto url = str_at(last, "/status/url");
  if (phase == "Failed") {
    return fail(ErrorKind::deploy_failed,
                str_at(last, "/status/message").value_or("deploy failed"));
  }
  if (phase != "Running") {
    return fail(ErrorKind::timeout,
                fmt::format("app did not converge (last phase: {})", visible_text(phase)));
  }
  print_line(
      ctx, LineKind::ok,
      fmt::format("{} is Running.{}", app, url ? fmt::format(" URL: {}", *url) : std::string()));
  emit_result(ctx, {{"app", app},
                    {"id", *id},
                    {"phase", "Running"},
                    {"url", url ? JsonValue(*url) : JsonValue(nullptr)},
                    {"version", version}});
  return {};
}

} // namespace kelto

namespace kelto {

Status handle(RunContext& run, const AppInit& init) {
  return app_init(run, init.name, init.image, init.port, init.kind);
}

// When init fails, for example because app.toml already exists, nothing is deployed. The same
// --image reaches both steps.
Status handle(RunContext& run, const AppLaunch& launch) {
  KELTO_TRY(app_init(run, launch.name, launch.image, launch.port, launch.kind));
  return app_deploy(run, launch.image, launch.detach, launch.timeout);
}

Status handle(RunContext& run, const AppDeploy& deploy) {
  return app_deploy(run, deploy.image, deploy.detach, deploy.timeout);
}

} // namespace kelto
