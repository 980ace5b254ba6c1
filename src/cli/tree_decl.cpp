#include "cli/tree_decl.hpp"

#include "cli/arg_values.hpp"

namespace kelto {
namespace {

// Validators with an empty description, so help keeps showing the plain value name.
CLI::Validator signed_integer() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_i64_arg(value)) {
          return {};
        }
        return "'" + value + "' is not a signed 64-bit decimal integer";
      },
      "");
}

CLI::Validator unsigned_integer() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_u64_arg(value)) {
          return {};
        }
        return "'" + value + "' is not an unsigned 64-bit decimal integer";
      },
      "");
}

} // namespace

CLI::Option* add_flag_once(CLI::App& cmd, const std::string& names, const std::string& help) {
  // Without the override ban the parser would read `--yes=no` as a given flag.
  return cmd.add_flag(names, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

CLI::Option* add_text_option(CLI::App& cmd, const std::string& names, const std::string& value_name,
                             const std::string& help) {
  return cmd.add_option(names, help)
      ->type_name(value_name)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* add_repeated_option(CLI::App& cmd, const std::string& names,
                                 const std::string& value_name, const std::string& help) {
  return cmd.add_option(names, help)
      ->type_name(value_name)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* add_i64_option(CLI::App& cmd, const std::string& names, const std::string& value_name,
                            const std::string& help) {
  return add_text_option(cmd, names, value_name, help)->check(signed_integer());
}

CLI::Option* add_u64_option(CLI::App& cmd, const std::string& names, const std::string& value_name,
                            const std::string& help) {
  return add_text_option(cmd, names, value_name, help)->check(unsigned_integer());
}

CLI::Option* add_positional(CLI::App& cmd, const std::string& id, const std::string& value_name,
                            const std::string& help) {
  return cmd.add_option(id, help)
      ->type_name(value_name)
      ->expected(1)
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& about) {
  return parent.add_subcommand(name, about)->require_subcommand(0, 1);
}

} // namespace kelto
