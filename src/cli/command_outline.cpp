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

OptionOutline outline_of(CLI::Option& option) {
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
  return outline;
}

CommandOutline outline_of(CLI::App& command) {
  CommandOutline outline{.name = command.get_name(), .help = command.get_description()};
  for (CLI::Option* option : command.get_options()) {
    (option->get_positional() ? outline.positionals : outline.options)
        .push_back(outline_of(*option));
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
