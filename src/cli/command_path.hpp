#pragma once
// The dotted name of the chosen leaf command: the `command` of envelopes and the `event` of event
// lines.

#include <string>

#include "cli/commands.hpp"

namespace kelto {

// The dotted path of the leaf command `command` selects, such as "app.logs.stats", read from the
// names of the parsed verbs; a group given without a verb holds its list verb ("db" is "db.list").
std::string command_path(const Commands& command);

} // namespace kelto
