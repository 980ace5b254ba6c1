/*
 * Implements the JSON readers that never throw and the writers built on them. Pointer lookups
 * catch the library's exceptions and give null or nothing. The dump functions walk a value
 * recursively so that floats can be laid out by `format_double`, and every other value is left to
 * nlohmann's own dump. Reading first scans the raw text for a byte-order mark or nesting deeper
 * than `k_max_json_depth`, and only then hands it to the library's parser.
 */
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kelto {

const JsonValue* json_at(const JsonValue& value, std::string_view pointer) {
  try {
    // A malformed pointer such as "status" without its leading slash throws here; the exception is
    // caught below and gives null.
    const JsonValue::json_pointer ptr{std::string(pointer)};
    // Checking with `contains` first means a missing member gives null without going through `at`.
    if (!value.contains(ptr)) {
      return nullptr;
    }
    return &value.at(ptr);
  } catch (const JsonValue::exception&) {
    return nullptr;
  }
}

std::optional<std::string> str_at(const JsonValue& value, std::string_view pointer) {
  const JsonValue* found = json_at(value, pointer);
  if (found == nullptr || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::optional<std::int64_t> i64_at(const JsonValue& value, std::string_view pointer) {
  const JsonValue* found = json_at(value, pointer);
  if (found == nullptr) {
    return std::nullopt;
  }
  // Non-negative literals are stored as unsigned, and `is_number_integer` is true for those too,
  // so the unsigned case must come first. A value above the signed maximum, such as 2^63, gives
  // nothing rather than wrapping to a negative number.
  if (found->is_number_unsigned()) {
    const auto u = found->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (found->is_number_integer()) {
    return found->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<bool> bool_at(const JsonValue& value, std::string_view pointer) {
  const JsonValue* found = json_at(value, pointer);
  if (found == nullptr || !found->is_boolean()) {
    return std::nullopt;
  }
  return found->get<bool>();
}

const JsonValue* array_at(const JsonValue& value, std::string_view pointer) {
  const JsonValue* found = json_at(value, pointer);
  return found != nullptr && found->is_array() ? found : nullptr;
}

namespace {

// `text` as one JSON string literal, escaped as nlohmann escapes it (invalid UTF-8 replaced).
void append_string(std::string& out, const std::string& text) {
  // Dumping a one-string value gives it quoted and escaped. With ensure_ascii off, non-ASCII text
  // stays UTF-8, and invalid bytes become U+FFFD.
  out += JsonValue(text).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

void append_newline_indent(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// Writes `value` the way nlohmann's dump does, except for floats. `indent` < 0 means compact.
void append_value(std::string& out, const JsonValue& value, int indent, int depth) {
  // Each nested array or object costs one level of recursion, which `k_max_json_depth` bounds for
  // documents read with `read_json`.
  switch (value.type()) {
  case JsonValue::value_t::object: {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) {
        out += ',';
      }
      first = false;
      if (indent >= 0) {
        append_newline_indent(out, indent, depth + 1);
      }
      append_string(out, key);
      out += indent >= 0 ? ": " : ":";
      append_value(out, member, indent, depth + 1);
    }
    if (indent >= 0) {
      append_newline_indent(out, indent, depth);
    }
    out += '}';
    return;
  }
  case JsonValue::value_t::array: {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const JsonValue& item : value) {
      if (!first) {
        out += ',';
      }
      first = false;
      if (indent >= 0) {
        append_newline_indent(out, indent, depth + 1);
      }
      append_value(out, item, indent, depth + 1);
    }
    if (indent >= 0) {
      append_newline_indent(out, indent, depth);
    }
    out += ']';
    return;
  }
  case JsonValue::value_t::string:
    append_string(out, value.get_ref<const std::string&>());
    return;
  case JsonValue::value_t::number_float:
    out += format_double(value.get<double>());
    return;
  // Null, booleans and integers are written as the library writes them.
  default:
    out += value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    return;
  }
}

// A description of why `text` must not be handed to the reader, or nothing. Only brackets
// outside strings count; anything malformed is left for the reader to report.
std::optional<std::string> refuse_before_reading(std::string_view text) {
  // These three bytes are the UTF-8 byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return "syntax error at line 1, column 1: a byte-order mark is not JSON";
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // For example, 513 opening brackets in a row are refused at the 513th, before anything is
      // parsed.
      if (++depth > k_max_json_depth) {
        return fmt::format("arrays and objects nest more than {} deep", k_max_json_depth);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

} // namespace

std::string format_double(double number) {
  if (!std::isfinite(number)) {
    return "null";
  }
  // The shortest digits that read back to `number`, as "d.ddde±XX".
  std::array<char, 64> buffer{};
  // Scientific format without a precision gives the shortest round-trip digits. For example, 100.0
  // gives "1e+02" and 1.5 gives "1.5e+00".
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                     std::chars_format::scientific);
  std::string_view sci(buffer.data(), written.ptr);
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits(sci.substr(0, e_at));
  std::erase(digits, '.');
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // `std::from_chars` does not accept a leading '+', but it does read "-07" as -7.
  if (exp_text.starts_with('+')) {
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // `point` is where the decimal point falls in `digits`; the layout thresholds are nlohmann's.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  // For example, 100.0 has digits "1" and point 3, so it becomes "1" + "00" + ".0", which is
  // "100.0".
  if (length <= point && point <= 15) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= 15) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (-4 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", exponent);
  }
  return out;
}

std::string dump_compact(const JsonValue& value) {
  std::string out;
  // An indent of -1 selects the compact layout, with no newlines and ":" without a space.
  append_value(out, value, -1, 0);
  return out;
}

std::string dump_pretty(const JsonValue& value) {
  std::string out;
  append_value(out, value, 2, 0);
  return out;
}

std::expected<JsonValue, std::string> read_json(std::string_view text,
                                                const JsonValue::parser_callback_t& watch) {
  if (auto refused = refuse_before_reading(text)) {
    return std::unexpected(std::move(*refused));
  }
  try {
    // The parser throws on trailing content or bad syntax; the message of that exception becomes
    // the error.
    return JsonValue::parse(text, watch);
  } catch (const JsonValue::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::optional<JsonValue> parse_json(std::string_view text) {
  auto parsed = read_json(text);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

} // namespace kelto
