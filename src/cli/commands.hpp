#pragma once
// The parsed command line as plain values, one header per group. Handlers receive these, never
// the parser's own result. Every verb names itself (`k_name`): the parser creates its command from
// that name and the dotted command path is read back from it.

#include <optional>
#include <string>
#include <variant>

#include "cli/commands/app.hpp"
#include "cli/commands/auth.hpp"
#include "cli/commands/db.hpp"
#include "cli/commands/logs.hpp"
#include "cli/commands/meta.hpp"
#include "cli/commands/projects.hpp"
#include "cli/commands/vm.hpp"

namespace kelto {

using Commands = std::variant<AuthCommand, ProjectsCommand, AppCommand, DbCommand, VmCommand,
                              MetaCommand, CredentialHelperCommand>;

// The whole parsed command line: the global options and the chosen command.
struct Cli {
  bool json = false;
  std::optional<std::string> api;
  std::optional<std::string> project;
  std::optional<std::string> app;
  Commands command;
};

} // namespace kelto
