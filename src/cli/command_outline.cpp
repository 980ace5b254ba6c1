#include "cli/command_outline.hpp"

#include "cli/command_tree.hpp"

namespace kelto {
namespace {

void append_listed(std::string_view list, std::vector<std::string>& values) {
  std::string item;
  for (const char c : std::string(list) + ",") {
    if (c == ',') {
      values.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
}

// The values a membership check accepts (CLI11 describes such a check as "{a,b,c}"), or those a
// `usual_values` check names.
std::vector<std::string> allowed_values(CLI::Option& option) {
  std::vector<std::string> values;
  try {
    for (int i = 0;; ++i) {
      const CLI::Validator* check = option.get_validator(i);
      const std::string description = check->get_description();
      if (description.size() >= 2 && description.front() == '{' && description.back() == '}') {
        append_listed(std::string_view(description).substr(1, description.size() - 2), values);
      } else if (check->get_name().starts_with(k_usual_values_name)) {
        append_listed(std::string_view(check->get_name()).substr(k_usual_values_name.size()),
                      values);
      }
    }
  } catch (const CLI::OptionNotFound&) {
    // Past the last check.
  }
  return values;
}

// Whether the parser takes `option` of `command` after one of the command's verbs too.
bool inherited(const CLI::App& command, const CLI::Option& option) {
  if (&option == command.get_help_ptr() || &option == command.get_help_all_ptr()) {
    return false; // every command has its own
  }
  if (const auto* node = dynamic_cast<const CommandNode*>(&command);
      node != nullptr && node->is_pre_verb_option(option)) {
    return false;
  }
  if (command.get_parent() == nullptr) {
    return !option.check_name("--version"); // the program's version, refused after a verb
  }
  return true;
}

OptionOutline outline_of(const CLI::App& command, CLI::Option& option) {
  OptionOutline outline;
  for (const std::string& name : option.get_snames()) {
    outline.names.push_back("-" + name);
  }
  for (const std::string& name : option.get_lnames()) {
    outline.names.push_back("--" + name);
  }
  if (option.get_type_size_max() > 0) {
    outline.value_name = option.get_type_name();
  }
  outline.help = option.get_description();
  outline.choices = allowed_values(option);
  outline.inherited = inherited(command, option);
  return outline;
}

CommandOutline outline_of(CLI::App& command) {
  CommandOutline outline{.name = command.get_name(), .help = command.get_description()};
  for (CLI::Option* option : command.get_options()) {
    (option->get_positional() ? outline.positionals : outline.options)
        .push_back(outline_of(command, *option));
  }
  for (CLI::App* sub : command.get_subcommands([](CLI::App*) { return true; })) {
    outline.commands.push_back(outline_of(*sub));
    // An empty group hides a command from help.
    outline.commands.back().hidden = sub->get_group().empty();
  }
  return outline;
}

} // namespace

CommandOutline command_outline() {
  const auto root = build_cli();
  return outline_of(*root);
}

} // namespace kelto
