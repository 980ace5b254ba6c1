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
// changes, until the resource settles or `deadline` passed.
template <class Observe>
Result<JsonValue> poll_until_settled(const ApiClient& client, std::string_view path,
                                     std::chrono::steady_clock::time_point deadline,
                                     const OutputContext& ctx, const Clock& clock,
                                     std::chrono::milliseconds interval, Observe observe) {
  std::optional<std::string> last_line;
  JsonValue last = JsonValue::object();
  while (true) {
    // Rounded up, so a poll the deadline cuts short never ends before the deadline itself.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()) +
                      std::chrono::milliseconds(1);
    Result<JsonValue> answer = api_get(client, path, std::max(left, k_min_poll_timeout));
    if (!answer) {
      // A poll the deadline cut short is the wait running out, which the caller reports from
      // the last resource it saw; any other failure ends the wait as it is.
      if (answer.error().kind == ErrorKind::network && clock.now() >= deadline) {
        return last;
      }
      return std::unexpected(std::move(answer).error());
    }
    JsonValue resource = std::move(*answer);
    Progress progress = observe(resource);
    if (progress.line != last_line) {
      emit_event_owned(ctx, "  " + progress.line, std::move(progress.data));
      last_line = std::move(progress.line);
    }
    if (progress.settled || clock.now() >= deadline) {
      return resource;
    }
    last = std::move(resource);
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
