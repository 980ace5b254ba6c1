#pragma once
// Parsing the command line once into `Cli`, and turning the parser's result into the plain values
// of commands.hpp. Parse errors, help and the version are answered here, never by a handler.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "core/error.hpp"

namespace kelto {

// What the parser answers instead of a `Cli`: text for each stream and the exit status (0 for
// help and version, 2 for every error).
struct ParseExit {
  int status = 2;
  std::string out;
  std::string err;
};

// Parses `args` (the words after the program name) against the whole command tree.
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args);

// Parses the process arguments `argc`/`argv`; on an error, help or version it prints the
// parser's answer and ends the process with its status.
Cli parse_cli(int argc, char** argv);

// The error text for `message` with the usage line of the command named by `words` (the verbs
// below the root), rendered against a freshly built tree.
std::string format_parse_error(std::string_view message, const std::vector<std::string>& words);

// The chosen command of a successful parse of the root command `root`.
Result<Commands> commands_from_matches(const CLI::App& root);

// The verb of the `db` group `db`; absent when none was given.
Result<std::optional<DbCmd>> db_cmd_from_matches(const CLI::App& db);

// The verb of the `vm` group `vm`; absent when none was given.
Result<std::optional<VmCmd>> vm_cmd_from_matches(const CLI::App& vm);

// The `stats` or `sql` verb of `logs`; absent when none was given.
Result<std::optional<LogsVerb>> logs_verb_from_matches(const CLI::App& logs);

// The verb of `app runs`; absent when none was given.
Result<std::optional<RunsCmd>> runs_cmd_from_matches(const CLI::App& runs);

// The verb of `app domains`; absent when none was given.
Result<std::optional<DomainsCmd>> domains_cmd_from_matches(const CLI::App& domains);

// The verb of `app secrets`; absent when none was given.
Result<std::optional<SecretsCmd>> secrets_cmd_from_matches(const CLI::App& secrets);

// True when `name` is a verb of `app domains`.
bool domains_cmd_has_subcommand(std::string_view name);

// True when `name` is a verb of `app secrets`.
bool secrets_cmd_has_subcommand(std::string_view name);

} // namespace kelto
