#pragma once
// Tab-completion scripts for five shells, generated from the outline of the command tree.

#include <string>
#include <string_view>

#include "cli/command_outline.hpp"
#include "cli/commands.hpp"

namespace kelto {

// The completion script of `shell` for the command tree `root` (whose name is the program's).
std::string completion_script(Shell shell, const CommandOutline& root);

// The shell's name as people write it: "Bash", "Elvish", "Fish", "PowerShell", "Zsh".
std::string_view shell_display_name(Shell shell);

} // namespace kelto
