// Virtual machines: not built yet.
#include "cli/handlers.hpp"

namespace kelto {

Status handle(RunContext& run, const VmList&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const VmTypes&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const VmCreate&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const VmStatus&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const VmStart&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const VmStop&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const VmConsole&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const VmArchive&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const VmMigrate&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const VmDestroy&) {
  return std::unexpected(not_implemented(run));
}

} // namespace kelto
