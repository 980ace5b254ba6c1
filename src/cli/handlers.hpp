#pragma once
// The handler of every leaf command: one overload of `handle` per parsed verb, so dispatch is a
// single overload set and a verb without a handler does not compile. Each returns success after
// printing what it had to say, or the error that ends the command. Handlers live with their
// subsystem; this header only names them.

#include <string_view>

#include "cli/commands.hpp"
#include "core/error.hpp"
#include "run/run_context.hpp"

namespace kelto {

// auth (src/auth/)
Status handle(RunContext& run, const AuthLogin& cmd);
Status handle(RunContext& run, const AuthLogout& cmd);
Status handle(RunContext& run, const AuthWhoami& cmd);
Status handle(RunContext& run, const AuthDocker& cmd);

// projects (src/projects/)
Status handle(RunContext& run, const ProjectsList& cmd);
Status handle(RunContext& run, const ProjectsUse& cmd);

// app (src/apps/; logs in src/logs/, sizes in src/meta/)
Status handle(RunContext& run, const AppList& cmd);
Status handle(RunContext& run, const AppInit& cmd);
Status handle(RunContext& run, const AppLaunch& cmd);
Status handle(RunContext& run, const AppDeploy& cmd);
Status handle(RunContext& run, const AppLogs& cmd);
Status handle(RunContext& run, const AppStatus& cmd);
Status handle(RunContext& run, const AppOpen& cmd);
Status handle(RunContext& run, const AppScale& cmd);
Status handle(RunContext& run, const AppSizes& cmd);
Status handle(RunContext& run, const AppRun& cmd);
Status handle(RunContext& run, const AppDestroy& cmd);
Status handle(RunContext& run, const AppEvents& cmd);
Status handle(RunContext& run, const AppDoctor& cmd);
Status handle(RunContext& run, const AppValidate& cmd);
Status handle(RunContext& run, const AppDiff& cmd);
Status handle(RunContext& run, const AppReleases& cmd);
Status handle(RunContext& run, const AppRollback& cmd);
Status handle(RunContext& run, const RunsList& cmd);
Status handle(RunContext& run, const SecretsList& cmd);
Status handle(RunContext& run, const SecretsSet& cmd);
Status handle(RunContext& run, const SecretsUnset& cmd);
Status handle(RunContext& run, const SecretsImport& cmd);
Status handle(RunContext& run, const DomainsList& cmd);
Status handle(RunContext& run, const DomainsAdd& cmd);
Status handle(RunContext& run, const DomainsRemove& cmd);
Status handle(RunContext& run, const DomainsCheck& cmd);

// db (src/compute/)
Status handle(RunContext& run, const DbList& cmd);
Status handle(RunContext& run, const DbCreate& cmd);
Status handle(RunContext& run, const DbUri& cmd);
Status handle(RunContext& run, const DbAttach& cmd);
Status handle(RunContext& run, const DbFailover& cmd);
Status handle(RunContext& run, const DbDestroy& cmd);

// vm (src/compute/)
Status handle(RunContext& run, const VmList& cmd);
Status handle(RunContext& run, const VmTypes& cmd);
Status handle(RunContext& run, const VmCreate& cmd);
Status handle(RunContext& run, const VmStatus& cmd);
Status handle(RunContext& run, const VmStart& cmd);
Status handle(RunContext& run, const VmStop& cmd);
Status handle(RunContext& run, const VmConsole& cmd);
Status handle(RunContext& run, const VmArchive& cmd);
Status handle(RunContext& run, const VmMigrate& cmd);
Status handle(RunContext& run, const VmDestroy& cmd);

// cli (src/meta/)
Status handle(RunContext& run, const MetaSkill& cmd);
Status handle(RunContext& run, const MetaCompletions& cmd);
Status handle(RunContext& run, const MetaUpgrade& cmd);

// The Docker/Podman credential-helper protocol for `verb` (src/auth/); it writes its own lines
// and returns the exit status (0, 2 or 3).
int credential_helper(RunContext& run, std::string_view verb);

// Runs the handler of the leaf command `command` selects.
Status dispatch(RunContext& run, const Commands& command);

// The error of a command whose handler has not been built yet: kind `failure`, naming the path.
inline CliError not_implemented(const RunContext& run) {
  return CliError{"not implemented yet: " + run.out.command, ErrorKind::failure};
}

} // namespace kelto
