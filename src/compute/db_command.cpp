// Managed databases: not built yet.
#include "cli/handlers.hpp"

namespace kelto {

// Each db verb in this file returns at once with the error not_implemented builds from run, making
// no API call.
Status handle(RunContext& run, const DbList&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const DbCreate&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const DbUri&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const DbAttach&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const DbFailover&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const DbDestroy&) {
  return std::unexpected(not_implemented(run));
}

} // namespace kelto
