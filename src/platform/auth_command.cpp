/*
 * Answers every auth subcommand with the not-implemented error.
 */
#include "cli/handlers.hpp"

namespace kelto {

Status auth_command(const Cli&, const AuthCmd&, const OutputContext& ctx) {
  return std::unexpected(not_implemented(ctx));
}

} // namespace kelto
