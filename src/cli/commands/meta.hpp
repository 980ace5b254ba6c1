#pragma once
// The parsed verbs of `kelto cli` (the program itself) and of the hidden credential helper.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelto {

enum class Shell { bash, elvish, fish, powershell, zsh };

// The names of `Shell`, in its order: the order help and errors list them.
inline constexpr std::array<std::string_view, 5> k_shell_names = {"bash", "elvish", "fish",
                                                                  "powershell", "zsh"};

struct MetaSkill {
  static constexpr std::string_view k_name = "skill";
  bool install = false;
  std::optional<std::string> dir;
};
struct MetaCompletions {
  static constexpr std::string_view k_name = "completions";
  Shell shell = Shell::bash;
};
struct MetaUpgrade {
  static constexpr std::string_view k_name = "upgrade";
  bool check = false;
  std::optional<std::string> version;
  bool force = false;
};
using MetaCmd = std::variant<MetaSkill, MetaCompletions, MetaUpgrade>;

struct MetaCommand {
  static constexpr std::string_view k_name = "cli";
  MetaCmd cmd;
};

// The verbs of the credential-helper protocol, as completion offers them.
inline constexpr std::array<std::string_view, 4> k_credential_helper_verbs = {"get", "store",
                                                                              "erase", "list"};

struct CredentialHelperCommand {
  static constexpr std::string_view k_name = "credential-helper";
  std::string verb;
};

} // namespace kelto
