/*
 * Implements the shared validators and group settings used by the option declarations in the tree
 * builders.
 */
#include "cli/tree_decl.hpp"

namespace kelto {

std::string without_value_marks(std::string_view text) {
  std::string plain;
  for (const char c : text) {
    if (c != k_value_mark) {
      plain.push_back(c);
    }
  }
  return plain;
}

CLI::Validator value_unmarked() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // The value mark is stripped before any later check, and an empty return means the value
        // is accepted.
        value = without_value_marks(value);
        return {};
      },
      "");
}

// Validators with an empty description, so help keeps showing the plain value name.
CLI::Validator signed_integer() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_i64(value)) {
          return {};
        }
        return "'" + value + "' is not a signed 64-bit decimal integer";
      },
      "");
}

CLI::Validator unsigned_integer() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_u64(value)) {
          return {};
        }
        return "'" + value + "' is not an unsigned 64-bit decimal integer";
      },
      "");
}

CLI::Validator usual_values(std::span<const std::string_view> names) {
  std::string name(k_usual_values_name);
  for (std::size_t i = 0; i < names.size(); ++i) {
    name += i == 0 ? "" : ",";
    name += names[i];
  }
  // Every value is accepted; only the name carries the list, e.g. {"a","b"} gives
  // "usual-values:a,b".
  return CLI::Validator([](std::string&) { return std::string(); }, "", name);
}

void allow_bare_group(CLI::App& group) {
  // Allows zero or one verb, so the group can stand alone.
  group.require_subcommand(0, 1);
}

} // namespace kelto
