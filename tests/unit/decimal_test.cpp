/*
 * Checks parse_i64 and parse_u64 on one shared table, each row giving the expected result for
 * both. Only plain ASCII decimal digits with an optional leading sign pass, and unsigned parsing
 * refuses any minus, even "-0". Whitespace, hex prefixes, exponents and fractions are rejected.
 * Values just past either type's range give no result instead of wrapping.
 */
#include "core/decimal.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(Decimal, OnlyPlainDecimalDigitsWithinRange) {
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string text;
    std::optional<std::int64_t> want_i64;
    std::optional<std::uint64_t> want_u64;
  } cases[] = {
      {"0", 0, 0U},
      {"+7", 7, 7U},
      {"-0", 0, std::nullopt},
      {"010", 10, 10U}, // never octal
      {"-5", -5, std::nullopt},
      {"9223372036854775807", i64_max, 9223372036854775807U},
      {"-9223372036854775808", i64_min, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808U},
      {"18446744073709551615", std::nullopt, u64_max},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"\u0661", std::nullopt, std::nullopt}, // a digit, but not an ASCII one
  };
  // Both parsers run on every text, so each row pins the boundary for both types at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_i64(c.text), c.want_i64);
    EXPECT_EQ(parse_u64(c.text), c.want_u64);
  }
}

} // namespace
} // namespace kelto
