#pragma once
// Log time values: signed 64-bit nanoseconds since 1970-01-01T00:00:00Z, always UTC. Reads the
// text of the time flags into such values and writes them back as RFC 3339 text; no local time
// zone is consulted anywhere.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// A time value, or the message that says why a text is none (the caller picks the error kind).
using TimeResult = std::expected<std::int64_t, std::string>;

constexpr std::int64_t k_nanos_per_second = 1'000'000'000;

// `text` read against `now`: an RFC 3339 instant, a nanosecond count of more than ten digits, or
// a duration before `now` (count and one of the units s, m, h, d).
TimeResult parse_time_spec(std::string_view text, std::int64_t now);

// `text` as the --since and --until flags read it: "HH:MM" is that time of the UTC day holding
// `now`; anything else goes to `parse_time_spec`.
TimeResult parse_log_time(std::string_view text, std::int64_t now);

// The instant written in `spec` (RFC 3339, with a space also accepted between date and time and a
// missing zone read as UTC), or nothing.
std::optional<std::int64_t> parse_rfc3339(std::string_view spec);

// `time` as YYYY-MM-DDTHH:MM:SS.mmmZ (milliseconds truncated).
std::string format_rfc3339_ms(std::int64_t time);

// Days from 1970-01-01 to `year`-`month`-`day` of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

} // namespace kelto
