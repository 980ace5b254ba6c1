#pragma once
// The handlers of `projects`. Each returns success after printing what it had to say,
// or the error that ends the command; entry/dispatch calls them.

#include "cli/commands.hpp"
#include "core/error.hpp"
#include "run/run_context.hpp"

namespace kelto {

Status handle(RunContext& run, const ProjectsList& cmd);
Status handle(RunContext& run, const ProjectsUse& cmd);

} // namespace kelto
