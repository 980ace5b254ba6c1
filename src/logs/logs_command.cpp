// The log query surface: not built yet.
#include "cli/handlers.hpp"

namespace kelto {

Status handle(RunContext& run, const AppLogs&) {
  return std::unexpected(not_implemented(run));
}

} // namespace kelto
