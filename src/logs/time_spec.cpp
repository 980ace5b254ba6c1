/*
 * Converts log time values to and from text. Dates map to day counts from 1970-01-01 through
 * days_from_civil and civil_from_days, which work in 400-year eras of 146,097 days counted from
 * 0000-03-01. parse_log_time handles "HH:MM" and hands everything else to parse_time_spec. That
 * function tries an RFC 3339 instant, then a raw nanosecond count, then a duration subtracted from
 * `now`. Overflow while parsing is reported as a failure instead of wrapping, and formatting uses
 * flooring division so that times before 1970 print correctly.
 */
#include "logs/time_spec.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelto {
namespace {

constexpr std::int64_t k_nanos_per_day = 86'400 * k_nanos_per_second;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of `days_from_civil`.
Civil civil_from_days(std::int64_t days) {
  // Adding 719,468 moves day 0 to 0000-03-01, so eras and years start in March. For days 0 the
  // trace is era 4, day_of_era 135,080, year_of_era 369, day_of_year 306 and shifted_month 10,
  // which gives 1970-01-01.
  days += 719'468;
  // This floors for negative days, so day_of_era always lies in 0..146,096.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146'097);
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal number in `text` when every byte of it is a digit.
std::optional<std::int64_t> digits_value(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // Callers pass at most nine digits, so the value fits in the accumulator.
  std::int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  // Rounds toward negative infinity: floor_div(-1, 1e9) is -1, where plain division gives 0.
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::int64_t floor_mod(std::int64_t value, std::int64_t divisor) {
  // From the remainder, not from the quotient: the quotient times the divisor can leave the range.
  const std::int64_t remainder = value % divisor;
  return remainder < 0 ? remainder + divisor : remainder;
}

std::string not_a_duration(std::string_view text) {
  return fmt::format("not a duration or timestamp: '{}'", text);
}

} // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counting months from March puts February last, so the leap day needs no special case; (1970,
  // 1, 1) traces to era 4 and day_of_era 135,080 and returns 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<std::uint64_t>(year - era * 400);
  const std::uint64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::uint64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view spec) {
  // The fields sit at fixed offsets: the date at 0..9, the separator at 10 and the time at 11..18.
  if (spec.size() < 19 || spec[4] != '-' || spec[7] != '-' ||
      (spec[10] != 'T' && spec[10] != ' ') || spec[13] != ':') {
    return std::nullopt;
  }
  const auto year = digits_value(spec.substr(0, 4));
  const auto month = digits_value(spec.substr(5, 2));
  const auto day = digits_value(spec.substr(8, 2));
  const auto hour = digits_value(spec.substr(11, 2));
  const auto minute = digits_value(spec.substr(14, 2));
  const auto second = digits_value(spec.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) {
    return std::nullopt;
  }
  // Second 60 is accepted and adds 60 seconds, so it lands on the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::string_view rest = spec.substr(19);
  std::int64_t nanos = 0;
  if (rest.starts_with('.')) {
    std::size_t end = 1;
    while (end < rest.size() && is_digit(rest[end])) {
      ++end;
    }
    if (end == 1) {
      return std::nullopt;
    }
    // The fraction is cut to nine digits and padded to nine: ".5" gives 500,000,000 ns, and any
    // digit past the ninth is dropped, not rounded.
    std::string kept(rest.substr(1, std::min<std::size_t>(end - 1, 9)));
    kept.resize(9, '0');
    nanos = *digits_value(kept);
    rest.remove_prefix(end);
  }
  std::int64_t offset = 0;
  // No zone at all is read as UTC, and Z or z means offset 0 as well.
  if (!rest.empty() && rest[0] != 'Z' && rest[0] != 'z') {
    if (rest[0] != '+' && rest[0] != '-') {
      return std::nullopt;
    }
    const std::size_t after_sign = rest.size() - 1;
    std::string_view hours;
    std::string_view minutes;
    // Both +HH:MM and +HHMM are accepted. "+05:30" gives 19,800 s, which is subtracted below, so
    // 12:00+05:30 becomes 06:30Z.
    if (after_sign >= 5 && rest[3] == ':') {
      hours = rest.substr(1, 2);
      minutes = rest.substr(4, 2);
    } else if (after_sign >= 4) {
      hours = rest.substr(1, 2);
      minutes = rest.substr(3, 2);
    } else {
      return std::nullopt;
    }
    const auto offset_hours = digits_value(hours);
    const auto offset_minutes = digits_value(minutes);
    if (!offset_hours || !offset_minutes) {
      return std::nullopt;
    }
    offset = (*offset_hours * 3'600 + *offset_minutes * 60) * (rest[0] == '+' ? 1 : -1);
  }
  // A four-digit year keeps every instant within the signed 64-bit nanosecond range except the
  // far ends, which no log row reaches; the checked arithmetic below refuses those.
  const std::int64_t seconds =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86'400 +
      *hour * 3'600 + *minute * 60 + *second - offset;
  std::int64_t result = 0;
  if (__builtin_mul_overflow(seconds, k_nanos_per_second, &result) ||
      __builtin_add_overflow(result, nanos, &result)) {
    return std::nullopt;
  }
  return result;
}

TimeResult parse_time_spec(std::string_view text, std::int64_t now) {
  const std::string_view spec = trim(text);
  if (spec.empty()) {
    return std::unexpected("empty time spec");
  }
  if (const auto instant = parse_rfc3339(spec)) {
    return *instant;
  }
  const bool all_digits = std::all_of(spec.begin(), spec.end(), [](char c) { return is_digit(c); });
  // More than ten digits read as nanoseconds. A shorter bare number falls through to the duration
  // branch, where its last digit becomes the unit, so "12345" fails with unknown duration unit
  // '5'.
  if (all_digits && spec.size() > 10) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(spec.data(), spec.data() + spec.size(), value);
    if (error != std::errc() || end != spec.data() + spec.size()) {
      return std::unexpected("number too large to fit in target type");
    }
    return value;
  }
  // The last byte is the unit and the rest is the signed count; a lone "s" leaves an empty count
  // and is refused below.
  std::string_view count_text = spec.substr(0, spec.size() - 1);
  const char unit = spec.back();
  const bool negative = count_text.starts_with('-');
  if (count_text.starts_with('+') || negative) {
    count_text.remove_prefix(1);
  }
  // Digits only: from_chars alone would accept a sign of its own after ours.
  if (count_text.empty() ||
      !std::all_of(count_text.begin(), count_text.end(), [](char c) { return is_digit(c); })) {
    return std::unexpected(not_a_duration(text));
  }
  // The magnitude is read as unsigned so that the most negative count still fits.
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), magnitude);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (error != std::errc() || end != count_text.data() + count_text.size() || magnitude > limit) {
    return std::unexpected(not_a_duration(text));
  }
  const std::int64_t count =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  std::int64_t unit_seconds = 0;
  switch (unit) {
  case 's':
    unit_seconds = 1;
    break;
  case 'm':
    unit_seconds = 60;
    break;
  case 'h':
    unit_seconds = 3'600;
    break;
  case 'd':
    unit_seconds = 86'400;
    break;
  default:
    return std::unexpected(fmt::format("unknown duration unit '{}' (use s/m/h/d)", unit));
  }
  // A count so large that the instant leaves the representable range is no duration at all;
  // wrapping around would silently turn "far back" into "far ahead".
  std::int64_t span = 0;
  std::int64_t result = 0;
  // A negative count moves the instant after `now`: "-5m" gives now plus 300 s, and "15m" gives
  // now minus 900,000,000,000 ns.
  if (__builtin_mul_overflow(count, unit_seconds * k_nanos_per_second, &span) ||
      __builtin_sub_overflow(now, span, &result)) {
    return std::unexpected(not_a_duration(text));
  }
  return result;
}

