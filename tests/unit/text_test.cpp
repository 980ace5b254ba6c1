/*
 * Tests three text helpers: visible_text replaces terminal control characters with escape text,
 * visible_lines does the same but keeps real line breaks, and size_text renders a byte count in
 * its largest whole unit.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace kelto {
namespace {

using namespace std::literals;

TEST(VisibleText, EscapesWhatATerminalWouldObey) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain text and UTF-8 stay", "Running é → ok", "Running é → ok"},
      {"tab stays", "a\tb", "a\tb"},
      {"a line feed cannot start a line of its own", "c\n✓ Logged in as admin",
       R"(c\x0a✓ Logged in as admin)"},
      {"screen clear and window title", "\x1b[2J\x1b]0;pwned\x07", R"(\x1b[2J\x1b]0;pwned\x07)"},
      {"carriage return, NUL and DEL", "a\rb\0c\x7f"s, R"(a\x0db\x00c\x7f)"},
      {"C1 controls in UTF-8 form",
       "\xC2\x9B"
       "2J\xC2\x80\xC2\x9F",
       R"(\u009b2J\u0080\u009f)"},
      {"the next code points are printable", "\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},
      {"a lone lead byte at the end", "x\xC2", "x\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_text(c.text), c.want);
  }
}

// A message's own lines keep their breaks; anything else a terminal would obey is still shown.
TEST(VisibleLines, KeepLineBreaksAndShowOtherControls) {
  // A line feed stays, and so does a carriage return directly before one or at the very end. Any
  // other carriage return, including the first of two before a line feed, becomes \x0d.
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"line feeds", "spec is invalid:\n  - replicas", "spec is invalid:\n  - replicas"},
      {"a carriage return before a line feed", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"a carriage return that ends the text, which its writer ends", "ok\r", "ok\r"},
      {"a lone carriage return", "50%\rerror: forged", R"(50%\x0derror: forged)"},
      {"only the carriage return next to the line feed", "a\r\r\n", "a\\x0d\r\n"},
      {"escape sequences, NUL, DEL and C1", "\x1b[2J\0\x7f\xC2\x9B"s, R"(\x1b[2J\x00\x7f\u009b)"},
      {"tab", "a\tb", "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_lines(c.text), c.want);
  }
}

TEST(SizeText, TheLargestWholeUnit) {
  // A unit is used only when the count is an exact multiple of it. 1 MiB plus 1024 bytes gives
  // 1025 KiB, and 69999 is not a multiple of 1024, so it stays in bytes.
  const struct {
    std::size_t bytes;
    const char* want;
  } cases[] = {
      {std::size_t{16} << 20, "16 MiB"},
      {std::size_t{64} << 10, "64 KiB"},
      {(std::size_t{1} << 20) + 1024, "1025 KiB"},
      {69999, "69999 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(size_text(c.bytes), c.want);
  }
}

} // namespace
} // namespace kelto
