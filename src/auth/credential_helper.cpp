// The Docker/Podman credential helper: not built yet.
#include "cli/handlers.hpp"

namespace kelto {

int credential_helper(RunContext& run, std::string_view) {
  write_err(run.out, "not implemented yet\n");
  return exit_status(ErrorKind::usage);
}

} // namespace kelto