TimeResult parse_log_time(std::string_view text, std::int64_t now) {
  if (text.size() == 5 && text[2] == ':' && is_digit(text[0]) && is_digit(text[1]) &&
      is_digit(text[3]) && is_digit(text[4])) {
    const int hour = (text[0] - '0') * 10 + (text[1] - '0');
    const int minute = (text[3] - '0') * 10 + (text[4] - '0');
    if (hour > 23 || minute > 59) {
      return std::unexpected(fmt::format("not a time of day: '{}'", text));
    }
    // floor_mod keeps the day start right before 1970 as well. The result can lie after `now`:
    // with now at 05:00, "23:00" is later that same UTC day.
    const std::int64_t day_start = now - floor_mod(now, k_nanos_per_day);
    return day_start + (hour * 3'600 + minute * 60) * k_nanos_per_second;
  }
  return parse_time_spec(text, now);
}

std::string format_rfc3339_ms(std::int64_t time) {
  // Flooring keeps both parts non-negative: -1 ns gives seconds -1 and nanos 999,999,999, which
  // prints as 1969-12-31T23:59:59.999Z.
  const std::int64_t seconds = floor_div(time, k_nanos_per_second);
  const std::int64_t nanos = floor_mod(time, k_nanos_per_second);
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t second_of_day = floor_mod(seconds, 86'400);
  const Civil date = civil_from_days(days);
  // Negative years print as a minus sign followed by at least four digits.
  const std::string year =
      date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, date.month, date.day,
                     second_of_day / 3'600, second_of_day / 60 % 60, second_of_day % 60,
                     nanos / 1'000'000);
}

} // namespace kelto
