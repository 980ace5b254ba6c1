#include "cli/handlers.hpp"

namespace kelto {

Status vm_command(const Cli&, const std::optional<VmCmd>&, const OutputContext& ctx) {
  return std::unexpected(not_implemented(ctx));
}

} // namespace kelto
