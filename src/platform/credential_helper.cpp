/*
 * Answers every credential-helper call, whatever its argument, with a message on standard error
 * and exit status 2.
 */
#include "cli/handlers.hpp"
#include "cli/output.hpp"

namespace kelto {

int credential_helper(std::string_view) {
  write_stderr("not implemented yet\n");
  return 2;
}

} // namespace kelto
