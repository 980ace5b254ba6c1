/*
 * Reads integer arguments strictly: an optional sign, then one or more ASCII digits and nothing
 * else. from_chars converts the digits, and an overflow or any leftover character gives none.
 */
#include "cli/arg_values.hpp"

#include <charconv>

namespace kelto {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Both a range error and a partial parse fail. For example, "99999999999999999999" overflows int64
// and gives none.
template <class T> std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::optional<std::int64_t> parse_i64_arg(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) {
    return std::nullopt;
  }
  // from_chars takes the minus sign itself, so the most negative value still fits.
  if (negative) {
    // Steps back over the removed '-' so from_chars parses it. For example, "-9223372036854775808"
    // parses, though its digits alone exceed the int64 maximum.
    const std::string_view whole(text.data() - 1, text.size() + 1);
    return parse_decimal<std::int64_t>(whole);
  }
  return parse_decimal<std::int64_t>(text);
}

std::optional<std::uint64_t> parse_u64_arg(std::string_view text) {
  // Only '+' is stripped here, so "-1" fails all_digits and gives none.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (!all_digits(text)) {
    return std::nullopt;
  }
  return parse_decimal<std::uint64_t>(text);
}

} // namespace kelto
