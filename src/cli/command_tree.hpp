#pragma once
// The whole command tree of kelto, built from constants. It is built once per parse, again when a
// parse error is rendered and again for every completion script, and every build is the same.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace kelto {

// The shells `cli completions` accepts, in the order help and errors list them.
inline constexpr std::array<std::string_view, 5> k_shell_names = {"bash", "elvish", "fish",
                                                                  "powershell", "zsh"};

// Adds the settings, global options and every command to `root`, a command named `kelto`.
void cli_command(CLI::App& root);

// A fresh command named `kelto` with the whole tree added.
std::unique_ptr<CLI::App> build_cli();

// Adds the twenty verbs of the `app` group to `app`.
void build_app_command(CLI::App& app);

// Adds the 21 log query flags to `logs` (after its `stats` and `sql` verbs exist).
void build_logs_args(CLI::App& logs);

// Adds the six verbs of the `db` group to `db`.
void build_db_command(CLI::App& db);

// Adds the ten verbs of the `vm` group to `vm`.
void build_vm_command(CLI::App& vm);

// The text "200", computed once per process: the default of `--limit`.
const std::string& force_limit_default();

// The text "60", computed once per process: the default of `--buckets`.
const std::string& force_buckets_default();

// The decimal text of the `--limit` default.
std::string init_limit_default();

// The decimal text of the `--buckets` default.
std::string init_buckets_default();

// The long about text `--help` shows for the command at `path` (words joined with spaces, such
// as "db failover"), or empty when the command has none and `--help` shows its about text.
std::string_view long_about(std::string_view path);

} // namespace kelto
