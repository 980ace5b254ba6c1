#include "cli/handlers.hpp"

namespace kelto {

Status db_command(const Cli&, const DbCmd&, const OutputContext& ctx) {
  return std::unexpected(not_implemented(ctx));
}

} // namespace kelto
