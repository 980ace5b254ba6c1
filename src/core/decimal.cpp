/*
 * Strict decimal parsing: each function first checks that the text holds only digits after an
 * allowed sign, then leaves the conversion and the overflow check to std::from_chars.
 */
#include "core/decimal.hpp"

#include <charconv>

namespace kelto {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

template <class T> std::optional<T> from_decimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // The ptr check rejects leftover bytes, and ec catches values out of range, so
  // "9223372036854775808" gives none instead of a clamped number.
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) {
  // from_chars does not accept a leading '+', so it is stripped here first; "+-5" then fails the
  // digit check.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    return all_digits(text) ? from_decimal<std::int64_t>(text) : std::nullopt;
  }
  if (!text.empty() && text.front() == '-') {
    // from_chars takes the minus sign itself, so the most negative value still fits.
    return all_digits(text.substr(1)) ? from_decimal<std::int64_t>(text) : std::nullopt;
  }
  return all_digits(text) ? from_decimal<std::int64_t>(text) : std::nullopt;
}

// all_digits never passes a '-', so "-1" reads as none rather than wrapping to a huge unsigned
// value.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  return all_digits(text) ? from_decimal<std::uint64_t>(text) : std::nullopt;
}

} // namespace kelto
