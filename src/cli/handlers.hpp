#pragma once
// The handler of each top-level command. Dispatch calls exactly one of them; each returns success
// after printing what it had to say, or the error that ends the command.

#include <optional>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "core/error.hpp"

namespace kelto {

Status auth_command(const Cli& cli, const AuthCmd& cmd, const OutputContext& ctx);
Status projects_command(const Cli& cli, const std::optional<ProjectsCmd>& cmd,
                        const OutputContext& ctx);
Status app_command(const Cli& cli, const std::optional<AppCmd>& cmd, const OutputContext& ctx);
Status db_command(const Cli& cli, const DbCmd& cmd, const OutputContext& ctx);
Status vm_command(const Cli& cli, const std::optional<VmCmd>& cmd, const OutputContext& ctx);
Status meta_command(const MetaCmd& cmd, const OutputContext& ctx);

// The Docker/Podman credential-helper protocol for `verb`; returns the exit status (0, 2 or 3).
int credential_helper(std::string_view verb);

// The error of a command whose handler has not been built yet: kind `failure`, naming the path.
inline CliError not_implemented(const OutputContext& ctx) {
  return CliError{"not implemented yet: " + ctx.command, ErrorKind::failure};
}

} // namespace kelto
