#include "core/duration.hpp"

#include <limits>

#include "core/decimal.hpp"
#include "core/text.hpp"

namespace kelto {

std::optional<std::int64_t> parse_duration_secs(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  if (auto seconds = parse_i64(trimmed)) {
    return seconds;
  }
  std::int64_t factor = 0;
  switch (trimmed.back()) {
  case 's':
    factor = 1;
    break;
  case 'm':
    factor = 60;
    break;
  case 'h':
    factor = 3600;
    break;
  default:
    return std::nullopt;
  }
  const auto count = parse_i64(trimmed.substr(0, trimmed.size() - 1));
  if (!count) {
    return std::nullopt;
  }
  // Minutes or hours whose seconds overflow read as none rather than wrapping into a wrong deadline
  // or health setting.
  if (*count > std::numeric_limits<std::int64_t>::max() / factor ||
      *count < std::numeric_limits<std::int64_t>::min() / factor) {
    return std::nullopt;
  }
  return *count * factor;
}

} // namespace kelto
