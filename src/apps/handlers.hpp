#pragma once
// The handlers of the app verbs, their runs, secrets and domains (logs and sizes live in
// logs/ and meta/). Each returns success after printing what it had to say,
// or the error that ends the command; entry/dispatch calls them.

#include "cli/commands.hpp"
#include "core/error.hpp"
#include "run/run_context.hpp"

namespace kelto {

Status handle(RunContext& run, const AppList& cmd);
Status handle(RunContext& run, const AppInit& cmd);
Status handle(RunContext& run, const AppLaunch& cmd);
Status handle(RunContext& run, const AppDeploy& cmd);
Status handle(RunContext& run, const AppStatus& cmd);
Status handle(RunContext& run, const AppOpen& cmd);
Status handle(RunContext& run, const AppScale& cmd);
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

} // namespace kelto
