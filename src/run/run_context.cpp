/*
 * Implements the lazy getters of `RunContext`. Each cached member holds a `Result`, filled on the
 * first call, so a failure is kept too and returned unchanged on every later call without
 * retrying. `target` calls `project`, `app_name`, `client` and `app_id` in that order, so the
 * first piece that fails is the error reported. The trusted roots are decided once, in the
 * constructor, from the environment passed in.
 */
#include "run/run_context.hpp"

#include "manifest/manifest.hpp"
#include "platform/context.hpp"

namespace kelto {
namespace {

// An `SSL_CERT_FILE` that is set but empty counts as unset, so the compiled-in roots are used.
TrustedRoots roots_named_by(const EnvReader& env) {
  auto file = env("SSL_CERT_FILE");
  if (file && file->empty()) {
    file.reset();
  }
  return TrustedRoots(std::move(file));
}

} // namespace

RunContext::RunContext(GlobalOptions options_, OutputContext out_, Clock clock_,
                       Surroundings surroundings)
    : options(std::move(options_)), out(std::move(out_)), clock(std::move(clock_)),
      surroundings_(std::move(surroundings)), roots_(roots_named_by(surroundings_.env)) {}

// Defined here, where `AppToml` is complete, because destroying the `unique_ptr<Result<AppToml>>`
// needs the full type.
RunContext::~RunContext() = default;

Result<const AppToml*> RunContext::manifest_required() {
  if (!manifest_) {
    // A manifest that fails to load is cached as its error; the file is not read again on a later
    // call.
    manifest_ = std::make_unique<Result<AppToml>>(load_app_toml());
  }
  if (!*manifest_) {
    return std::unexpected(manifest_->error());
  }
  // The pointer refers into the cached result and stays valid as long as this context lives.
  return &**manifest_;
}

const AppToml* RunContext::manifest() {
  const auto manifest = manifest_required();
  // Any load error is collapsed to null here; callers that need the reason use
  // `manifest_required`.
  return manifest ? *manifest : nullptr;
}

Result<std::string> RunContext::project() {
  if (!project_) {
    const AppToml* file = manifest();
    // A manifest that does not load contributes no project, and the choice between the option and
    // the file is left to `resolve_project`.
    project_ = resolve_project(options.project, file ? file->project : std::nullopt);
  }
  return *project_;
}

Result<std::string> RunContext::app_name() {
  if (!app_name_) {
    const AppToml* file = manifest();
    app_name_ = resolve_app_name(options.app, file ? std::optional(file->app) : std::nullopt);
  }
  return *app_name_;
}

Result<const ApiClient*> RunContext::client() {
  if (!client_) {
    // The wall clock is read once, at the first call, and the client is kept for the rest of the
    // run.
    client_ = api_client_new(options.api, surroundings_.env, roots_, clock.wall());
  }
  if (!*client_) {
    return std::unexpected(client_->error());
  }
  return &**client_;
}

Result<std::string> RunContext::app_id() {
  if (!app_id_) {
    // The lambda lets each `KELTO_TRY_ASSIGN` return its error into `app_id_` instead of leaving
    // `app_id`, so a failed lookup is cached like a found id.
    app_id_ = [&]() -> Result<std::string> {
      KELTO_TRY_ASSIGN(project, this->project());
      KELTO_TRY_ASSIGN(app, app_name());
      KELTO_TRY_ASSIGN(api, client());
      return resolve_app_id(*api, project, app);
    }();
  }
  return *app_id_;
}

Result<Target> RunContext::target(TargetScope scope) {
  KELTO_TRY_ASSIGN(project_name, project());
  std::string app;
  // Project scope skips the app name, so `-a` is neither needed nor checked.
  if (scope != TargetScope::project) {
    KELTO_TRY_ASSIGN(name, app_name());
    app = std::move(name);
  }
  KELTO_TRY_ASSIGN(api, client());
  std::string id;
  // Only app scope lists the project's apps to find the id; the other scopes leave `id` empty.
  if (scope == TargetScope::app) {
    KELTO_TRY_ASSIGN(found, app_id());
    id = std::move(found);
  }
  // `client` refers to the client cached in this context, so a `Target` must not outlive its
  // `RunContext`.
  return Target{.project = std::move(project_name),
                .client = *api,
                .app = std::move(app),
                .app_id = std::move(id)};
}

std::optional<std::string> RunContext::env(std::string_view name) const {
  return surroundings_.env(name);
}

} // namespace kelto
