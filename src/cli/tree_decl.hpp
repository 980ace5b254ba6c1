#pragma once
// Declaration helpers shared by the builders of the command tree, so every flag and option gets
// the same rules: single use, value name in upper case, integers checked strictly.

#include <string>

#include <CLI/CLI.hpp>

namespace kelto {

// A flag `names` ("--detach", "-f,--follow") on `cmd` that may be given at most once.
CLI::Option* add_flag_once(CLI::App& cmd, const std::string& names, const std::string& help = "");

// A single-value text option `names` shown with `value_name`, given at most once.
CLI::Option* add_text_option(CLI::App& cmd, const std::string& names, const std::string& value_name,
                             const std::string& help = "");

// A text option that may be repeated, one value each time, collected in order.
CLI::Option* add_repeated_option(CLI::App& cmd, const std::string& names,
                                 const std::string& value_name, const std::string& help = "");

// A single-value option whose value must be a signed 64-bit decimal integer.
CLI::Option* add_i64_option(CLI::App& cmd, const std::string& names, const std::string& value_name,
                            const std::string& help = "");

// A single-value option whose value must be an unsigned 64-bit decimal integer.
CLI::Option* add_u64_option(CLI::App& cmd, const std::string& names, const std::string& value_name,
                            const std::string& help = "");

// A required positional with the id `id`, shown with `value_name`.
CLI::Option* add_positional(CLI::App& cmd, const std::string& id, const std::string& value_name,
                            const std::string& help = "");

// An optional verb group: at most one verb, none selects the group's list verb.
CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& about);

} // namespace kelto
