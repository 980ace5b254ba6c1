#pragma once
// A plain description of the command tree (names, options, value names, help texts, allowed
// values), read from the same tree that parses the command line, for code outside the parser
// that needs the tree's shape, such as the completion scripts.

#include <string>
#include <vector>

namespace kelto {

struct OptionOutline {
  std::vector<std::string> names; // as typed: "-a", "--app"; a positional has none
  std::string value_name;         // "APP"; empty for a flag
  std::string help;
  // The values completion offers: the allowed values when the parser checks them, or the usual
  // ones when the handler answers any other value itself.
  std::vector<std::string> choices;
  // Whether the verbs below the option's command accept it too (as the parser does for all but a
  // command's help, the program version and the flags of `app logs` that precede its verb).
  bool inherited = true;
};

struct CommandOutline {
  std::string name;
  std::string help;
  std::vector<OptionOutline> options;
  std::vector<OptionOutline> positionals;
  std::vector<CommandOutline> commands; // in declaration order
  bool hidden = false; // left out of help and never offered, though a command line may name it
};

// The outline of the whole tree, rooted at the command named `kelto`.
CommandOutline command_outline();

} // namespace kelto
