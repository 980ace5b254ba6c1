#pragma once
// Strict readers of integer arguments. The parser's own integer conversion reads `010` as octal,
// accepts `0x10` and clamps overflow, so the command tree checks integers with these instead.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto {

// `text` as a signed 64-bit decimal number with an optional leading `+` or `-`, or nothing.
std::optional<std::int64_t> parse_i64_arg(std::string_view text);

// `text` as an unsigned 64-bit decimal number with an optional leading `+`, or nothing.
std::optional<std::uint64_t> parse_u64_arg(std::string_view text);

} // namespace kelto
