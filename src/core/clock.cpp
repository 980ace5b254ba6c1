#include "core/clock.hpp"

#include <thread>

namespace kelto {

Clock system_clock() {
  return Clock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep =
          [](std::chrono::milliseconds pause) {
            // sleep_until resumes after a signal handler returns, so a pause is never cut short.
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + pause);
          },
  };
}

} // namespace kelto
