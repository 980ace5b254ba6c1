#pragma once
// The handlers of `auth` and the credential-helper protocol. Each returns success after printing
// what it had to say, or the error that ends the command; entry/dispatch calls them.

#include <string_view>

#include "cli/commands.hpp"
#include "core/error.hpp"
#include "run/run_context.hpp"

namespace kelto {

Status handle(RunContext& run, const AuthLogin& cmd);
Status handle(RunContext& run, const AuthLogout& cmd);
Status handle(RunContext& run, const AuthWhoami& cmd);
Status handle(RunContext& run, const AuthDocker& cmd);

// The Docker/Podman credential-helper protocol for `verb`; it writes its own lines and returns the
// exit status (0, 2 or 3).
int credential_helper(RunContext& run, std::string_view verb);

} // namespace kelto
