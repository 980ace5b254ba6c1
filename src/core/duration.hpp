#pragma once
// Durations as people write them on a command line or in app.toml (`90`, `30s`, `5m`, `2h`),
// shared by the health checks, `--timeout` of every wait, and the log and VM commands.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto {

// The seconds of the duration `text`: an optionally signed whole number, bare or followed by `s`,
// `m` or `h`, with white space allowed only around it; none when it does not read or when the
// seconds do not fit a signed 64-bit number.
std::optional<std::int64_t> parse_duration_secs(std::string_view text);

} // namespace kelto
