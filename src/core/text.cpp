#include "core/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace kelto {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the scalar value at the start of `text`, or nothing when it is not well-formed UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Decoded> decode_one(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return Decoded{lead, 1};
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{cp, length};
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t trailing_space_length(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const auto tail = text.substr(text.size() - length);
    if (const auto decoded = decode_one(tail); decoded && decoded->length == length) {
      return is_unicode_space(decoded->code_point) ? length : 0;
    }
  }
  return 0;
}

// The length of the longest start of `text` that could begin a well-formed sequence, at least 1:
// such a cut-short sequence is one invalid sequence and gets one replacement character.
std::size_t invalid_sequence_length(std::string_view text) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    low = lead == 0xE0 ? 0xA0 : low;
    high = lead == 0xED ? 0x9F : high;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    low = lead == 0xF0 ? 0x90 : low;
    high = lead == 0xF4 ? 0x8F : high;
  } else {
    return 1;
  }
  std::size_t length = 1;
  while (length <= needed && length < text.size()) {
    const unsigned char next = static_cast<unsigned char>(text[length]);
    if (next < low || next > high) {
      break;
    }
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return length;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_one(text);
    if (!decoded) {
      return false;
    }
    text.remove_prefix(decoded->length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (const auto decoded = decode_one(bytes)) {
      out.append(bytes.substr(0, decoded->length));
      bytes.remove_prefix(decoded->length);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(invalid_sequence_length(bytes));
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    count += is_utf8_continuation(c) ? 0 : 1;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < text.size() && taken < count; ++taken) {
    ++end;
    while (end < text.size() && is_utf8_continuation(text[end])) {
      ++end;
    }
  }
  return text.substr(0, end);
}

std::string_view trim_end(std::string_view text) {
  while (const std::size_t length = trailing_space_length(text)) {
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_one(text);
    if (!decoded || !is_unicode_space(decoded->code_point)) {
      break;
    }
    text.remove_prefix(decoded->length);
  }
  return trim_end(text);
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kib = std::size_t{1} << 10;
  constexpr std::size_t mib = kib << 10;
  if (bytes % mib == 0) {
    return fmt::format("{} MiB", bytes / mib);
  }
  if (bytes % kib == 0) {
    return fmt::format("{} KiB", bytes / kib);
  }
  return fmt::format("{} bytes", bytes);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

namespace {

enum class LineBreaks { shown, kept };

// A line feed, or a carriage return that ends a line: the one before a line feed, or at the end of
// `text`, whose writer ends it with a line feed.
bool is_line_break_at(std::string_view text, std::size_t i) {
  return text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n'));
}

std::string made_visible(std::string_view text, LineBreaks breaks) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) {
      const auto code = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(k_hex[code >> 4]);
      out.push_back(k_hex[code & 0x0F]);
    } else if (((byte < 0x20 && byte != '\t') || byte == 0x7F) &&
               !(breaks == LineBreaks::kept && is_line_break_at(text, i))) {
      out += "\\x";
      out.push_back(k_hex[byte >> 4]);
      out.push_back(k_hex[byte & 0x0F]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

} // namespace

std::string visible_text(std::string_view text) {
  return made_visible(text, LineBreaks::shown);
}

std::string visible_lines(std::string_view text) {
  return made_visible(text, LineBreaks::kept);
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
  }
  out += '"';
  return out;
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace kelto
