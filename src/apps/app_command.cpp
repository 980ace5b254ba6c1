/*
 * Routes an `app` subcommand to its worker by visiting the variant: init, launch, deploy and sizes
 * each reach one, while any other alternative, like no subcommand at all, ends with the
 * not-implemented error.
 */
#include "apps/deploy.hpp"
#include "cli/handlers.hpp"
#include "meta/sizes.hpp"

namespace kelto {

namespace {

template <class... Fs> struct Overloaded : Fs... {
  using Fs::operator()...;
};

} // namespace

Status app_command(const Cli& cli, const std::optional<AppCmd>& cmd, const OutputContext& ctx) {
  if (!cmd) {
    return std::unexpected(not_implemented(ctx));
  }
  return std::visit(
      Overloaded{
          [&](const AppInit& init) {
            return app_init(init.name, init.image, init.port, init.kind, ctx);
          },
          [&](const AppLaunch& launch) -> Status {
            // Launch is init then deploy; KELTO_TRY returns init's error at once, so a failed init
            // never deploys.
            KELTO_TRY(app_init(launch.name, launch.image, launch.port, launch.kind, ctx));
            return app_deploy(cli, launch.image, launch.detach, launch.timeout, ctx);
          },
          [&](const AppDeploy& deploy) {
            return app_deploy(cli, deploy.image, deploy.detach, deploy.timeout, ctx);
          },
          [&](const AppSizes&) { return app_sizes(ctx); },
          [&](const auto&) -> Status { return std::unexpected(not_implemented(ctx)); },
      },
      *cmd);
}

} // namespace kelto
