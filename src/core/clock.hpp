#pragma once
// Time as the program sees it. Tests replace the functions, so waits and follow loops run on a
// simulated clock instead of real seconds, and what is computed from the date can be pinned.

#include <chrono>
#include <cstdint>
#include <functional>

namespace kelto {

// Whole seconds since the Unix epoch by the system's wall clock (0 before it).
std::int64_t wall_seconds();

struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Whole seconds since the Unix epoch, for what is dated (token expiry, relative log times). A
  // clock that only steps its waits keeps the real date.
  std::function<std::int64_t()> wall = wall_seconds;
};

// The real steady clock and wall clock, and a sleep that resumes after interruptions.
Clock system_clock();

} // namespace kelto
