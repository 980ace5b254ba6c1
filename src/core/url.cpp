#include "core/url.hpp"

#include <charconv>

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

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `name` is a host name every build resolves alike: a build with an IDN library would
// convert other bytes and one without would send them to the resolver as they are.
bool is_plain_host_name(std::string_view name) {
  for (const char c : name) {
    if (!is_ascii_letter(c) && !is_digit(c) && c != '.' && c != '-' && c != '_' && c != '~') {
      return false;
    }
  }
  return !name.empty();
}

bool is_ipv6_literal(std::string_view address) {
  // A zone ("%25eth0") may follow the address.
  const std::string_view bare = address.substr(0, address.find('%'));
  bool colon = false;
  for (const char c : bare) {
    colon = colon || c == ':';
    if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' &&
        c != '.') {
      return false;
    }
  }
  return colon;
}

bool has_non_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return true;
    }
  }
  return false;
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

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return "80";
  }
  if (scheme == "https" || scheme == "wss") {
    return "443";
  }
  return "";
}

std::expected<UrlParts, UrlFault> read_url(std::string_view url) {
  const std::size_t mark = url.find("://");
  if (mark == std::string_view::npos || mark == 0 || !is_ascii_letter(url[0])) {
    return std::unexpected(UrlFault{});
  }
  UrlParts parts;
  for (const char c : url.substr(0, mark)) {
    if (!is_ascii_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(UrlFault{});
    }
    parts.origin.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = url.substr(mark + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  parts.target = std::string(after.substr(0, after.find('#')));
  if (!parts.target.starts_with("/")) {
    parts.target.insert(0, "/");
  }
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !is_ipv6_literal(authority.substr(1, close - 1))) {
      return std::unexpected(UrlFault{});
    }
    parts.origin.host = std::string(authority.substr(1, close - 1));
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty() && !tail.starts_with(":")) {
      return std::unexpected(UrlFault{});
    }
    port = tail.empty() ? tail : tail.substr(1);
    parts.port_written = !tail.empty();
  } else {
    const std::size_t colon = authority.rfind(':');
    parts.origin.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      parts.port_written = true;
    }
    if (has_non_ascii(parts.origin.host)) {
      return std::unexpected(
          UrlFault{"a host name outside ASCII must be written in its xn-- form"});
    }
    if (!is_plain_host_name(parts.origin.host)) {
      return std::unexpected(UrlFault{});
    }
  }
  if (port.empty()) {
    // "host:" with nothing after the colon means the default, as no colon does.
    parts.port_written = false;
    parts.origin.port = std::string(default_port(parts.origin.scheme));
    return parts;
  }
  unsigned number = 0;
  const char* end = port.data() + port.size();
  const auto [stop, problem] = std::from_chars(port.data(), end, number);
  if (problem != std::errc() || stop != end || number == 0 || number > 65535) {
    return std::unexpected(UrlFault{});
  }
  parts.origin.port = std::to_string(number);
  return parts;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  auto parts = read_url(url);
  if (!parts || parts->origin.port.empty()) {
    return std::nullopt;
  }
  return std::move(parts->origin);
}

bool same_origin(const UrlOrigin& a, const UrlOrigin& b) {
  return equals_ignore_ascii_case(a.scheme, b.scheme) && equals_ignore_ascii_case(a.host, b.host) &&
         a.port == b.port;
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto first = url_origin(a);
  const auto second = url_origin(b);
  return first && second && same_origin(*first, *second);
}

std::string host_in_url(std::string_view host) {
  return host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]"
                                                  : std::string(host);
}

} // namespace kelto
