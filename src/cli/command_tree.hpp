#pragma once
// The whole command tree of kelto, built from constants. It is built once per parse, again when a
// parse error is rendered and again for every completion script, and every build is the same.
// This header carries the parser's types: only the parse unit, its tests and the completion
// generator include it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/tree_decl.hpp"
#include "core/error.hpp"

namespace kelto {

// A fresh command named `kelto` with the whole tree added.
std::unique_ptr<CLI::App> build_cli();

// Adds the verbs of the `app` group to `app`.
void build_app_command(Node<AppCommand>& app);

// Adds the verbs of the `db` group to `db`.
void build_db_command(Node<DbCommand>& db);

// Adds the verbs of the `vm` group to `vm`.
void build_vm_command(Node<VmCommand>& vm);

// The chosen command of a successful parse of the root command `root`.
Result<Commands> commands_from_matches(const CLI::App& root);

// The error text for `message` with the usage line of the command named by `words` (the verbs
// below the root), rendered against a freshly built tree.
std::string format_parse_error(std::string_view message, const std::vector<std::string>& words);

// The long about text `--help` shows for the command at `path` (words joined with spaces, such
// as "db failover"), or empty when the command has none and `--help` shows its about text.
std::string_view long_about(std::string_view path);

} // namespace kelto
