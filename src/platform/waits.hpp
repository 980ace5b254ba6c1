#pragma once
// Following an order until it converges: poll the resource, print a progress line (or event)
// whenever what the user sees changes, and hand the last resource back to the caller, which
// decides between success, a failed deploy and a timeout.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/output.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/api_client.hpp"

namespace kelto {

// The pause between two polls of a converging resource.
inline constexpr std::chrono::milliseconds k_poll_interval{2'000};

// The wait when a `--timeout` text cannot be read.
inline constexpr std::int64_t k_default_wait_secs = 300;

// Waits longer than this are cut to it, so that now plus the wait always fits the clock.
inline constexpr std::int64_t k_max_wait_secs = 10LL * 365 * 24 * 3600;

// Polls the resource at `path` until its phase is `target` or `Failed`, or `deadline` passed (after
// at least one poll), pausing `interval` between polls; gives the last resource read. The deadline
// is read after each poll, never during one: the last poll may end up to a request time-out past
// it, and a failed poll ends the wait with that poll's error.
Result<JsonValue> wait_for_phase(const ApiClient& client, std::string_view path,
                                 std::chrono::steady_clock::time_point deadline,
                                 const OutputContext& ctx, const Clock& clock,
                                 std::string_view target,
                                 std::chrono::milliseconds interval = k_poll_interval);

// Polls the app at `path` until it is `Running` or `Failed`, or `deadline` passed (after at least
// one poll), pausing `interval` between polls; gives the last app read, timed as
// `wait_for_phase` is.
Result<JsonValue> wait_app_converged(const ApiClient& client, std::string_view path,
                                     std::chrono::steady_clock::time_point deadline,
                                     const OutputContext& ctx, const Clock& clock,
                                     std::chrono::milliseconds interval = k_poll_interval);

// The deadline `seconds` after `now`: 300 seconds when `seconds` is none (an unreadable timeout),
// at least 1 second, at most `k_max_wait_secs`.
std::chrono::steady_clock::time_point deadline_after(std::optional<std::int64_t> seconds,
                                                     std::chrono::steady_clock::time_point now);

} // namespace kelto
