// Time flags read into nanosecond instants and instants written back, all in UTC.
#include "logs/time_spec.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelto {
namespace {

// Nanoseconds per second; every instant in these tables is a count of nanoseconds since the Unix
// epoch, so whole seconds are scaled by this.
constexpr std::int64_t k_second = 1'000'000'000;
// 2024-03-01T12:00:00Z.
constexpr std::int64_t k_noon = 1'709'294'400 * k_second;
// A fixed "now": 2023-11-14T22:13:20Z.
constexpr std::int64_t k_now = 1'700'000'000 * k_second;

// One table row: name labels a failure, text goes to the parser exactly as written, and want holds
// either the expected instant or the expected error message.
struct Case {
  const char* name;
  std::string text;
  TimeResult want;
};

// The result as text, so a failure shows both sides readably.
std::string shown(const TimeResult& result) {
  // TimeResult holds either an int64 instant or an error string. Turning both sides into text
  // compares value and message in one EXPECT_EQ. A mismatch then prints as readable text, such as
  // a number against "error: ...".
  return result ? std::to_string(*result) : "error: " + result.error();
}

// Runs one row against parse_time_spec or parse_log_time, which share this signature. Passing the
// fixed k_now keeps relative results such as "30m" the same on every run.
void check(const Case& c, TimeResult (*parse)(std::string_view, std::int64_t)) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(shown(parse(c.text, k_now)), shown(c.want));
}

// Builds the error side of a TimeResult, so a row's want can be written inline next to rows that
// expect an instant.
TimeResult error(std::string message) {
  return std::unexpected(std::move(message));
}

