#include "cli/handlers.hpp"

namespace kelto {

Status app_command(const Cli&, const std::optional<AppCmd>&, const OutputContext& ctx) {
  return std::unexpected(not_implemented(ctx));
}

} // namespace kelto
