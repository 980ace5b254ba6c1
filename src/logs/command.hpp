#pragma once
// The steps of `app logs`: the query built from the flags, one read of rows (with context
// windows around text hits), the follow loop, and the statistics and SQL answers.

#include <chrono>
#include <cstdint>

#include "cli/commands.hpp"
#include "core/error.hpp"
#include "logs/query.hpp"
#include "logs/time_spec.hpp"
#include "platform/api_client.hpp"
#include "run/run_context.hpp"

namespace kelto {

// The pause between two polls of a follow.
constexpr std::chrono::milliseconds k_follow_poll{2'000};

// How many ids of printed rows a follow remembers: a feed that repeats any of the latest this many
// still shows each once, and the memory of a follow stays flat however long it runs.
constexpr std::size_t k_follow_memory_cap = 100'000;

// The most rows one poll of a follow reads before it gives up catching up: a feed that outruns the
// follow ends it rather than grow its backlog without bound.
constexpr std::size_t k_max_follow_backlog = 100'000;

// The most hits of one page that anchor context windows.
constexpr std::size_t k_max_context_anchors = 20;

// Runs `app logs` with `cmd` on `run`, the current time taken as `now` (nanoseconds).
Status logs_command(RunContext& run, const AppLogs& cmd, std::int64_t now);

// The rows of `scope` within ±`window` ns of each usable hit of `hits` (at most the first twenty
// rows anchor a window; each window reads at most `limit` rows), merged without repeated ids and
// sorted newest first; the page carries no cursor and a meta whose `partial` says whether hits
// were left out.
Result<LogsPage> logs_context(const ApiClient& client, const LogsScope& scope, const LogsPage& hits,
                              std::int64_t window, std::int64_t limit);

// Whether `args` make the rows read follow the tail.
bool follows(const LogsArgs& args);

} // namespace kelto
