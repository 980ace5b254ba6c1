#include "core/url.hpp"

#include "core/text.hpp"

namespace kelto {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace

std::string urlencode(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(k_hex[byte >> 4]);
      out.push_back(k_hex[byte & 0x0F]);
    }
  }
  return out;
}

std::string url_decode(std::string_view component) {
  std::string plus_decoded(component);
  for (char& c : plus_decoded) {
    if (c == '+') {
      c = ' ';
    }
  }
  std::string bytes;
  bytes.reserve(plus_decoded.size());
  for (std::size_t i = 0; i < plus_decoded.size(); ++i) {
    if (plus_decoded[i] == '%' && i + 2 < plus_decoded.size() &&
        hex_value(plus_decoded[i + 1]) >= 0 && hex_value(plus_decoded[i + 2]) >= 0) {
      bytes.push_back(
          static_cast<char>(hex_value(plus_decoded[i + 1]) * 16 + hex_value(plus_decoded[i + 2])));
      i += 2;
    } else {
      bytes.push_back(plus_decoded[i]);
    }
  }
  return to_valid_utf8(bytes);
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::string base_url_or(const std::optional<std::string>& value, std::string_view fallback) {
  return without_trailing_slashes(value && is_valid_utf8(*value) ? std::string_view(*value)
                                                                 : fallback);
}

std::string redact_user_info(std::string_view text) {
  static constexpr std::string_view k_separator = "://";
  static constexpr std::string_view k_authority_end = "/?#\\ \t\r\n'\"<>";
  std::string redacted;
  std::size_t done = 0;
  for (auto mark = text.find(k_separator); mark != std::string_view::npos;
       mark = text.find(k_separator, mark + k_separator.size())) {
    const std::size_t start = mark + k_separator.size();
    if (start < done) {
      continue;
    }
    const std::size_t end = std::min(text.find_first_of(k_authority_end, start), text.size());
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
      continue;
    }
    redacted.append(text.substr(done, start - done));
    redacted.append("***");
    done = start + at;
  }
  redacted.append(text.substr(done));
  return redacted;
}

} // namespace kelto
