// Custom domains: not built yet.
#include "cli/handlers.hpp"

namespace kelto {

Status handle(RunContext& run, const DomainsList&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const DomainsAdd&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const DomainsRemove&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const DomainsCheck&) {
  return std::unexpected(not_implemented(run));
}

} // namespace kelto
