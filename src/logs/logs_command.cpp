// The handler of `app logs`, `app logs stats` and `app logs sql`.
#include "logs/command.hpp"
#include "logs/handlers.hpp"
#include "logs/time_spec.hpp"

namespace kelto {

Status handle(RunContext& run, const AppLogs& cmd) {
  // Whole seconds, so every relative bound of one run starts from the same instant.
  const std::int64_t now = run.clock.wall() * k_nanos_per_second;
  return logs_command(run, cmd, now);
}

} // namespace kelto
