#pragma once
// The verbs of `kelto app` that inspect an app rather than change its code: connectivity checks,
// the manifest lint, the comparison with the server, the deployment history and the rollback.

#include <string>
#include <vector>

#include "apps/manifest.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelto {

// One check of `app doctor`.
struct DoctorCheck {
  std::string check;
  bool ok = false;
  std::string detail;
};

// Appends one {"check","detail","ok"} object per check of `checks` to `out`, in order.
void doctor_checks_json(const std::vector<DoctorCheck>& checks, std::vector<JsonValue>& out);

// The problems of `manifest` that would stop a deploy, in a fixed order.
std::vector<std::string> manifest_problems(const AppToml& manifest);

// The differences between `manifest` and the server's app `server`: image first, then replicas.
std::vector<JsonValue> diff_rows(const AppToml& manifest, const JsonValue& server);

// Runs the credential, API, app and DNS checks; never fails because a check failed.
Status app_doctor(const Cli& cli, const OutputContext& ctx);

// Lints the current directory's app.toml.
Status app_validate(const Cli& cli, const OutputContext& ctx);

// Compares the current directory's app.toml with the server's desired state.
Status app_diff(const Cli& cli, const OutputContext& ctx);

// Lists the app's deployments, newest first as the server orders them.
Status app_releases(const Cli& cli, const OutputContext& ctx);

// Asks the server for a new deployment from `rollback`'s version (or the one before).
Status app_rollback(const Cli& cli, const AppRollback& rollback, const OutputContext& ctx);

} // namespace kelto
