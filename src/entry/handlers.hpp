#pragma once
// The handler of every leaf command: one overload of `handle` per parsed verb, declared by the
// feature folder that defines it, so dispatch is a single overload set and a verb without a
// handler does not compile.

#include "apps/handlers.hpp"
#include "auth/handlers.hpp"
#include "cli/commands.hpp"
#include "compute/handlers.hpp"
#include "core/error.hpp"
#include "logs/handlers.hpp"
#include "meta/handlers.hpp"
#include "projects/handlers.hpp"
#include "run/run_context.hpp"

namespace kelto {

// Runs the handler of the leaf command `command` selects.
Status dispatch(RunContext& run, const Commands& command);

} // namespace kelto
