#include "apps/app_diagnostics.hpp"
#include "apps/app_verbs.hpp"
#include "apps/deploy.hpp"
#include "cli/handlers.hpp"
#include "meta/sizes.hpp"

namespace kelto {
namespace {

// Hands one `app` verb to the operation that owns it.
struct AppDispatch {
  const Cli& cli;
  const OutputContext& ctx;

  Status operator()(const AppList&) const { return app_list(cli, ctx); }
  Status operator()(const AppInit& init) const {
    return app_init(init.name, init.image, init.port, init.kind, ctx);
  }
  Status operator()(const AppLaunch& launch) const {
    KELTO_TRY(app_init(launch.name, launch.image, launch.port, launch.kind, ctx));
    return app_deploy(cli, launch.image, launch.detach, launch.timeout, ctx);
  }
  Status operator()(const AppDeploy& deploy) const {
    return app_deploy(cli, deploy.image, deploy.detach, deploy.timeout, ctx);
  }
  Status operator()(const AppLogs&) const { return std::unexpected(not_implemented(ctx)); }
  Status operator()(const AppStatus&) const { return app_status(cli, ctx); }
  Status operator()(const AppOpen&) const { return app_open(cli, ctx); }
  Status operator()(const AppScale& scale) const { return app_scale(cli, scale, ctx); }
  Status operator()(const AppSizes&) const { return app_sizes(ctx); }
  Status operator()(const AppRun& run) const { return app_run(cli, run, ctx); }
  Status operator()(const AppDestroy& destroy) const { return app_destroy(cli, destroy, ctx); }
  Status operator()(const AppEvents& events) const { return app_events(cli, events, ctx); }
  Status operator()(const AppDoctor&) const { return app_doctor(cli, ctx); }
  Status operator()(const AppValidate&) const { return app_validate(cli, ctx); }
  Status operator()(const AppDiff&) const { return app_diff(cli, ctx); }
  Status operator()(const AppReleases&) const { return app_releases(cli, ctx); }
  Status operator()(const AppRollback& rollback) const { return app_rollback(cli, rollback, ctx); }
  // `runs` has a single verb, which is also what the group means without one.
  Status operator()(const AppRuns&) const { return app_runs_list(cli, ctx); }
  Status operator()(const AppSecrets&) const { return std::unexpected(not_implemented(ctx)); }
  Status operator()(const AppDomains&) const { return std::unexpected(not_implemented(ctx)); }
};

} // namespace

Status app_command(const Cli& cli, const std::optional<AppCmd>& cmd, const OutputContext& ctx) {
  if (!cmd) {
    return app_list(cli, ctx);
  }
  return std::visit(AppDispatch{cli, ctx}, *cmd);
}

} // namespace kelto
