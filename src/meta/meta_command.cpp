// The CLI's own commands: not built yet.
#include "cli/handlers.hpp"

namespace kelto {

Status handle(RunContext& run, const MetaSkill&) {
  return std::unexpected(not_implemented(run));
}

} // namespace kelto
