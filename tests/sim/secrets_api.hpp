#pragma once
// The project secrets the simulator keeps, for the route files that write them on the platform's
// behalf (a database's credential secret).

#include <string_view>

#include "core/json.hpp"
#include "world.hpp"

namespace kelto::sim {

// Creates the secret `name` in `project` holding `data` (an object of strings), or replaces the
// data of the one that exists.
void put_secret(World& world, std::string_view project, std::string_view name,
                const JsonValue& data);

// Removes the secret `name` of `project`, if there is one.
void drop_secret(World& world, std::string_view project, std::string_view name);

} // namespace kelto::sim