// Durations count back from now: "30m" gives k_now minus 1'800 seconds, and "-5m" lies 300 seconds
// ahead. Eleven digits read as a nanosecond count. Ten digits, or "30", are taken as a duration
// whose last digit is its unit, hence "unknown unit '0'". A bad count or a count that overflows
// reports the untrimmed text. An unknown unit names only the unit character, and units are
// lower-case only.
TEST(TimeSpec, AcceptedFormsAndErrors) {
  const Case cases[] = {
      {"trimmed duration", "  30m ", k_now - 1'800 * k_second},
      {"every unit", "2d", k_now - 2 * 86'400 * k_second},
      {"hours", "3h", k_now - 3 * 3'600 * k_second},
      {"plus sign", "+5s", k_now - 5 * k_second},
      {"negative count lies ahead", "-5m", k_now + 300 * k_second},
      {"eleven digits are nanoseconds", "17000000000", 17 * k_second},
      {"ten digits are no timestamp", "1700000000",
       error("unknown duration unit '0' (use s/m/h/d)")},
      {"bare number", "30", error("unknown duration unit '0' (use s/m/h/d)")},
      {"huge nanosecond count", "99999999999999999999",
       error("number too large to fit in target type")},
      {"empty", " \t ", error("empty time spec")},
      {"bad count keeps the spaces", " 3ax ", error("not a duration or timestamp: ' 3ax '")},
      {"unknown unit", " 30x ", error("unknown duration unit 'x' (use s/m/h/d)")},
      {"upper-case unit", "5M", error("unknown duration unit 'M' (use s/m/h/d)")},
      {"unit alone", "m", error("not a duration or timestamp: 'm'")},
      {"sign alone", "+m", error("not a duration or timestamp: '+m'")},
      {"double sign", "+-5m", error("not a duration or timestamp: '+-5m'")},
      {"count beyond 64 bits", "9223372036854775808s",
       error("not a duration or timestamp: '9223372036854775808s'")},
      {"count times unit overflows", "200000000000d",
       error("not a duration or timestamp: '200000000000d'")},
      {"instant out of range", "-9223372036854775807s",
       error("not a duration or timestamp: '-9223372036854775807s'")},
      {"multi-byte unit", "5µ", error("not a duration or timestamp: '5µ'")},
      {"lower-case separator is no instant", "2024-03-01t12:00:00Z",
       error("not a duration or timestamp: '2024-03-01t12:00:00Z'")},
      {"hour-only offset is no instant", "2024-03-01T14:00:00+02",
       error("not a duration or timestamp: '2024-03-01T14:00:00+02'")},
      {"instant", "2024-03-01T12:00:00Z", k_noon},
  };
  // Every row goes through parse_time_spec with the same fixed now.
  for (const Case& c : cases) {
    check(c, parse_time_spec);
  }
}

// parse_rfc3339 returns nullopt for text that is no instant, so the expected optional is compared
// directly.
TEST(TimeSpec, Rfc3339Instants) {
  struct Instant {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Worked rows: 14:00+02:00 and 10:30-01:30 both give 12:00 UTC. A missing zone reads as UTC, and
  // text after Z is ignored. Fraction digits past the ninth are dropped. 2024-02-31 rolls on two
  // days past February's 29, to March 2 at noon, which is k_noon plus one day. 11:59:60 is
  // 12:00:00. An hour-only offset, a month of 13, a day of 0, hour 24 or second 61 are rejected.
  const Instant cases[] = {
      {"2024-03-01T12:00:00Z", k_noon},
      {"2024-03-01 12:00:00Z", k_noon},
      {"2024-03-01T12:00:00z", k_noon},
      {"2024-03-01T12:00:00", k_noon},
      {"2024-03-01T14:00:00+02:00", k_noon},
      {"2024-03-01T14:00:00+0200", k_noon},
      {"2024-03-01T10:30:00-01:30", k_noon},
      {"2024-03-01T12:00:00Zanything", k_noon},
      {"2024-03-01T12:00:00.1Z", k_noon + 100'000'000},
      {"2024-03-01T12:00:00.123456789123Z", k_noon + 123'456'789},
      {"2024-02-31T12:00:00Z", k_noon + 86'400 * k_second},
      {"2024-03-01T11:59:60Z", k_noon},
      {"1969-12-31T23:59:59Z", -k_second},
      {"2024-03-01T12:00:00.Z", std::nullopt},
      {"2024-03-01T12:00:00+02", std::nullopt},
      {"2024-03-01T12:00:00+0", std::nullopt},
      {"2024-03-01T12:00:00X", std::nullopt},
      {"2024-03-01T12:00:00+ab:00", std::nullopt},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"2024-03-00T12:00:00Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T12:60:00Z", std::nullopt},
      {"2024-03-01T12:00:61Z", std::nullopt},
      {"2024-3-01T12:00:00Z", std::nullopt},
      {"2024-03-01T12:00", std::nullopt},
  };
  for (const Instant& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.want);
  }
}

// Subtracting 22:13:20 from k_now gives that day's midnight in UTC.
TEST(TimeSpec, LogTimeReadsTimesOfDay) {
  // 23:59 of the day holding k_now lies after it: the day is never moved.
  const std::int64_t day_start = k_now - (22 * 3'600 + 13 * 60 + 20) * k_second;
  // A five-character "HH:MM" is read on now's UTC day, even when it lies after now. "9:30" has
  // only four characters and " 09:30" is not trimmed, so both fall through to parse_time_spec and
  // get its error.
  const Case cases[] = {
      {"time of day", "23:59", day_start + (23 * 3'600 + 59 * 60) * k_second},
      {"midnight", "00:00", day_start},
      {"hour too large", "24:00", error("not a time of day: '24:00'")},
      {"minute too large", "12:60", error("not a time of day: '12:60'")},
      {"four characters go on as a spec", "9:30", error("not a duration or timestamp: '9:30'")},
      {"not trimmed first", " 09:30", error("not a duration or timestamp: ' 09:30'")},
      {"duration", "10m", k_now - 600 * k_second},
  };
  // Rows run through parse_log_time against the fixed now.
  for (const Case& c : cases) {
    check(c, parse_log_time);
  }
  // Before the epoch the day still starts at its own midnight.
  EXPECT_EQ(parse_log_time("23:00", -k_second), -3'600 * k_second);
}

// Instants are written to whole milliseconds, rounding toward negative infinity. For example, -1
// ns writes as .999 of 1969-12-31T23:59:59.
TEST(TimeSpec, FormatsMillisecondsInUtc) {
  struct Format {
    std::int64_t time;
    const char* want;
  };
  // The int64 extremes bound the range that format_rfc3339_ms must write without overflow.
  const Format cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'700'000'000'123'456'789, "2023-11-14T22:13:20.123Z"},
      {k_noon - 86'400 * k_second, "2024-02-29T12:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854Z"},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145Z"},
  };
  for (const Format& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_rfc3339_ms(c.time), c.want);
    // What is written reads back to the same millisecond (the far negative end is written
    // from a millisecond that lies outside the range).
    if (c.time != std::numeric_limits<std::int64_t>::min()) {
      // Floors c.time to a whole millisecond. For -1: -1 / 1'000'000 * 1'000'000 is 0, and the
      // remainder -1 is below zero, so 1'000'000 is subtracted, giving -1'000'000, the instant
      // that ".999Z" reads back as.
      const std::int64_t millis =
          c.time / 1'000'000 * 1'000'000 - (c.time % 1'000'000 < 0 ? 1'000'000 : 0);
      // The written text must parse back to that floored instant, so formatting and parsing agree
      // to the millisecond.
      EXPECT_EQ(parse_rfc3339(c.want), millis);
    }
  }
}

// days_from_civil counts days from 1970-01-01, negative before it. The rows reach one day before
// the epoch, 1600 and year 0.
TEST(TimeSpec, DaysFromCivilAcrossEras) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(1600, 3, 1), -135'080);
  EXPECT_EQ(days_from_civil(0, 1, 1), -719'528);
}

} // namespace
} // namespace kelto
