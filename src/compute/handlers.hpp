#pragma once
// The handlers of `db` and `vm`. Each returns success after printing what it had to say,
// or the error that ends the command; entry/dispatch calls them.

#include "cli/commands.hpp"
#include "core/error.hpp"
#include "run/run_context.hpp"

namespace kelto {

Status handle(RunContext& run, const DbList& cmd);
Status handle(RunContext& run, const DbCreate& cmd);
Status handle(RunContext& run, const DbUri& cmd);
Status handle(RunContext& run, const DbAttach& cmd);
Status handle(RunContext& run, const DbFailover& cmd);
Status handle(RunContext& run, const DbDestroy& cmd);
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

} // namespace kelto
