#include "cli/run_main.hpp"

#include <cstdlib>

#include "cli/output.hpp"

namespace kelto {

void run_main(int, char**) {
  configure_streams();
  report_error(OutputContext{}, CliError{"not implemented yet: command line", ErrorKind::failure});
  std::exit(1);
}

} // namespace kelto
