#pragma once
// The handlers of `cli` and of `app sizes`. Each returns success after printing what it had to say,
// or the error that ends the command; entry/dispatch calls them.

#include "cli/commands.hpp"
#include "core/error.hpp"
#include "run/run_context.hpp"

namespace kelto {

Status handle(RunContext& run, const AppSizes& cmd);
Status handle(RunContext& run, const MetaSkill& cmd);
Status handle(RunContext& run, const MetaCompletions& cmd);
Status handle(RunContext& run, const MetaUpgrade& cmd);

} // namespace kelto
