/*
 * Pins two parsers. parse_semver reads three unsigned numbers, allowing at most one leading "v",
 * surrounding whitespace and a "-" or "+" suffix. published_sha256 takes the first
 * whitespace-separated word of a checksum text and returns it lower-cased only when it is exactly
 * sixty-four characters long.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "meta/upgrade.hpp"

namespace kelto {
namespace {

// The largest 64-bit unsigned value is accepted and one more is refused rather than wrapped; a
// sign, an empty or non-digit field, a fourth number, two v's and empty text all give nullopt.
TEST(ParseSemver, ThreeNumbersAfterOneVAndBeforeAnySuffix) {
  const struct {
    const char* text;
    std::optional<Semver> want;
  } cases[] = {
      {"1.2.3", Semver{1, 2, 3}},
      {"v1.2.3", Semver{1, 2, 3}},
      {"  1.2.3\n", Semver{1, 2, 3}},
      {"1.2.3-rc.1", Semver{1, 2, 3}},
      {"1.2.3+build.5", Semver{1, 2, 3}},
      {"18446744073709551615.0.0", Semver{18446744073709551615ULL, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.x.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.+3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text), c.want);
  }
  // Comparison is numeric per field, so minor 2 sorts before minor 10 even though "10" sorts first
  // as text.
  EXPECT_LT(*parse_semver("0.2.4"), *parse_semver("0.10.0"));
}

// Leading "\r\n\t " is skipped and upper-case 'A's come back as 'a's; a word of 65 or 63
// characters, or blank text, gives nullopt.
TEST(PublishedSha256, FirstWordLowerCasedWhenItIsSixtyFourLong) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {hex + "  kelto-x86_64-unknown-linux-musl\n", hex},
      {"\r\n\t " + upper + "\tasset", hex},
      {hex, hex},
      {hex + "a", std::nullopt},
      {hex.substr(1) + " a", std::nullopt},
      {" \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(published_sha256(c.text), c.want);
  }
}

} // namespace
} // namespace kelto
