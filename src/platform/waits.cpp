#include "platform/waits.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string>

namespace kelto {
namespace {

// What one poll shows: the line compared between polls and the event data.
struct Progress {
  std::string line;
  JsonValue data;
  bool settled = false;
};

std::string message_suffix(const std::string& message) {
  return message.empty() ? std::string() : " — " + message;
}

// Polls `path` with `observe` reading each answer, printing a progress event whenever the line
// changes, until the resource settles or `deadline` passed. Each poll runs to its end under the
// client's own request time-out, and the deadline is read only once that poll has been seen: a
// resource that settles in the poll crossing the deadline counts as settled, and a poll that
// fails ends the wait with its own error, late or not.
template <class Observe>
Result<JsonValue> poll_until_settled(const ApiClient& client, std::string_view path,
                                     std::chrono::steady_clock::time_point deadline,
                                     const OutputContext& ctx, const Clock& clock,
                                     std::chrono::milliseconds interval, Observe observe) {
  std::optional<std::string> last_line;
  while (true) {
    KELTO_TRY_ASSIGN(resource, api_get(client, path));
    Progress progress = observe(resource);
    if (progress.line != last_line) {
      emit_event(ctx, LineKind::detail, progress.line, std::move(progress.data));
      last_line = std::move(progress.line);
    }
    if (progress.settled || clock.now() >= deadline) {
      return resource;
    }
    clock.sleep(interval);
  }
}

} // namespace

Result<JsonValue> wait_for_phase(const ApiClient& client, std::string_view path,
                                 std::chrono::steady_clock::time_point deadline,
                                 const OutputContext& ctx, const Clock& clock,
                                 std::string_view target, std::chrono::milliseconds interval) {
  return poll_until_settled(
      client, path, deadline, ctx, clock, interval, [&](const JsonValue& resource) {
        const std::string phase = str_at(resource, "/status/phase").value_or("?");
        const std::string message = str_at(resource, "/status/message").value_or("");
        return Progress{.line = phase + message_suffix(message),
                        .data = {{"phase", phase}, {"message", message}},
                        .settled = phase == target || phase == "Failed"};
      });
}

Result<JsonValue> wait_app_converged(const ApiClient& client, std::string_view path,
                                     std::chrono::steady_clock::time_point deadline,
                                     const OutputContext& ctx, const Clock& clock,
                                     std::chrono::milliseconds interval) {
  return poll_until_settled(
      client, path, deadline, ctx, clock, interval, [](const JsonValue& resource) {
        const std::string phase = str_at(resource, "/status/phase").value_or("Unknown");
        const std::string message = str_at(resource, "/status/message").value_or("");
        const std::int64_t ready = i64_at(resource, "/status/replicasReady").value_or(0);
        return Progress{.line =
                            fmt::format("{} ({} ready){}", phase, ready, message_suffix(message)),
                        .data = {{"phase", phase}, {"replicasReady", ready}, {"message", message}},
                        .settled = phase == "Running" || phase == "Failed"};
      });
}

std::chrono::steady_clock::time_point deadline_after(std::optional<std::int64_t> seconds,
                                                     std::chrono::steady_clock::time_point now) {
  const std::int64_t wait =
      std::clamp<std::int64_t>(seconds.value_or(k_default_wait_secs), 1, k_max_wait_secs);
  return now + std::chrono::seconds(wait);
}

} // namespace kelto
