#pragma once
// Small text utilities shared by every subsystem: UTF-8 checks and repair, character counts and
// Unicode-aware trimming.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto {

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` with every invalid UTF-8 sequence (the longest start of a well-formed one, else a single
// byte) replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Whether `byte` continues a UTF-8 character rather than starting one.
constexpr bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The number of Unicode scalar values in the UTF-8 `text`.
std::size_t char_count(std::string_view text);

// The first `count` characters of the UTF-8 `text` (all of it when it has fewer), each with its
// continuation bytes.
std::string_view first_chars(std::string_view text, std::size_t count);

// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// `text` without trailing Unicode white space.
std::string_view trim_end(std::string_view text);

// `text` as it may reach a terminal within one line: every control character but tab (C0, DEL and
// the C1 range, which terminals read as escape sequences, and the line breaks that would start a
// line of its own) written visibly as \xHH or \u00HH. For a value that must stay on its line: a
// name in a sentence or a table cell.
std::string visible_text(std::string_view text);

// `text` as it may reach a terminal as lines of its own: as `visible_text`, but a line feed, and a
// carriage return directly before one (or at the end of `text`, which its writer ends with a line
// feed), stay as they are. For a message whose lines belong to it: an error's, a log row's.
std::string visible_lines(std::string_view text);

// `text` in double quotes with quotes, backslashes and control characters escaped (\n, \r, \t,
// else \u{hex}), so a value from outside reads unambiguously inside a message.
std::string quoted_text(std::string_view text);

// `bytes` as a message shows a bound: "16 MiB" when it is a whole number of mebibytes, "64 KiB"
// when it is one of kibibytes, else "{} bytes".
std::string size_text(std::size_t bytes);

// True when `a` equals `b` ignoring ASCII letter case.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// True when `text` holds a carriage return, line feed or NUL: such a value would add lines of its
// own to a header it is put into, so a token that holds one is never used or saved.
bool has_line_break_or_nul(std::string_view text);

} // namespace kelto
