#pragma once
// A clock for in-process runs of waits and follow loops: time moves only when the code under test
// sleeps, so a minutes-long deadline passes at once, and every pause is kept for the test to read.

#include <chrono>
#include <vector>

#include "core/clock.hpp"

namespace kelto::test {

struct SteppedClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;

  // The clock to hand to the code under test; it reads and moves this object.
  Clock clock() {
    return Clock{.now = [this] { return now; },
                 .sleep =
                     [this](std::chrono::milliseconds pause) {
                       pauses.push_back(pause);
                       now += pause;
                     }};
  }
};

} // namespace kelto::test
