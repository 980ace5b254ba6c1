// Sign-in, logout, whoami and Docker wiring: not built yet.
#include "cli/handlers.hpp"

namespace kelto {

Status handle(RunContext& run, const AuthLogin&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const AuthLogout&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const AuthWhoami&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const AuthDocker&) {
  return std::unexpected(not_implemented(run));
}

} // namespace kelto
