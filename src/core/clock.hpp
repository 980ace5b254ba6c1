#pragma once
// Time as the program's loops see it. Tests replace both functions, so waits and follow loops
// run on a simulated clock instead of real seconds.

#include <chrono>
#include <functional>

namespace kelto {

struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The real steady clock and a sleep that resumes after interruptions.
Clock system_clock();

} // namespace kelto
