// App secrets: not built yet.
#include "cli/handlers.hpp"

namespace kelto {

Status handle(RunContext& run, const SecretsList&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const SecretsSet&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const SecretsUnset&) {
  return std::unexpected(not_implemented(run));
}

Status handle(RunContext& run, const SecretsImport&) {
  return std::unexpected(not_implemented(run));
}

} // namespace kelto
