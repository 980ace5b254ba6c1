#include "cli/handlers.hpp"

namespace kelto {

Status meta_command(const MetaCmd&, const OutputContext& ctx) {
  return std::unexpected(not_implemented(ctx));
}

} // namespace kelto
