#pragma once
// Parsing the command line once into `Cli`. Parse errors, help and the version are answered here,
// never by a handler.

#include <string>
#include <variant>
#include <vector>

#include "cli/commands.hpp"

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

} // namespace kelto
