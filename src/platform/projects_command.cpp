#include "cli/handlers.hpp"

namespace kelto {

Status projects_command(const Cli&, const std::optional<ProjectsCmd>&, const OutputContext& ctx) {
  return std::unexpected(not_implemented(ctx));
}

} // namespace kelto
