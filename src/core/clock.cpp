#include "core/clock.hpp"

#include <thread>

#include "core/system.hpp"

namespace kelto {

std::int64_t wall_seconds() {
  return static_cast<std::int64_t>(unix_now());
}

Clock system_clock() {
  return Clock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep =
          [](std::chrono::milliseconds pause) {
            // sleep_until resumes after a signal handler returns, so a pause is never cut short.
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + pause);
          },
      .wall = wall_seconds,
  };
}

} // namespace kelto
