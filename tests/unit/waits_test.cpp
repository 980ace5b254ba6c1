/*
 * Pins deadline_after, measured from the given now: a given count is kept, zero or negative
 * becomes one second, an unreadable value defaults to 300 seconds, and a huge one is capped at
 * k_max_wait_secs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/waits.hpp"

namespace kelto {
namespace {

TEST(DeadlineAfter, DefaultFloorAndCap) {
  const auto now = std::chrono::steady_clock::now();
  const struct {
    const char* name;
    std::optional<std::int64_t> seconds;
    std::int64_t want;
  } cases[] = {
      {"given", 90, 90},
      {"zero", 0, 1},
      {"negative", -60, 1},
      {"unreadable", std::nullopt, 300},
      {"huge", INT64_MAX, k_max_wait_secs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the same now to both sides makes the difference exact, so clock movement cannot
    // enter the comparison.
    EXPECT_EQ(deadline_after(c.seconds, now) - now, std::chrono::seconds(c.want));
  }
}

} // namespace
} // namespace kelto
